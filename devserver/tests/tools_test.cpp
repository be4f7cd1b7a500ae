// Every catalogue entry, downloaded from the server and verified, opens a working tool in the core; the
// demo tools do what their windows and actions promise, capability requests included.
#include <chrono>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "contract/loaders.hpp"
#include "core/host_hooks.hpp"
#include "core/operations.hpp"
#include "core/start.hpp"
#include "pack/package.hpp"
#include "runtime/guest_runtime.hpp"
#include "server_process.hpp"
#include "ui/validate.hpp"
#include "verify/primitives.hpp"

namespace nembra::devserver::testing {
namespace {

using common::Json;

// Milliseconds since the Unix epoch, passed to package verification as the current time.
std::uint64_t now() {
    using namespace std::chrono;
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// Tests search this text for exact fragments such as a key followed directly by its props, so they
// depend on the compact form and on the order of members.
std::string dump(const Json& v) {
    return common::write_compact(v).value_or("");
}

// One server serves the whole suite, while GoogleTest builds a new fixture, and so a new core_,
// for each test. A test opens a tool, sends events or actions, and plays the host itself: it takes
// the tool's request with next_request() and replies with answer().
class DemoTools : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new ServerProcess(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // A fatal failure here makes GoogleTest skip the test body, so no test talks to a server that
    // did not start.
    void SetUp() override { ASSERT_GT(server_->port, 0) << server_->error; }

    // Downloads the latest version of `id`, verifies it against the server's trust file, starts it and
    // gives the instance with its first UI tree.
    std::optional<std::uint64_t> open(const std::string& id, Json* first_tree = nullptr) {
        std::ifstream in(server_->trust());
        std::stringstream text;
        text << in.rdbuf();
        auto trust = verify::parse_host_trust(text.str());
        EXPECT_TRUE(trust);
        auto detail = contract::load_tool_detail(server_->get("/api/v1/tools/" + id)->json(), id);
        EXPECT_TRUE(detail) << id;
        // ASSERT macros need a void function, so this helper records failures with EXPECT and then
        // returns before an empty result is dereferenced.
        if (!trust || !detail) return std::nullopt;
        auto download = server_->get("/api/v1/downloads/" + id + "/" + detail->tool.version);
        EXPECT_TRUE(download && download->status == 200) << id;
        if (!download) return std::nullopt;
        // The descriptor comes from the detail reply and the trust from the server's file, so the
        // downloaded bytes are checked against both before anything is started.
        auto artifact = pack::verify_package_with_host_trust(
            pack::Bytes(download->body.begin(), download->body.end()), detail->descriptor, *trust, now());
        // The streamed message is evaluated only when the expectation fails, which is why error()
        // can be called here without a test first.
        EXPECT_TRUE(artifact) << id << ": " << artifact.error().text();
        if (!artifact) return std::nullopt;
        auto instance = core::start_instance(core_, std::move(*artifact));
        EXPECT_TRUE(instance) << id << ": " << instance.error().text();
        if (!instance) return std::nullopt;
        auto first = core::initialize_instance(core_, *instance);
        EXPECT_TRUE(first && first->ok && first->data) << id;
        if (!first || !first->data) return std::nullopt;
        auto valid = ui::validate_ui_tree(*first->data);
        EXPECT_TRUE(valid) << id << ": " << dump(*first->data);
        if (first_tree) *first_tree = *first->data;
        return *instance;
    }

    // A failed render gives a null value, whose text contains none of the fragments the tests look
    // for, so the caller's check fails as well.
    Json render(std::uint64_t instance) {
        auto reply = core::render_instance(core_, instance);
        EXPECT_TRUE(reply && reply->ok && reply->data);
        if (!reply || !reply->data) return Json();
        EXPECT_TRUE(ui::validate_ui_tree(*reply->data)) << dump(*reply->data);
        return *reply->data;
    }

    // The value's JSON type depends on the event: the tests send text for input, a boolean for a
    // checkbox change and null for a click. A failed ASSERT leaves only this helper, and the test
    // goes on.
    void event(std::uint64_t instance, const std::string& key, const std::string& type, Json value) {
        auto reply = core::send_ui_event(core_, instance,
                                         Json{{"event_type", type}, {"node_key", key}, {"value", value}});
        ASSERT_TRUE(reply) << reply.error().text();
        EXPECT_TRUE(reply->ok);
    }

    Json action(std::uint64_t instance, const std::string& id, Json input) {
        auto reply = core::run_action(core_, instance, id, std::move(input));
        EXPECT_TRUE(reply) << id << ": " << reply.error().text();
        // A reply that is not ok records no failure here; the null result then fails the caller's
        // comparison. Tests that expect an error call core::run_action directly.
        if (!reply || !reply->ok || !reply->data) return Json();
        return *reply->data;
    }

    // The tool's next capability request.
    std::optional<core::CapabilityRequest> next_request(std::uint64_t instance) {
        auto queue = core_.guest_queue(instance);
        if (!queue) return std::nullopt;
        return queue->pop_capability_request();
    }

    // The outcome is either a JSON result or an unexpected HostError, so the same helper plays
    // both a granted and a refused request. The id leaves the pending list after the delivery.
    void answer(std::uint64_t instance, const core::CapabilityRequest& request,
                core::CapabilityOutcome outcome) {
        auto reply = core::deliver_capability_result(core_, instance, request.request_id, std::move(outcome));
        ASSERT_TRUE(reply) << reply.error().text();
        core_.guest_queue(instance)->remove_pending_request(request.request_id);
    }

    core::Core core_{core::system_host_hooks(), std::make_shared<runtime::WasmGuestStarter>()};
    static inline ServerProcess* server_ = nullptr;
};

TEST_F(DemoTools, EveryCatalogueEntryInstallsAndOpensAWorkingTool) {
    auto list = contract::load_tool_list(server_->get("/api/v1/tools?limit=100&sort=name")->json());
    ASSERT_TRUE(list);
    // At least 25 entries are required, so an empty or shortened list cannot pass by giving the
    // loop nothing to check.
    ASSERT_GT(list->items.size(), 24U);
    for (const auto& item : list->items) {
        auto instance = open(item.id);
        ASSERT_TRUE(instance) << item.id;
        render(*instance);
        // Each instance is shut down before the next one opens, because they all share this test's
        // core.
        EXPECT_TRUE(core::shutdown_instance(core_, *instance)) << item.id;
    }
}

TEST_F(DemoTools, CalculatorMultipliesInItsWindowAndThroughTheAssistantsAction) {
    auto instance = open("calculatrice");
    ASSERT_TRUE(instance);
    EXPECT_EQ(action(*instance, "multiply", Json{{"a", 25}, {"b", 48}}), (Json{{"result", 1200}}));
    EXPECT_EQ(action(*instance, "divide", Json{{"a", 7}, {"b", 2}}), (Json{{"result", 3.5}}));
    auto by_zero = core::run_action(core_, *instance, "divide", Json{{"a", 1}, {"b", 0}});
    // Either form of failure is accepted: an error from the core, or a reply from the tool that is
    // not ok.
    EXPECT_TRUE(!by_zero || !by_zero->ok);
    auto bad = core::run_action(core_, *instance, "multiply", Json{{"a", "25"}, {"b", 48}});
    EXPECT_FALSE(bad); // refused by the input schema before the tool sees it

    // The decimal comma is read as a point: 2,5 times 4 is shown as 2.5 × 4 = 10.
    event(*instance, "a", "input", "2,5");
    event(*instance, "b", "input", "4");
    event(*instance, "multiply", "click", nullptr);
    EXPECT_NE(dump(render(*instance)).find("2.5 × 4 = 10"), std::string::npos);
    // Only `b` changes; `a` keeps its value from the earlier event.
    event(*instance, "b", "input", "0");
    event(*instance, "divide", "click", nullptr);
    EXPECT_NE(dump(render(*instance)).find("Division par zéro impossible."), std::string::npos);
}

TEST_F(DemoTools, WordCounterCountsWordsSentencesAndCharacters) {
    auto instance = open("compteur-mots");
    ASSERT_TRUE(instance);
    // Characters are counted as code points, not bytes: 44 in all, less 9 spaces and 2 newlines,
    // leaves 33. The blank line makes 3 lines and 2 paragraphs. The lone question mark and
    // guillemets are not words, and the last part has no end mark, so 2 sentences are counted.
    EXPECT_EQ(action(*instance, "count", Json{{"text", "Bonjour le monde. Ça va ?\n\nOui « très » bien"}}),
              (Json{{"characters", 44},
                    {"characters_no_spaces", 33},
                    {"lines", 3},
                    {"paragraphs", 2},
                    {"sentences", 2},
                    {"words", 8}}));
    EXPECT_EQ(action(*instance, "count", Json{{"text", ""}})["words"], 0);
    event(*instance, "texte", "input", "un deux trois");
    const std::string tree = dump(render(*instance));
    EXPECT_NE(tree.find("\"key\":\"n-mots\",\"props\":{\"text\":\"3\"}"), std::string::npos) << tree;

    // A text whose written form fills a whole message is counted but not echoed back: the reply would
    // exceed the 1 MiB bound by the rest of the tree.
    event(*instance, "texte", "input", std::string(174'700, '\x01') + " fin");
    // JSON writes each \x01 as six bytes, so 174,700 of them take 1,048,200 of the 1,048,576 bytes
    // in 1 MiB. Under 400 bytes remain, too few for the rest of the tree.
    const std::string long_tree = dump(render(*instance));
    EXPECT_NE(long_tree.find("\"key\":\"masque\""), std::string::npos);
    // The run of control characters does not count as a word; only "fin" does.
    EXPECT_NE(long_tree.find("\"key\":\"n-mots\",\"props\":{\"text\":\"1\"}"), std::string::npos);
}

TEST_F(DemoTools, NotesReadAndWriteTheToolsStorage) {
    auto instance = open("notes");
    ASSERT_TRUE(instance);
    // Nothing is read while the tool starts (an update's start check refuses that), and nothing can be
    // written over the stored note before it has been read.
    EXPECT_FALSE(next_request(*instance));
    EXPECT_NE(dump(render(*instance)).find("Choisissez un carnet ou ouvrez la note."), std::string::npos);
    // Typing and saving before any read must produce no storage request; otherwise this text would
    // replace a note the user has not seen.
    event(*instance, "note", "input", "écrasée");
    event(*instance, "enregistrer", "click", nullptr);
    EXPECT_FALSE(next_request(*instance));
    event(*instance, "recharger", "click", nullptr);
    auto read = next_request(*instance);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->capability, "storage.read");
    // No notebook was chosen, so the tool falls back to number 1.
    EXPECT_EQ(read->payload, (Json{{"key", "notes/1"}}));
    answer(*instance, *read, Json{{"value", "Liste : pain, œufs"}});
    EXPECT_NE(dump(render(*instance)).find("\"value\":\"Liste : pain, œufs\""), std::string::npos);

    // The quotes, the newline and the accents must reach the storage payload unchanged.
    event(*instance, "note", "input", "Acheter du \"thé\"\nAppeler Léa");
    event(*instance, "enregistrer", "click", nullptr);
    auto write = next_request(*instance);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->capability, "storage.write");
    EXPECT_EQ(write->payload, (Json{{"key", "notes/1"}, {"value", "Acheter du \"thé\"\nAppeler Léa"}}));
    answer(*instance, *write, Json{{"written", true}});
    EXPECT_NE(dump(render(*instance)).find("Note enregistrée"), std::string::npos);

    // Changing the notebook asks for its note at once, with no click on reload.
    event(*instance, "carnet", "change", "2");
    auto other = next_request(*instance);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->payload, (Json{{"key", "notes/2"}}));
    // The host's refusal arrives as an error instead of a result, and the tool must turn it into a
    // message in its window.
    answer(*instance, *other, std::unexpected(core::HostError{"PERMISSION", "PERMISSION", false}));
    EXPECT_NE(dump(render(*instance)).find("Accès au stockage refusé."), std::string::npos);
}

TEST_F(DemoTools, FingerprintToolHashesAPickedFileReadInChunks) {
    auto instance = open("empreinte-fichier");
    ASSERT_TRUE(instance);
    // The well-known SHA-256 of "abc", used both for the action's text and for the picked file.
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    EXPECT_EQ(action(*instance, "sha256_text", Json{{"text", "abc"}}), (Json{{"sha256", abc}}));

    event(*instance, "choisir", "click", nullptr);
    auto pick = next_request(*instance);
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->capability, "file.pick");
    // The test chooses this handle freely; what matters is that the tool sends the same one back
    // when it reads.
    const std::string handle(64, 'c');
    answer(*instance, *pick, Json{{"handle", handle}, {"name", "abc.txt"}, {"size", 3}});
    // The read follows from the answer to the pick, with no further event from the user.
    auto read = next_request(*instance);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->capability, "file.read");
    EXPECT_EQ(read->payload["handle"], handle);
    EXPECT_EQ(read->payload["offset"], 0);
    // With eof set in the first reply, this single read completes the hash.
    answer(*instance, *read, Json{{"data_base64", "YWJj"}, {"eof", true}, {"offset", 0}});
    // The expected value is typed in capitals while the tool shows lower case, so the comparison
    // has to ignore case.
    event(*instance, "attendue", "input", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
    const std::string tree = dump(render(*instance));
    EXPECT_NE(tree.find(abc), std::string::npos);
    EXPECT_NE(tree.find("Les empreintes correspondent"), std::string::npos);
}

TEST_F(DemoTools, FormatterOpensFormatsAndSavesAFile) {
    auto instance = open("formateur-texte");
    ASSERT_TRUE(instance);
    // CRLF becomes LF, trailing spaces and tabs go, two blank lines shrink to one, the leading tab
    // stays and a final newline is added. The lines are then "a", an empty one, "\tb" and "c",
    // which makes 4.
    EXPECT_EQ(action(*instance, "format", Json{{"text", "a  \r\n\n\n\tb\t \nc"}}),
              (Json{{"lines", 4}, {"text", "a\n\n\tb\nc\n"}}));
    // The tab becomes four spaces, accented letters are capitalised too, and no newline is added
    // at the end.
    EXPECT_EQ(action(*instance, "format",
                     Json{{"text", "\tété"},
                          {"tabs_to_spaces", true},
                          {"case", "upper"},
                          {"final_newline", false}})["text"],
              "    ÉTÉ");
    // The text of a file, given back formatted and as a text file to save.
    EXPECT_EQ(action(*instance, "format_file", Json{{"data_text", "a  \n\n\nb"}}),
              (Json{{"format", "txt"}, {"lines", 3}, {"text", "a\n\nb\n"}, {"text_base64", "YQoKYgo="}}));

    event(*instance, "ouvrir", "click", nullptr);
    auto pick = next_request(*instance);
    ASSERT_TRUE(pick);
    EXPECT_EQ(pick->capability, "file.pick");
    const std::string handle(64, 'd');
    // Three blank lines and trailing blanks give the formatter something to change; the saved
    // bytes below must show the cleaned text, not this one.
    const std::string content = "titre   \n\n\n\ncorps\t\n";
    answer(*instance, *pick, Json{{"handle", handle}, {"name", "brouillon.txt"}, {"size", content.size()}});
    auto read = next_request(*instance);
    ASSERT_TRUE(read);
    answer(*instance, *read,
           Json{{"data_base64", verify::encode_base64(verify::as_bytes(content))},
                {"eof", true},
                {"offset", 0}});
    event(*instance, "formater", "click", nullptr);
    event(*instance, "enregistrer", "click", nullptr);
    auto save = next_request(*instance);
    ASSERT_TRUE(save);
    EXPECT_EQ(save->capability, "file.save");
    // The name of the picked file is offered again for the save.
    EXPECT_EQ(save->payload["name"], "brouillon.txt");
    auto saved = verify::decode_base64_strict(save->payload["data_base64"].get<std::string>());
    ASSERT_TRUE(saved);
    EXPECT_EQ(std::string(saved->begin(), saved->end()), "titre\n\ncorps\n");
    answer(*instance, *save, Json{{"saved", true}});
    EXPECT_NE(dump(render(*instance)).find("Fichier enregistré."), std::string::npos);

    // There is no second click on the format button: the option alone must change the line endings
    // of the next save, from \n to \r\n.
    event(*instance, "crlf", "change", true);
    event(*instance, "enregistrer", "click", nullptr);
    auto save_crlf = next_request(*instance);
    ASSERT_TRUE(save_crlf);
    auto crlf = verify::decode_base64_strict(save_crlf->payload["data_base64"].get<std::string>());
    ASSERT_TRUE(crlf);
    EXPECT_EQ(std::string(crlf->begin(), crlf->end()), "titre\r\n\r\ncorps\r\n");
    // A cancelled save also arrives as an error, but must be shown as a cancellation rather than
    // as a refusal.
    answer(*instance, *save_crlf, std::unexpected(core::HostError{"CANCELLED", "CANCELLED", false}));
    EXPECT_NE(dump(render(*instance)).find("Opération annulée."), std::string::npos);

    // A file that is not UTF-8 text is refused rather than shown.
    event(*instance, "ouvrir", "click", nullptr);
    auto pick2 = next_request(*instance);
    ASSERT_TRUE(pick2);
    answer(*instance, *pick2, Json{{"handle", handle}, {"name", "image.bin"}, {"size", 2}});
    // The tool still asks for the content, since it can judge the encoding only once the bytes
    // arrive.
    auto read2 = next_request(*instance);
    ASSERT_TRUE(read2);
    answer(*instance, *read2, Json{{"data_base64", "/8A="}, {"eof", true}, {"offset", 0}});
    EXPECT_NE(dump(render(*instance)).find("pas un texte UTF-8"), std::string::npos);
}

} // namespace
} // namespace nembra::devserver::testing
