// One window per tool: the session lock, the handle file's text form and the start-up probe.
#include "desktop/tool/single_window.hpp"

#include <gtest/gtest.h>

#include "desktop/fixture.hpp"

namespace nembra::desktop {
namespace {

// The whole text must be one number: a leading space or a trailing line break is enough to refuse
// it. A plus sign is accepted, though std::from_chars alone would reject it. The 64-bit limits
// themselves parse, and one step past either gives nullopt instead of wrapping.
TEST(WindowHandleText, ParsesOnlySignedDecimalIntegers) {
    const struct {
        std::string text;
        std::optional<WindowHandle> value;
    } cases[] = {
        {"5", 5},
        {"-5", -5},
        {"+5", 5},
        {"0", 0},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"5\n", std::nullopt},
        {" 5", std::nullopt},
        {"5 5", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_window_handle(c.text), c.value) << c.text;
    // Formatting then parsing must return the same handle, including the minimum, whose magnitude
    // has no positive counterpart in 64 bits.
    for (WindowHandle h : {WindowHandle{0}, WindowHandle{-42}, WindowHandle{123456789}, INT64_MIN, INT64_MAX})
        EXPECT_EQ(parse_window_handle(format_window_handle(h)), h);
    EXPECT_EQ(format_window_handle(-42), "-42");
}

// A new folder for each test keeps lock and handle files from one test out of the next.
class SingleWindow : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = testing::make_temp_dir("nembra-single");
        config_.data_dir = dir_;
        config_.trust_path = dir_ / "trust.json";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Returns whether the tool counts as open and appends each handle it is asked to raise. The
    // list grows over successive probes unless a test clears it.
    bool probe() {
        return activate_existing_tool_window(config_, "pdf-merge",
                                             [this](WindowHandle h) { raised_.push_back(h); });
    }
    std::filesystem::path dir_;
    DesktopConfig config_;
    std::vector<WindowHandle> raised_;
};

// The lock file stays on disk after the probe, so its presence alone does not mean that the tool
// is open. The final acquisition shows that the probe kept no lock.
TEST_F(SingleWindow, FreeToolIsNotOpenAndLeavesAnEmptyUnlockedLockFile) {
    EXPECT_FALSE(probe());
    EXPECT_TRUE(raised_.empty());
    EXPECT_TRUE(std::filesystem::exists(dir_ / "sessions" / "pdf-merge.lock"));
    EXPECT_EQ(std::filesystem::file_size(dir_ / "sessions" / "pdf-merge.lock"), 0u);
    EXPECT_TRUE(acquire_tool_session_lock(config_, "pdf-merge"));
}

TEST_F(SingleWindow, HeldLockRaisesTheRecordedWindowOnlyWhenTheFileIsWellFormed) {
    auto held = acquire_tool_session_lock(config_, "pdf-merge");
    ASSERT_TRUE(held);
    // The second attempt comes from the same process and must still be refused, which per-process
    // fcntl locks would not do.
    auto second = acquire_tool_session_lock(config_, "pdf-merge");
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "Cet outil ou une opération est déjà en cours. Fermez l’outil puis réessayez.");

    EXPECT_TRUE(probe()) << "no handle file: open elsewhere all the same";
    EXPECT_TRUE(raised_.empty());
    store_window_handle(config_, "pdf-merge", -5);
    EXPECT_EQ(testing::read_text(session_hwnd_path(dir_, "pdf-merge")), "-5");
    EXPECT_TRUE(probe());
    EXPECT_EQ(raised_, std::vector<WindowHandle>{-5});
    // A malformed handle file stops only the raising; the tool still counts as open because the
    // lock is held. The last text, 33 digits long, is far beyond the 64-bit range.
    for (std::string bad : std::vector<std::string>{"5\n", "", "+", std::string(33, '1')}) {
        testing::write_file(session_hwnd_path(dir_, "pdf-merge"), bad);
        raised_.clear();
        EXPECT_TRUE(probe());
        EXPECT_TRUE(raised_.empty()) << bad;
    }
    // The handle file is still there after the release, yet the probe answers false: the lock
    // decides.
    held->release();
    EXPECT_FALSE(probe()) << "with the lock free the handle file is never read";
    EXPECT_TRUE(raised_.empty());
}

TEST_F(SingleWindow, InvalidIdAndUnusableFolderCountAsOpen) {
    EXPECT_EQ(acquire_tool_session_lock(config_, "Pdf-Merge").error(), "Identifiant invalide.");
    // This write needs the name to be free, so the refused id above must not have created the
    // sessions folder. With a file in its place no lock can be taken, and the probe answers true
    // rather than let a window start unprotected.
    testing::write_file(dir_ / "sessions", "a file where the folder should be");
    EXPECT_TRUE(probe());
}

} // namespace
} // namespace nembra::desktop
