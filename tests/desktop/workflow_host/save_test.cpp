// The checks before a workflow document is stored or sent, and the local copy in the data folder.
#include <gtest/gtest.h>

#include "desktop/workflow_host/helpers.hpp"
#include "desktop/workflow_host/host.hpp"
#include "desktop/workflow_host/texts.hpp"

namespace nembra::desktop::workflow_host {
namespace {

using namespace testing;

const std::string kRemove(text::remove_contents);
const std::string kLimit(text::limit_exceeded);

// A document whose compact text is exactly `bytes` long (a literal string pads it).
Json document_of_size(std::size_t bytes) {
    // Measures the document with an empty text, then fills the difference. Each 'a' takes one byte
    // and needs no escape: with a base of 200 bytes, a request for 262,144 adds 261,944 letters.
    // `bytes` must not be below the base, since the subtraction is unsigned.
    Json doc = with_literal("/text", "");
    const std::size_t base = compact_size(doc);
    doc["nodes"][0]["input_bindings"]["/text"]["value"] = std::string(bytes - base, 'a');
    return doc;
}

// Wraps the number 7 in `depth` arrays: 0 gives 7, 1 gives [7], 2 gives [[7]].
Json nested_arrays(std::size_t depth) {
    Json value = 7;
    for (std::size_t i = 0; i < depth; ++i)
        value = Json::array({value});
    return value;
}

TEST(WorkflowSaveCheck, SizesCountsSchemaAndShareableValues) {
    struct Case {
        const char* name;
        Json document;
        std::string expected; // empty: passes
    };
    Json no_nodes = document();
    no_nodes["nodes"] = Json::array();
    Json extra_member = document();
    extra_member["results"] = Json::array();
    // The target pointer holds two refused names, "path" and "content_base64", but the value comes
    // from another node, so the rule for literal bindings does not apply.
    Json source = document(2);
    source["nodes"][1]["input_bindings"]["/path/content_base64"] =
        Json{{"from_node", "n0"}, {"source_pointer", "/path"}};

    // Limits are tested in pairs, the last accepted value and the first refused one: 50 and 51
    // nodes, 100 and 101 edges, 262,144 and 262,145 bytes, 32 and 33 nested arrays. The
    // empty-string exception belongs to the exact spelling "data_base64"; any other casing is
    // refused even when empty. Names are compared whole, so "/paths" passes, and nesting that is
    // too deep gives the removal message, not the limit one.
    const std::vector<Case> cases = {
        {"50 nodes and 100 edges", document(50, 100), ""},
        {"51 nodes", document(51), kLimit},
        {"101 edges", document(1, 101), kLimit},
        {"schema allows 100 nodes, the count check does not", document(100), kLimit},
        {"262,144 compact bytes", document_of_size(262'144), ""},
        {"262,145 compact bytes", document_of_size(262'145), std::string(text::save_limit)},
        {"no node", no_nodes, std::string(text::invalid_workflow)},
        {"a member outside the schema", extra_member, std::string(text::invalid_workflow)},
        {"not an object", Json::array({1, 2}), std::string(text::invalid_workflow)},
        // Pointers of literal bindings.
        {"pointer data_base64 with an empty string", with_literal("/data_base64", ""), ""},
        {"pointer data_base64 with content", with_literal("/data_base64", "QUJD"), kRemove},
        {"pointer Data_base64 with an empty string", with_literal("/Data_base64", ""), kRemove},
        {"pointer with a refused segment deeper", with_literal("/options/FILE_PATH", 1), kRemove},
        {"pointer with each refused name", with_literal("/content", 1), kRemove},
        {"pointer with a name that only contains one", with_literal("/paths", 1), ""},
        {"source bindings are not inspected", source, ""},
        // Values of literal bindings.
        {"member data_base64 holding an empty string", with_literal("/x", Json{{"data_base64", ""}}), ""},
        {"member data_base64 holding content", with_literal("/x", Json{{"data_base64", "QQ=="}}), kRemove},
        {"member Data_Base64 holding an empty string", with_literal("/x", Json{{"Data_Base64", ""}}),
         kRemove},
        {"member handle deep inside",
         with_literal("/x", Json{{"a", Json::array({Json{{"b", Json{{"Handle", 1}}}}})}}), kRemove},
        {"member file_handle", with_literal("/x", Json{{"file_handle", nullptr}}), kRemove},
        {"member bytes", with_literal("/x", Json{{"bytes", Json::array()}}), kRemove},
        {"member data_text", with_literal("/x", Json{{"data_text", "t"}}), kRemove},
        {"home path", with_literal("/x", "/home/ana/notes.txt"), kRemove},
        {"macOS user path", with_literal("/x", Json::array({"/Users/ana"})), kRemove},
        {"drive path", with_literal("/x", "C:\\temp"), kRemove},
        {"any first character before :\\", with_literal("/x", "é:\\"), ""}, // two bytes: ':' is not second
        {"drive path with a forward slash", with_literal("/x", "C:/temp"), ""},
        {"letter and colon", with_literal("/x", "C:"), ""},
        {"/home without its slash", with_literal("/x", "/home"), ""},
        {"/Home capitalised", with_literal("/x", "/Home/ana"), ""},
        {"/users lower case", with_literal("/x", "/users/ana/"), ""},
        {"32 nested arrays", with_literal("/x", nested_arrays(32)), ""},
        {"33 nested arrays", with_literal("/x", nested_arrays(33)), kRemove},
    };
    for (const auto& c : cases) {
        auto checked = check_workflow_for_save(c.document);
        if (c.expected.empty()) {
            // Fatal, because the next line reads the value; the first unexpected refusal therefore
            // ends the table.
            ASSERT_TRUE(checked) << c.name << ": " << checked.error();
            // Success returns the compact text itself, the same bytes that the local copy stores.
            EXPECT_EQ(*checked, common::write_compact(c.document).value()) << c.name;
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error(), c.expected) << c.name;
        }
    }
}

// Each name is tried in lower and upper case, both as an object member and as the pointer of a
// literal binding. The value is 1, so the exception for an empty "data_base64" does not come into
// play.
TEST(WorkflowSaveCheck, TheNineRefusedNamesInAnyCase) {
    for (std::string name : {"path", "bytes", "handle", "content", "data_text", "file_path", "data_base64",
                             "file_handle", "content_base64"}) {
        std::string upper = name;
        // The cast to unsigned char matters because std::toupper is undefined for negative values
        // other than EOF.
        for (char& c : upper)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const auto& spelling : {name, upper}) {
            EXPECT_FALSE(is_shareable_value(Json{{spelling, 1}})) << spelling;
            auto checked = check_workflow_for_save(with_literal("/" + spelling, 1));
            ASSERT_FALSE(checked) << spelling;
            EXPECT_EQ(checked.error(), kRemove);
        }
    }
    // "pathway" and "content_type" begin with refused names yet pass, since the comparison takes
    // the whole name.
    EXPECT_TRUE(is_shareable_value(Json{{"pathway", 1}, {"content_type", "text"}}));
}

TEST(WorkflowLocalCopy, SaveLoadAndTheirFailures) {
    TempDir dir;
    const auto config = config_for(dir.path());
    const auto file = dir.path() / "workflow.v1.json";

    // With no file yet, loading gives an error rather than an empty document, and its message
    // differs from the one for a file that is not valid JSON.
    auto missing = load_local_workflow(config);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Fichier local illisible.");

    Json doc = with_literal("/text", "Bonjour");
    ASSERT_TRUE(save_local_workflow(config, doc));
    // The file holds the compact form; the two-space indentation exists only in the text made for
    // the editor.
    EXPECT_EQ(read_bytes(file), common::write_compact(doc).value());
    auto loaded = load_local_workflow(config);
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_TRUE(common::json_equal(*loaded, doc));
    EXPECT_EQ(editor_text(*loaded), doc.dump(2));

    // A refused document leaves the previous copy as it was.
    auto refused = save_local_workflow(config, with_literal("/x", "/home/ana"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kRemove);
    EXPECT_EQ(read_bytes(file), common::write_compact(doc).value());

    write_bytes(file, "{pas du JSON");
    auto invalid = load_local_workflow(config);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error(), text::save_invalid);

    // Written straight to the file, past the checks made on saving. Loading applies the sharing
    // rules again, so a document changed on disk is refused although it parses.
    write_bytes(file, common::write_compact(with_literal("/data_base64", "QUJD")).value());
    auto unshareable = load_local_workflow(config);
    ASSERT_FALSE(unshareable);
    EXPECT_EQ(unshareable.error(), kRemove);
}

} // namespace
} // namespace nembra::desktop::workflow_host
