/*
 * Pins the outward forms of workflow results: the number and texts of each code, the JSON of a
 * single event, and the text of a stored run record. Events carry a code that is turned into its
 * wire text, while run records hold their statuses as plain strings. The record tests write a
 * record, read it back, and then feed the reader hand-made texts to fix what it accepts. The
 * expected strings are compared whole, so a change in member order or spacing fails here.
 */
#include <gtest/gtest.h>

#include "workflows/codes.hpp"

namespace nembra::workflows {
namespace {

// Each code has two texts: code_name gives the wire form as a JSON string, code_display_name the
// mixed-case form. For example ActionFailed is 13, ACTION_FAILED on the wire and ActionFailed for
// display.
TEST(WorkflowCodes, AllSeventeenHaveTheirNumberWireTextAndName) {
    struct Case {
        WorkflowCode code;
        int number;
        std::string_view wire;
        std::string_view name;
    };
    const Case cases[] = {
        {WorkflowCode::InvalidWorkflow, 0, "INVALID_WORKFLOW", "InvalidWorkflow"},
        {WorkflowCode::Limit, 1, "LIMIT", "Limit"},
        {WorkflowCode::Cycle, 2, "CYCLE", "Cycle"},
        {WorkflowCode::UnknownAction, 3, "UNKNOWN_ACTION", "UnknownAction"},
        {WorkflowCode::MissingInput, 4, "MISSING_INPUT", "MissingInput"},
        {WorkflowCode::TypeMismatch, 5, "TYPE_MISMATCH", "TypeMismatch"},
        {WorkflowCode::InvalidPointer, 6, "INVALID_POINTER", "InvalidPointer"},
        {WorkflowCode::AwaitingConsent, 7, "AWAITING_CONSENT", "AwaitingConsent"},
        {WorkflowCode::PermissionDenied, 8, "PERMISSION_DENIED", "PermissionDenied"},
        {WorkflowCode::Cancelled, 9, "CANCELLED", "Cancelled"},
        {WorkflowCode::Expired, 10, "EXPIRED", "Expired"},
        {WorkflowCode::Changed, 11, "CHANGED", "Changed"},
        {WorkflowCode::Timeout, 12, "TIMEOUT", "Timeout"},
        {WorkflowCode::ActionFailed, 13, "ACTION_FAILED", "ActionFailed"},
        {WorkflowCode::RetryForbidden, 14, "RETRY_FORBIDDEN", "RetryForbidden"},
        {WorkflowCode::InvalidOutput, 15, "INVALID_OUTPUT", "InvalidOutput"},
        {WorkflowCode::Completed, 16, "COMPLETED", "Completed"},
    };
    // Ties the table to the declared count, so raising the count without adding a row here stops
    // the test.
    ASSERT_EQ(std::size(cases), workflow_code_count);
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.code), c.number);
        EXPECT_EQ(code_wire_text(c.code), c.wire);
        EXPECT_EQ(code_name(c.code), Json(std::string(c.wire)));
        EXPECT_EQ(code_display_name(c.code), c.name);
    }
}

// Members come out in alphabetical order, not in the order of the struct, where the node id is
// first and the time fourth.
TEST(WorkflowCodes, EventToJsonIsSortedWithWireStatus) {
    Event e{"resize", WorkflowCode::ActionFailed, 1, 1700000000123, true};
    EXPECT_EQ(
        *common::write_compact(event_to_json(e)),
        R"({"at_ms":1700000000123,"attempt":1,"may_have_effects":true,"node_id":"resize","status":"ACTION_FAILED"})");
}

