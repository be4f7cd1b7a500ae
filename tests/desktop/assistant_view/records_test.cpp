// The assistant's records and pure helpers: attachment kinds, new plan runs, the history sent with a chat
// message, the tool ids offered, picked files and result files.
#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "desktop/assistant_view/conversation.hpp"
#include "desktop/assistant_view/files.hpp"
#include "desktop/assistant_view/requests.hpp"

namespace nembra::desktop::assistant_view {
namespace {

namespace fs = std::filesystem;

// The suffix is what follows the last dot, and it must match as a whole: "archive.pdf.zip" ends in
// zip and gives "other", and "c.jsonl" is not taken for json. A leading dot counts, so ".png" is
// an image, while "png" has no dot and is not.
TEST(AttachmentKind, ByTheLastSuffixCaseInsensitively) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"photo.png", "image"},     {"photo.JPG", "image"},
        {"scan.jpeg", "image"},     {"x.WebP", "image"},
        {".png", "image"},          {"png", "other"},
        {"imagepng", "other"},      {"RAPPORT.PDF", "pdf"},
        {"notes.md", "text"},       {"a.csv", "text"},
        {"b.txt", "text"},          {"c.json", "text"},
        {"c.jsonl", "other"},       {"archive.pdf.zip", "other"},
        {"archive.zip.pdf", "pdf"}, {"", "other"},
        {"ÉTé.TXT", "text"},        {"données", "other"},
    };
    for (const auto& [name, kind] : cases)
        EXPECT_EQ(attachment_kind(name), kind) << name;
}

