/*
 * Times schema compilation and validation through CompiledSchema, first on a contract-shaped
 * schema and then on single patterns run over strings of about 1 MiB. The contract benchmarks take
 * compilation alone, validation alone and both together, so the third can be set against the other
 * two. Parsing the schema text and building the documents happen before each timed loop and stay
 * out of the figures. The pattern benchmarks share one function, and each registration supplies a
 * pattern, a repeated unit and a tail that ends the subject.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "common/json.hpp"
#include "common/schema.hpp"

using namespace nembra::common;

namespace {

// A contract-shaped schema: patterns, bounds, a recursive value schema behind a reference.
constexpr const char* kMediumSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object", "additionalProperties": false,
  "required": ["contract_version", "tool_id", "actions"],
  "properties": {
    "contract_version": {"const": "1.0"},
    "tool_id": {"type": "string", "minLength": 3, "maxLength": 64, "pattern": "^[a-z0-9]+(?:-[a-z0-9]+)*$"},
    "actions": {"type": "array", "minItems": 1, "maxItems": 100, "items": {
      "type": "object", "additionalProperties": false,
      "required": ["id", "description", "input_schema", "output_schema", "permissions", "side_effect",
                   "idempotent", "timeout_ms"],
      "properties": {
        "id": {"type": "string", "minLength": 1, "maxLength": 64, "pattern": "^[a-z][a-z0-9_-]*$"},
        "description": {"type": "string", "minLength": 1, "maxLength": 1000},
        "input_schema": {"$ref": "#/$defs/valueSchema"},
        "output_schema": {"$ref": "#/$defs/valueSchema"},
        "permissions": {"type": "array", "maxItems": 7, "uniqueItems": true, "items": {"enum": [
          "storage.read", "storage.write", "file.pick", "file.read", "file.save", "network.fetch",
          "clipboard.write"]}},
        "side_effect": {"enum": ["none", "local-write", "network"]},
        "idempotent": {"type": "boolean"},
        "timeout_ms": {"type": "integer", "minimum": 1, "maximum": 30000}
      }}}
  },
  "$defs": {"valueSchema": {
    "type": "object", "additionalProperties": false, "required": ["type"],
    "properties": {
      "type": {"enum": ["object", "array", "string", "number", "integer", "boolean", "null"]},
      "properties": {"type": "object", "maxProperties": 100,
                     "propertyNames": {"minLength": 1, "maxLength": 100},
                     "additionalProperties": {"$ref": "#/$defs/valueSchema"}},
      "required": {"type": "array", "maxItems": 100, "uniqueItems": true,
                   "items": {"type": "string", "minLength": 1, "maxLength": 100}},
      "additionalProperties": {"type": "boolean"},
      "items": {"$ref": "#/$defs/valueSchema"},
      "enum": {"type": "array", "minItems": 1, "maxItems": 100, "uniqueItems": true,
               "items": {"type": ["string", "number", "boolean", "null"]}},
      "minimum": {"type": "number", "minimum": -9007199254740991, "maximum": 9007199254740991},
      "maximum": {"type": "number", "minimum": -9007199254740991, "maximum": 9007199254740991},
      "minLength": {"type": "integer", "minimum": 0, "maximum": 1048576},
      "maxLength": {"type": "integer", "minimum": 0, "maximum": 1048576},
      "minItems": {"type": "integer", "minimum": 0, "maximum": 2000},
      "maxItems": {"type": "integer", "minimum": 0, "maximum": 2000}
    }}}
})";

// Builds a document that has to satisfy kMediumSchema, since BM_ValidateContract skips itself with
// an error otherwise. A change to the schema's required fields or enums needs the same change
// here.
Json contract_instance() {
    // The input schema nests four value schemas (the object, its "items" array, the array's
    // element object and "n"), so validation follows the recursive reference several levels down.
    Json action = parse_strict(R"({
      "id": "convert", "description": "Converts a document.",
      "input_schema": {"type": "object", "required": ["text", "mode"], "additionalProperties": false,
        "properties": {"text": {"type": "string", "maxLength": 100000},
                       "mode": {"type": "string", "enum": ["fast", "exact"]},
                       "items": {"type": "array", "maxItems": 50, "items": {"type": "object",
                         "properties": {"n": {"type": "integer", "minimum": 0}}}}}},
      "output_schema": {"type": "object", "properties": {"result": {"type": "string"}}},
      "permissions": ["file.read", "clipboard.write"], "side_effect": "none", "idempotent": true,
      "timeout_ms": 5000})")
                      .value();
    Json doc = {{"contract_version", "1.0"}, {"tool_id", "doc-converter"}, {"actions", Json::array()}};
    // Twenty actions stay within the schema's bounds of 1 to 100 and make the per-action checks
    // the bulk of the document.
    for (int i = 0; i < 20; ++i) {
        // Ids run from "action-0" to "action-19", which the id pattern accepts. The array receives
        // a copy of the action, so changing the id on the next turn leaves the earlier entries
        // alone.
        action["id"] = "action-" + std::to_string(i);
        doc["actions"].push_back(action);
    }
    return doc;
}

// The parsed schema is reused by every iteration, so only compilation and the release of its
// result are timed.
void BM_CompileMediumSchema(benchmark::State& state) {
    const Json schema = parse_strict(kMediumSchema).value();
    for (auto _ : state)
        benchmark::DoNotOptimize(CompiledSchema::compile(schema));
}
BENCHMARK(BM_CompileMediumSchema);

void BM_ValidateContract(benchmark::State& state) {
    const auto compiled = CompiledSchema::compile(parse_strict(kMediumSchema).value()).value();
    const Json doc = contract_instance();
    // Checked once outside the timed loop, because a refused document could stop validation early
    // and give a time for less work. An error raised before the loop keeps the loop from running.
    if (!compiled.is_valid(doc)) state.SkipWithError("contract should be valid");
    for (auto _ : state)
        benchmark::DoNotOptimize(compiled.is_valid(doc));
}
BENCHMARK(BM_ValidateContract);

// The cost when a compiled schema is not kept: each iteration compiles, validates once and throws
// the compiled form away.
void BM_CompileAndValidateContract(benchmark::State& state) {
    const Json schema = parse_strict(kMediumSchema).value();
    const Json doc = contract_instance();
    for (auto _ : state)
        benchmark::DoNotOptimize(CompiledSchema::compile(schema).value().is_valid(doc));
}
BENCHMARK(BM_CompileAndValidateContract);

// 1 MiB subjects against the embedded patterns: one that matches and one that fails at its last byte.
void BM_MebibytePattern(benchmark::State& state, const char* pattern, std::string unit, std::string tail) {
    // The pattern is the schema's sole keyword, so no length or type rule adds to the time.
    Json schema = {{"pattern", pattern}};
    const auto compiled = CompiledSchema::compile(schema).value();
    std::string text;
    // Whole units are appended until the text reaches 1,048,576 bytes, so it can pass that
    // slightly: the 3-byte "ab-" stops at 349,526 units, or 1,048,578 bytes, while a 4-byte unit
    // lands on it exactly.
    while (text.size() < (1u << 20))
        text += unit;
    // The tail goes on after the size is reached, so the match and fail variants of a pattern
    // share the same long prefix.
    text += tail;
    const Json subject = text;
    for (auto _ : state)
        benchmark::DoNotOptimize(compiled.is_valid(subject));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(text.size()));
}
// The units alone would end in a hyphen, which the pattern refuses; the tail "c" supplies the last
// segment.
BENCHMARK_CAPTURE(BM_MebibytePattern, tool_id_match, R"(^[a-z0-9]+(?:-[a-z0-9]+)*$)", "ab-", "c");
BENCHMARK_CAPTURE(BM_MebibytePattern, tool_id_fail, R"(^[a-z0-9]+(?:-[a-z0-9]+)*$)", "ab-", "c!");
// Each unit puts a dot right after a slash, so the lookahead against "." and ".." segments gets a
// candidate in every unit and drops it at the "b".
BENCHMARK_CAPTURE(BM_MebibytePattern, icon_path_match,
                  R"(^(?!/)(?!.*\\)(?!.*:)(?!.*(?:^|/)\.\.?(?:/|$))(?!.*//)[A-Za-z0-9_./-]+$)", "a/.b", "");
// The tail turns the end into a ".." segment, which that same lookahead refuses.
BENCHMARK_CAPTURE(BM_MebibytePattern, icon_path_fail,
                  R"(^(?!/)(?!.*\\)(?!.*:)(?!.*(?:^|/)\.\.?(?:/|$))(?!.*//)[A-Za-z0-9_./-]+$)", "a/.b",
                  "/..");
BENCHMARK_CAPTURE(
    BM_MebibytePattern, version_fail,
    R"(^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(?:-(?:(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)(?:\.(?:0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*))?(?:\+[0-9A-Za-z-]+(?:\.[0-9A-Za-z-]+)*)?$)",
    "0a.", "+");
// Each unit is one pointer segment holding a plain character and the escape "~1", so both branches
// of the inner group are used.
BENCHMARK_CAPTURE(BM_MebibytePattern, pointer_match, R"(^(?:/(?:[^~/]|~[01])*)*$)", "/a~1", "");
// A closing "~" has no 0 or 1 after it, so neither inner branch can take it.
BENCHMARK_CAPTURE(BM_MebibytePattern, pointer_fail, R"(^(?:/(?:[^~/]|~[01])*)*$)", "/a~1", "~");

} // namespace
