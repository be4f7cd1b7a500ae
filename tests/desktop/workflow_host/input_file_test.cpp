// The run's local input file: its limits, the chunked read, and a file that changes while it is read.
#include <gtest/gtest.h>

#include "desktop/workflow_host/helpers.hpp"
#include "desktop/workflow_host/input_file.hpp"
#include "desktop/workflow_host/texts.hpp"
#include "verify/primitives.hpp"

namespace nembra::desktop::workflow_host {
namespace {

using namespace testing;

// Each byte depends on its position alone: byte 0 is 3, byte 1 is 10, and byte 37 is 262 & 0xff =
// 6. A shorter content is therefore the beginning of every longer one, which the test of a growing
// file relies on.
std::string content(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 7 + 3) & 0xff);
    return bytes;
}

// The view only points at the caller's bytes, which have to live until the encoder returns.
std::string base64(std::string_view bytes) {
    return verify::encode_base64(
        verify::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

class InputFile : public ::testing::Test {
protected:
    // The name comes from the size, so asking twice for one size writes the same bytes to the same
    // path again.
    fs::path file(std::size_t size) {
        const auto p = dir_.path() / ("input-" + std::to_string(size));
        write_bytes(p, content(size));
        return p;
    }
    // The defaults are the case that succeeds: an existing step, an approved read and a run nobody
    // stopped. A test then names only what it changes. The hook is given the byte offset of each
    // chunk.
    std::expected<Json, std::string> attach(const Json& doc, const fs::path& path,
                                            std::string_view step = "n0", bool approved = true,
                                            const std::function<void(std::uint64_t)>& hook = {}) {
        return attach_input_file(doc, step, path, approved, cancel_, hook);
    }
    // The framework builds a new fixture for each test, so neither the folder nor the stop flag
    // carries over from one test to the next.
    TempDir dir_;
    RunCancel cancel_;
};

TEST_F(InputFile, SizeLimits) {
    struct Case {
        std::size_t size;
        std::string expected; // empty: bound
    };
    // 262,145 is one byte more than a chunk, so it needs a second read. 786,000 is the largest
    // size accepted and 786,001 the first one refused.
    const std::vector<Case> cases = {
        {0, ""}, {1, ""}, {262'145, ""}, {786'000, ""}, {786'001, std::string(text::file_over_limit)},
    };
    for (const auto& c : cases) {
        auto bound = attach(document(), file(c.size));
        // A refused case ends here, because `bound` then holds a text and no document to look
        // into.
        if (!c.expected.empty()) {
            ASSERT_FALSE(bound) << c.size;
            EXPECT_EQ(bound.error(), c.expected) << c.size;
            continue;
        }
        ASSERT_TRUE(bound) << c.size << ": " << bound.error();
        const Json& node = (*bound)["nodes"][0];
        EXPECT_EQ(node["input_bindings"]["/data_base64"], (Json{{"value", base64(content(c.size))}}))
            << c.size;
        // document() wrote false here, so true can only come from binding the file.
        EXPECT_EQ(node["requires_confirmation"], true) << c.size;
    }
    // 786,000 bytes make 1,048,000 base64 characters.
    auto largest = attach(document(), file(786'000));
    // 786,000 bytes are 262,000 groups of three, each giving four characters, with no padding at
    // the end.
    ASSERT_TRUE(largest);
    EXPECT_EQ((*largest)["nodes"][0]["input_bindings"]["/data_base64"]["value"].get<std::string>().size(),
              1'048'000u);
}

TEST_F(InputFile, AFileOverTenMebibytesIsRefusedAtRegistration) {
    const auto big = dir_.path() / "big";
    write_bytes(big, "");
    // Resizing stretches the empty file to 10,485,760 + 1 bytes without the test having to build
    // that content. The expected text differs from the one for 786,001 bytes, so the two limits
    // are told apart.
    fs::resize_file(big, 10'485'761);
    auto bound = attach(document(), big);
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error(), text::local_file_refused);
}

TEST_F(InputFile, ReadsInChunksOfAtMost262144Bytes) {
    std::vector<std::uint64_t> offsets;
    auto bound =
        attach(document(), file(262'145), "n0", true, [&](std::uint64_t at) { offsets.push_back(at); });
    ASSERT_TRUE(bound) << bound.error();
    // The second chunk starts at 262,144 and holds the one byte left. Comparing the whole list
    // also rules out a third read.
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 262'144}));
}

TEST_F(InputFile, AFileThatChangesWhileItIsRead) {
    // Shrinks after registration: the read stops where the file now ends.
    const auto shrinking = file(300'000);
    // The cut happens when the second chunk is announced and leaves exactly the first one. The
    // other 37,856 of the 300,000 registered bytes are gone, so the result must be an error and
    // not a shorter binding.
    auto shrunk = attach(document(), shrinking, "n0", true, [&](std::uint64_t at) {
        if (at == 262'144) fs::resize_file(shrinking, 262'144);
    });
    ASSERT_FALSE(shrunk);
    EXPECT_EQ(shrunk.error(), text::file_changed);

    // Grows after registration: only the registered size is read.
    const auto growing = file(1'000);
    auto grown = attach(document(), growing, "n0", true, [&](std::uint64_t at) {
        // The file is rewritten before its first chunk is used, yet the binding must stop at 1,000
        // bytes, the size at registration.
        if (at == 0) write_bytes(growing, content(5'000));
    });
    ASSERT_TRUE(grown) << grown.error();
    EXPECT_EQ((*grown)["nodes"][0]["input_bindings"]["/data_base64"]["value"],
              base64(content(5'000).substr(0, 1'000)));
}

TEST_F(InputFile, OrderOfTheChecks) {
    const auto missing = dir_.path() / "absent";
    Json no_nodes = Json{{"id", "x"}};
    struct Case {
        const char* name;
        Json doc;
        fs::path path;
        std::string step;
        bool approved;
        bool cancelled;
        std::string_view expected;
    };
    // Most rows break several rules at once, and the expected text shows which check ran first.
    // The first row is unapproved, stopped, names an unknown step and points to a missing file,
    // and must report the approval.
    const std::vector<Case> cases = {
        {"not approved comes first", document(), missing, "nope", false, true, text::read_not_approved},
        {"cancelled before the step search", document(), missing, "nope", true, true, text::run_stopped},
        {"unknown step, file not opened", document(), missing, "nope", true, false,
         text::file_step_not_found},
        {"no nodes member", no_nodes, file(3), "n0", true, false, text::file_step_not_found},
        {"null document", Json(), file(3), "n0", true, false, text::file_step_not_found},
        {"empty nodes", document(0), file(3), "n0", true, false, text::file_step_not_found},
        {"missing file", document(), missing, "n0", true, false, text::local_file_refused},
        {"a folder", document(), dir_.path(), "n0", true, false, text::local_file_refused},
    };
    for (const auto& c : cases) {
        // Each case gets its own flag: cancelling the fixture's shared one would leave the later
        // cases stopped too.
        RunCancel cancel;
        if (c.cancelled) nembra::workflows::cancel_run(cancel);
        auto bound = attach_input_file(c.doc, c.step, c.path, c.approved, cancel);
        ASSERT_FALSE(bound) << c.name;
        EXPECT_EQ(bound.error(), c.expected) << c.name;
    }
}

TEST_F(InputFile, BindsOnlyTheFirstNodeOfThatIdAndKeepsTheRest) {
    Json doc = document(2);
    // Both nodes now share an id, so the search has two matches and must settle on the first.
    doc["nodes"][1]["id"] = "n0";
    doc["nodes"][0]["requires_confirmation"] = false;
    doc["nodes"][0]["input_bindings"] =
        Json{{"/data_base64", {{"value", "old"}}}, {"/mode", {{"value", "fast"}}}};
    // The null marks the second node: any handling of its bindings would turn it into an object
    // and show up in the comparison.
    doc["nodes"][1]["input_bindings"] = nullptr;
    const Json before = doc;
    auto bound = attach(doc, file(4));
    ASSERT_TRUE(bound) << bound.error();
    EXPECT_TRUE(common::json_equal(doc, before)); // the document handed in is unchanged
    Json expected = before;
    expected["nodes"][0]["input_bindings"]["/data_base64"] = Json{{"value", base64(content(4))}};
    expected["nodes"][0]["requires_confirmation"] = true;
    EXPECT_TRUE(common::json_equal(*bound, expected)) << bound->dump();

    // A null binding object becomes one.
    Json null_bindings = document();
    null_bindings["nodes"][0]["input_bindings"] = nullptr;
    auto made = attach(null_bindings, file(0));
    ASSERT_TRUE(made);
    EXPECT_EQ((*made)["nodes"][0]["input_bindings"], (Json{{"/data_base64", {{"value", ""}}}}));
}

} // namespace
} // namespace nembra::desktop::workflow_host