TEST(PlanRunRecord, StartsWithOneStatusPerStepAndTheClockReading) {
    std::vector<Json> steps{Json{{"tool_id", "a"}}, Json{{"tool_id", "b"}}};
    // The clock is passed in as a function, so the time kept in the run can be compared exactly.
    PlanRun run = new_plan_run(steps, {"bytes"}, std::string("usr-1"), false, [] { return 1234u; });
    EXPECT_EQ(run.steps, steps);
    EXPECT_EQ(run.step_status, (std::vector<std::string>{"À lancer", "À lancer"}));
    EXPECT_EQ(run.step_output, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(run.step_files.size(), 2u);
    EXPECT_EQ(run.attachment_contents, std::vector<std::string>{"bytes"});
    EXPECT_EQ(run.account_user_id, "usr-1");
    EXPECT_EQ(run.received_at, 1234u);
    EXPECT_FALSE(run.local_example);

    // Without steps the three per-step lists stay empty; they must keep the same length as the
    // steps, since they are matched by index.
    PlanRun empty = new_plan_run({}, {}, std::nullopt, true, [] { return 0u; });
    EXPECT_TRUE(empty.step_status.empty() && empty.step_output.empty() && empty.step_files.empty());
    EXPECT_TRUE(empty.local_example);

    // The names are dropped and the order is kept, which is the form a plan run stores its
    // attachments in.
    EXPECT_EQ(take_attachment_contents({{"a.txt", "A"}, {"b.png", "B"}}),
              (std::vector<std::string>{"A", "B"}));
}

TEST(ChatHistory, TakesTheLastTenMessagesCutTo800Characters) {
    // The count is in characters, not bytes: "hé" is two characters but three bytes, so a cut
    // after two bytes would split the "é".
    EXPECT_EQ(take_chars("héllo", 2), "hé");
    EXPECT_EQ(take_chars("😀😀😀", 2), "😀😀"); // a character outside the BMP counts once, never split
    EXPECT_EQ(take_chars("abc", 10), "abc");
    EXPECT_EQ(take_chars("", 0), "");

    // Twelve messages with a limit of ten drop m0 and m1, so thread[i] ends up at history[i - 2]:
    // the long texts at 5 and 6 are checked at 3 and 4.
    std::vector<ChatMessage> thread;
    for (int i = 0; i < 12; ++i)
        thread.push_back(ChatMessage{
            "m" + std::to_string(i), {"f.txt"}, std::nullopt, i % 2 ? ChatRole::Assistant : ChatRole::User});
    thread[5].text = std::string(1000, 'x');
    thread[6].text = "é" + std::string(999, 'y');
    auto history = history_to_json(thread, 10);
    ASSERT_EQ(history.size(), 10u);
    // The whole object is compared, so this also proves that the attached name "f.txt" stays out
    // of the history.
    EXPECT_EQ(history.front(), (Json{{"content", "m2"}, {"role", "user"}}));
    EXPECT_EQ(history.back(), (Json{{"content", "m11"}, {"role", "assistant"}}));
    EXPECT_EQ(history[3]["content"], std::string(800, 'x'));
    // 800 characters here make 801 bytes, because "é" takes two. A cut by bytes would keep one "y"
    // less.
    EXPECT_EQ(history[4]["content"], "é" + std::string(799, 'y'));
    EXPECT_EQ(history_to_json({}, 10).size(), 0u);
}

RequestEnv library_of(std::vector<std::string> ids) {
    RequestEnv env;
    // The ids are captured by value because the returned environment outlives this function's
    // parameter.
    env.list_library = [ids](const platform::DesktopConfig&) {
        library::LibraryListing listing;
        for (const auto& id : ids)
            listing.tools.push_back(library::InstalledVersion{.tool_id = id});
        return listing;
    };
    return env;
}

TEST(OfferedTools, InstalledFirstThenNewCatalogueIdsAtMost32) {
    platform::DesktopConfig config;
    // "calculatrice" is both installed and in the catalogue: it takes its place from the installed
    // list and is not repeated. The second "notes" is dropped too, and the rest keeps the
    // catalogue's order.
    EXPECT_EQ(
        available_tool_ids(config, {"notes", "calculatrice", "notes", "hash"}, library_of({"calculatrice"})),
        (std::vector<std::string>{"calculatrice", "notes", "hash"}));
    EXPECT_TRUE(available_tool_ids(config, {}, library_of({})).empty());

    std::vector<std::string> forty;
    for (int i = 0; i < 40; ++i)
        forty.push_back("tool-" + std::to_string(i));
    auto offered = available_tool_ids(config, {"catalogue-only"}, library_of(forty));
    EXPECT_EQ(offered, std::vector<std::string>(forty.begin(), forty.begin() + 32));

    // The 50 entries hold 35 distinct ids, c-0 to c-34. One installed tool leaves 31 places,
    // filled by c-0 to c-30, which puts c-30 at index 31.
    std::vector<std::string> catalogue;
    for (int i = 0; i < 50; ++i)
        catalogue.push_back("c-" + std::to_string(i % 35));
    offered = available_tool_ids(config, catalogue, library_of({"installed"}));
    ASSERT_EQ(offered.size(), 32u);
    EXPECT_EQ(offered[0], "installed");
    EXPECT_EQ(offered[31], "c-30");
}

TEST(ResultFileName, ExtensionFromTheFormatMemberOrTheMemberName) {
    // A text "format" wins over the member name, even when it is empty, which leaves a bare
    // trailing dot. The exact text "jpeg" becomes "jpg", but "JPEG" is kept as written. When the
    // format is a number or the result is not an object, the member name decides: "pdf_base64"
    // gives pdf and "data_base64" gives bin. The string with an embedded NUL is built with its
    // length of 7, since a plain literal would end at the NUL.
    const struct {
        Json result;
        std::string_view member;
        std::string name;
    } cases[] = {
        {Json{{"format", "jpeg"}}, "png_base64", "resultat.jpg"},
        {Json{{"format", "JPEG"}}, "x_base64", "resultat.JPEG"},
        {Json{{"format", "webp"}}, "pdf_base64", "resultat.webp"},
        {Json{{"format", ""}}, "x_base64", "resultat."},
        {Json{{"format", 3}}, "pdf_base64", "resultat.pdf"},
        {Json{{"format", 3}}, "data_base64", "resultat.bin"},
        {Json::array(), "pdf_base64", "resultat.pdf"},
        // The tool's text is cleaned: no separator, NUL or control character, at most 16 characters.
        {Json{{"format", "../../x"}}, "x_base64", "resultat..._.._x"},
        {Json{{"format", std::string("a\\b\0c\n\x7f", 7)}}, "x_base64", "resultat.a_b_c__"},
        {Json{{"format", "\u0085é"}}, "x_base64", "resultat._é"},
        {Json{{"format", std::string(40, 'z')}}, "x_base64", "resultat." + std::string(16, 'z')},
        {Json{{"format", "😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀"}}, "x_base64",
         "resultat.😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(result_file_name("resultat", c.result, c.member), c.name) << c.result.dump();
}

// A folder of its own for one test, removed with its content when the object goes out of scope.
// The process id and a random number keep parallel runs apart.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() /
               ("nembra-ai-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path write(const std::string& name, const std::string& bytes) const {
        // The stream is a temporary, so it is flushed and closed at the end of this statement, and
        // the caller can read the file or its size at once. An existing file is truncated first.
        std::ofstream(path / name, std::ios::binary) << bytes;
        return path / name;
    }
};

TEST(PickedFiles, RegularFilesWithinTheLimitOnly) {
    TempDir dir;
    // The limit is inclusive: 700,000 bytes are read, and one byte more gives the real size with
    // empty content.
    const std::string exact(700'000, 'a');
    auto within = read_picked_file(dir.write("exact.txt", exact));
    EXPECT_EQ(within.name, "exact.txt");
    EXPECT_EQ(within.size, 700'000u);
    EXPECT_EQ(within.content, exact);

    auto over = read_picked_file(dir.write("over.bin", exact + "b"));
    EXPECT_EQ(over.size, 700'001u);
    EXPECT_TRUE(over.content.empty()); // not read

    auto missing = read_picked_file(dir.path / "gone.txt");
    EXPECT_EQ(missing.name, "gone.txt");
    EXPECT_EQ(missing.size, kUnknownSize);

    // A FIFO or a device reports size 0: it counts as a file whose size cannot be read, without blocking.
    ASSERT_EQ(::mkfifo((dir.path / "pipe").c_str(), 0600), 0);
    // Opening a pipe for reading normally waits for a writer, and none exists here, so a reader
    // that opened it that way would hang the test.
    EXPECT_EQ(read_picked_file(dir.path / "pipe").size, kUnknownSize);
    EXPECT_EQ(read_picked_file("/dev/zero").size, kUnknownSize);
    EXPECT_EQ(read_picked_file(dir.path).size, kUnknownSize);

    // The root path has no last component, so a fallback name is used.
    EXPECT_EQ(read_picked_file("/").name, "fichier");
    // The byte 0xFF cannot occur in UTF-8 and is replaced by U+FFFD. The file does not exist; the
    // name is made valid all the same.
    EXPECT_EQ(read_picked_file(dir.path / "bad\xff.txt").name, "bad\uFFFD.txt");
}

// Runs `fn` on a thread of its own without the capabilities that let root read any file (capabilities
// belong to a thread), so a mode-000 file is unreadable whoever runs the tests.
template <class F> void without_read_override(F fn) {
    // The join makes it possible for `fn` to use the caller's locals by reference. A failed ASSERT
    // returns from this lambda alone: `fn` is then skipped and the calling test goes on.
    std::thread([&] {
        // The 0 means the calling thread. Version 3 of the interface splits the capability sets
        // into 32-bit words, hence the array of two.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
        // The index picks the word and the remainder the bit: capabilities 1 and 2 clear bits 1
        // and 2 of data[0]. Lowering the effective set needs no privilege, so this also works for
        // an ordinary user.
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH})
            data[cap / 32].effective &= ~(1u << (cap % 32));
        ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
        fn();
    }).join();
}

TEST(PickedFiles, ASmallFileThatCannotBeOpenedIsKeptWithEmptyContent) {
    TempDir dir;
    const fs::path locked = dir.write("locked.txt", "secret");
    // The folder's permissions are untouched, so the file's size can still be read and the folder
    // removed at the end.
    fs::permissions(locked, fs::perms::none);
    PickedFile picked;
    without_read_override([&] { picked = read_picked_file(locked); });
    EXPECT_EQ(picked.name, "locked.txt");
    EXPECT_EQ(picked.size, 6u); // the file system still tells its size
    EXPECT_TRUE(picked.content.empty());
    std::vector<Attachment> list;
    // The size is known and within the limit, so the pick is kept although its content is empty.
    // Deciding by empty content instead would drop it.
    EXPECT_FALSE(add_picked_files({std::move(picked)}, list)); // no "700 Ko" notice
    EXPECT_EQ(list, (std::vector<Attachment>{{"locked.txt", ""}}));
}

TEST(PickedFiles, AKeptPickAppendsWithinTheLimitAndCutsToTwo) {
    std::vector<Attachment> list{{"first.txt", "1"}};
    std::vector<PickedFile> picked{{"small.png", 10, "s"}, {"big.pdf", 700'001, ""}, {"x.md", 3, "xyz"}};
    // The result is true because big.pdf was refused for its size. "small.png" then takes the
    // second and last place, and "x.md" is cut.
    EXPECT_TRUE(add_picked_files(std::move(picked), list));
    EXPECT_EQ(list, (std::vector<Attachment>{{"first.txt", "1"}, {"small.png", "s"}}));

    std::vector<Attachment> empty;
    // Losing the third file to the limit of two does not make the result true; that is kept for
    // sizes.
    EXPECT_FALSE(add_picked_files({{"a", 1, "a"}, {"b", 1, "b"}, {"c", 1, "c"}}, empty));
    EXPECT_EQ(empty, (std::vector<Attachment>{{"a", "a"}, {"b", "b"}}));
    std::vector<Attachment> again{{"a", "a"}};
    EXPECT_FALSE(add_picked_files({{"a", 1, "a"}}, again)); // no duplicate check
    EXPECT_EQ(again.size(), 2u);
    std::vector<Attachment> none;
    // An unknown size is treated like one over the limit.
    EXPECT_TRUE(add_picked_files({{"gone", kUnknownSize, ""}}, none));
    EXPECT_TRUE(none.empty());
}

TEST(ResultFiles, SavedThroughATemporaryFileOnlyAfterAPathWasChosen) {
    TempDir dir;
    std::optional<fs::path> chosen;
    int dialogs = 0;
    std::string proposed;
    FileDialogs d;
    // `chosen` is captured by reference, so each step below changes the dialog's answer by
    // assigning it; while it is empty, the dialog counts as cancelled.
    d.save_file = [&](std::string_view name) {
        ++dialogs;
        proposed = name;
        return chosen;
    };
    auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path))
            names.push_back(e.path().filename().string());
        // Directory iteration has no set order, so the names are sorted before they are compared.
        std::sort(names.begin(), names.end());
        return names;
    };

    EXPECT_EQ(save_result_file_blocking("r.bin", "aGVsbG8=", d), SaveOutcome::Cancelled);
    EXPECT_EQ(proposed, "r.bin");
    chosen = dir.path / "out.txt";
    EXPECT_EQ(save_result_file_blocking("r.bin", "aGVsbG8=", d), SaveOutcome::Saved);
    std::ifstream in(dir.path / "out.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello");

    // Replaced whole; an empty text gives an empty file.
    EXPECT_EQ(save_result_file_blocking("r.bin", "", d), SaveOutcome::Saved);
    EXPECT_EQ(fs::file_size(dir.path / "out.txt"), 0u);

    // Not strict base64: nothing is written, the old content stays.
    dir.write("out.txt", "old");
    // In order: missing padding, a space, a trailing newline, leftover bits that are not zero, a
    // character outside the alphabet, and padding alone. "aGVsbG9=" differs from the valid
    // "aGVsbG8=" in the two low bits of its last character, which carry no data.
    for (std::string bad : {"aGVsbG8", "aGVs bG8=", "aGVsbG8=\n", "aGVsbG9=", "a?==", "===="})
        EXPECT_EQ(save_result_file_blocking("r.bin", bad, d), SaveOutcome::Failed) << bad;
    EXPECT_EQ(fs::file_size(dir.path / "out.txt"), 3u);

    // A write that cannot complete leaves the target as it was and no temporary file behind.
    fs::create_directory(dir.path / "taken");
    dir.write("taken/inside", "x");
    // The target is a folder with a file in it, which a file cannot replace.
    chosen = dir.path / "taken";
    EXPECT_EQ(save_result_file_blocking("r.bin", "aGVsbG8=", d), SaveOutcome::Failed);
    EXPECT_TRUE(fs::is_directory(dir.path / "taken"));
    chosen = dir.path / "no-such-folder" / "f";
    EXPECT_EQ(save_result_file_blocking("r.bin", "aGVsbG8=", d), SaveOutcome::Failed);
    // Any temporary file left by the failed saves would show up here as an extra name.
    EXPECT_EQ(listing(), (std::vector<std::string>{"out.txt", "taken"}));

    // An existing file keeps its permissions.
    ::chmod((dir.path / "out.txt").c_str(), 0640);
    // Replacing the file whole would otherwise give it the mode of the new temporary file, so the
    // old mode has to be carried over.
    chosen = dir.path / "out.txt";
    EXPECT_EQ(save_result_file_blocking("r.bin", "aGk=", d), SaveOutcome::Saved);
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / "out.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

} // namespace
} // namespace nembra::desktop::assistant_view
