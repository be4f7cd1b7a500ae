// Records of the catalogue web API: search pages, tool details and tool actions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "contract/descriptor.hpp"
#include "contract/records.hpp"

namespace nembra::contract {

struct ToolSummary {
    std::string id;
    std::string version;
    std::string name;
    std::string summary;
    std::string category;
    std::vector<std::string> tags;
    std::string icon_path;
    std::string abi_version;
    std::string sha256;
    std::uint64_t published_at = 0;
    friend bool operator==(const ToolSummary&, const ToolSummary&) = default;
};

struct ToolList {
    std::vector<ToolSummary> items;
    // Absent and null both mean there is no further page.
    std::optional<std::string> next_cursor;
    friend bool operator==(const ToolList&, const ToolList&) = default;
};

struct ToolDetail {
    ToolSummary tool;
    Manifest manifest;
    Contract contract;
    Descriptor descriptor;
    friend bool operator==(const ToolDetail&, const ToolDetail&) = default;
};

struct ToolActions {
    std::string tool_id;
    std::string version;
    std::vector<Action> actions;
    friend bool operator==(const ToolActions&, const ToolActions&) = default;
};

// Readers consume the value (strings and schemas are moved into the record). Unknown members, missing
// members and wrong kinds fail the whole read; only `next_cursor` may be absent.
std::expected<ToolSummary, ReadError> tool_summary_from_value(Json&& value);
std::expected<ToolList, ReadError> tool_list_from_value(Json&& value);
std::expected<ToolDetail, ReadError> tool_detail_from_value(Json&& value);
std::expected<ToolActions, ReadError> tool_actions_from_value(Json&& value);
// The same on a copy, leaving the caller's value alone.
std::expected<ToolSummary, ReadError> tool_summary_from_value(const Json& value);
std::expected<ToolList, ReadError> tool_list_from_value(const Json& value);
std::expected<ToolDetail, ReadError> tool_detail_from_value(const Json& value);
std::expected<ToolActions, ReadError> tool_actions_from_value(const Json& value);

// Writers, for comparing records by value with common::json_equal.
Json tool_summary_to_value(const ToolSummary& summary);
Json tool_detail_to_value(const ToolDetail& detail);

} // namespace nembra::contract