TEST(RunRecord, WriterKeepsDeclaredOrderAndReadsBack) {
    // Chosen to strain the writer: a quote inside the node id must be escaped, and the time is the
    // largest unsigned 64-bit value, which a detour through double would round.
    RunRecord r{"abc", "Cancelled", {{"n\"1", "COMPLETED", 0, 18446744073709551615ull, false}}};
    auto text = write_run_record(r);
    EXPECT_EQ(
        text,
        R"({"run_id":"abc","status":"Cancelled","journal":[{"node_id":"n\"1","status":"COMPLETED","attempt":0,"at_ms":18446744073709551615,"may_have_effects":false}]})");
    // Reading back must give an equal record, so the escaped quote and the full 64-bit time both
    // survive the round trip.
    auto back = read_run_record(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
}

TEST(RunRecord, ReaderIsStrict) {
    // A valid entry with its members in sorted order, unlike the writer's order; the reader takes
    // either.
    const std::string entry =
        R"({"at_ms":5,"attempt":0,"may_have_effects":false,"node_id":"a","status":"X"})";
    auto with_entry = [](std::string e) { return R"({"journal":[)" + e + R"(],"run_id":"r","status":"s"})"; };
    // Builds an unclosed journal of exactly 256 entries, the most the reader takes. The last two
    // cases close it as it is, or add a 257th entry first.
    std::string max_entries = R"({"journal":[)";
    for (int i = 0; i < 256; ++i)
        max_entries += (i ? "," : "") + entry;
    struct Case {
        std::string text;
        bool ok;
    };
    // The status may be any string, and blanks around the document are allowed. Unknown, repeated
    // or absent members are refused. Numbers must be written as integers, so 5.0 and 1e2 fail
    // although their values are whole; attempt 256 and a time of 2^64 are each one past the range.
    // A run id may have 64 characters but not 65.
    const Case cases[] = {
        {R"({"journal":[],"run_id":"r","status":"anything"})", true},
        {R"(  {"run_id":"r","status":"running","journal":[]} )"
         "\n\r\t",
         true},
        {R"({"journal":[],"run_id":"r","status":"s"}x)", false},
        {R"({"journal":[],"run_id":"r","status":"s","extra":1})", false},
        {R"({"run_id":"r","status":"s"})", false},
        {R"({"journal":null,"run_id":"r","status":"s"})", false},
        {R"({"journal":[],"run_id":"r","run_id":"q","status":"s"})", false},
        {R"([])", false},
        {with_entry(entry), true},
        {with_entry(R"({"at_ms":5,"attempt":256,"may_have_effects":false,"node_id":"a","status":"X"})"),
         false},
        {with_entry(R"({"at_ms":-1,"attempt":0,"may_have_effects":false,"node_id":"a","status":"X"})"),
         false},
        {with_entry(R"({"at_ms":5.0,"attempt":0,"may_have_effects":false,"node_id":"a","status":"X"})"),
         false},
        {with_entry(R"({"at_ms":1e2,"attempt":0,"may_have_effects":false,"node_id":"a","status":"X"})"),
         false},
        {with_entry(
             R"({"at_ms":18446744073709551616,"attempt":0,"may_have_effects":false,"node_id":"a","status":"X"})"),
         false},
        {with_entry(R"({"at_ms":5,"attempt":0,"may_have_effects":"false","node_id":"a","status":"X"})"),
         false},
        {with_entry(R"({"at_ms":5,"attempt":0,"may_have_effects":false,"node_id":"a"})"), false},
        {with_entry(R"({"at_ms":5,"attempt":0,"may_have_effects":false,"node_id":"a","status":"X","z":0})"),
         false},
        {R"({"journal":[],"run_id":")" + std::string(64, 'a') + R"(","status":"s"})", true},
        {R"({"journal":[],"run_id":")" + std::string(65, 'a') + R"(","status":"s"})", false},
        {max_entries + R"(],"run_id":"r","status":"Completed"})", true},
        {max_entries + "," + entry + R"(],"run_id":"r","status":"Completed"})", false},
    };
    // Only the start of the text is shown on failure, since the full journals run to more than
    // 19,000 characters.
    for (const auto& c : cases)
        EXPECT_EQ(read_run_record(c.text).has_value(), c.ok) << c.text.substr(0, 160);
}

} // namespace
} // namespace nembra::workflows
