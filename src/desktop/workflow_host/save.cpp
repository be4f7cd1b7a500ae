// The checks before a workflow document is stored or sent, the local copy in the data folder, and the
// account copy pushed against the revision of the loaded list.
#include <array>
#include <cctype>

#include "api/account_request.hpp"
#include "common/schema.hpp"
#include "desktop/workflow_host/host.hpp"
#include "desktop/workflow_host/texts.hpp"
#include "platform/files.hpp"
#include "workflows/document.hpp"

namespace nembra::desktop::workflow_host {
namespace {

// Decides whether a workflow document may leave the editor, then stores it in the data folder or
// pushes it to the account. check_workflow_for_save is the gate for local saves, local loads and
// account pushes alike: it applies the size limits, the schema and a search for file contents and
// local paths in the bound values. Account traffic goes through workflow_sync_request, which ties
// a write to the account and the revision that load_account_workflows handed out. Failures come
// back as texts ready to show.
constexpr std::string_view kLocalName = "workflow.v1.json";
constexpr std::size_t kSaveMaxBytes = 262'144;
constexpr std::size_t kMaxNodes = 50;
constexpr std::size_t kMaxEdges = 100;
constexpr std::size_t kMaxDepth = 32;
constexpr std::size_t kIdMaxBytes = 64;
constexpr std::string_view kListPath = "/api/v1/me/workflows";
constexpr std::string_view kDataBase64 = "data_base64";

// Compared against lower-cased names, so an entry added here must itself be in lower case.
constexpr std::array<std::string_view, 9> kRefusedNames = {"path",        "bytes",       "handle",
                                                           "content",     "data_text",   "file_path",
                                                           "data_base64", "file_handle", "content_base64"};

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Every refused name is ASCII, and no other code point lower-cases to one of its letters, so ASCII
// lower-casing decides exactly as full Unicode lower-casing would.
bool refused_name(std::string_view name) {
    // The longest refused name, "content_base64", has 14 characters, so anything longer is let
    // through without a copy. A longer entry in the list needs this number raised.
    if (name.size() > 14) return false;
    std::string lower(name);
    // The cast to unsigned char matters: std::tolower is undefined for the negative values that a
    // non-ASCII byte can have as a plain char.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (auto refused : kRefusedNames)
        if (lower == refused) return true;
    return false;
}

// The one exception to the refused names: the exact spelling "data_base64" with an empty string,
// which carries no contents. "Data_Base64" is refused even when empty.
bool empty_data_base64(std::string_view name, const Json& value) {
    return name == kDataBase64 && value.is_string() && value.get_ref<const std::string&>().empty();
}

bool local_path(const std::string& s) {
    // Only the start of the text counts. The drive form takes any first character, as in
    // "C:\notes", and the size test keeps the two index reads within the string.
    return s.starts_with("/home/") || s.starts_with("/Users/") ||
           (s.size() >= 3 && s[1] == ':' && s[2] == '\\');
}

// Anything that isn't an array under that name counts as 0, so a malformed document passes the
// count limits and is left for the schema to refuse.
std::size_t array_size(const Json& document, const char* member) {
    if (!document.is_object()) return 0;
    auto it = document.find(member);
    return it != document.end() && it->is_array() ? it->size() : 0;
}

std::string pretty(const Json& value) {
    try {
        return value.dump(2);
    } catch (const Json::exception&) {
        return {};
    }
}

// The id becomes a segment of the request path, so a slash, a dot or a percent sign must not get
// through.
bool valid_id(std::string_view id) {
    if (id.empty() || id.size() > kIdMaxBytes) return false;
    for (unsigned char c : id)
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

} // namespace

// Callers start at depth 0, so 32 levels of nesting below the value are accepted and the next is
// refused, which also bounds the recursion. Numbers, booleans and null are shareable as they are.
bool is_shareable_value(const Json& value, std::size_t depth) {
    if (depth > kMaxDepth) return false;
    if (value.is_string()) return !local_path(value.get_ref<const std::string&>());
    if (value.is_array()) {
        for (const Json& element : value)
            if (!is_shareable_value(element, depth + 1)) return false;
        return true;
    }
    if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            if (refused_name(name) && !empty_data_base64(name, member)) return false;
            if (!is_shareable_value(member, depth + 1)) return false;
        }
    }
    return true;
}

// Returns the compact text that was measured, so that a caller can store exactly those bytes. The
// counts and the size come first, which keeps an oversized document away from the costlier schema
// check.
std::expected<std::string, std::string> check_workflow_for_save(const Json& document) {
    if (array_size(document, "nodes") > kMaxNodes || array_size(document, "edges") > kMaxEdges)
        return fail(text::limit_exceeded);
    auto compact = common::write_compact(document);
    if (!compact) return fail(text::invalid_workflow);
    if (compact->size() > kSaveMaxBytes) return fail(text::save_limit);

    auto schema_value = common::parse_strict(nembra::workflows::workflow_schema());
    if (!schema_value) return fail(text::schema_unavailable);
    auto schema = common::CompiledSchema::compile(*schema_value);
    if (!schema) return fail(text::schema_unavailable);
    if (!schema->is_valid(document)) return fail(text::invalid_workflow);

    // Must follow the schema check: operator[] on a const document requires the member to exist.
    for (const Json& node : document["nodes"]) {
        auto bindings = node.find("input_bindings");
        if (bindings == node.end() || !bindings->is_object()) continue;
        for (const auto& [pointer, binding] : bindings->items()) {
            if (!binding.is_object()) continue;
            auto literal = binding.find("value");
            // A binding without a literal value is skipped, its pointer included.
            if (literal == binding.end()) continue;
            if (!is_shareable_value(*literal, 0)) return fail(text::remove_contents);
            // Checks the target's name as well as the value, segment by segment. "/body/file_path"
            // yields "", "body" and "file_path", and the last one refuses the document.
            std::size_t start = 0;
            for (;;) {
                const std::size_t slash = pointer.find('/', start);
                const std::string_view segment = std::string_view(pointer).substr(
                    start, slash == std::string::npos ? std::string::npos : slash - start);
                if (!empty_data_base64(segment, *literal) && refused_name(segment))
                    return fail(text::remove_contents);
                if (slash == std::string::npos) break;
                start = slash + 1;
            }
        }
    }
    return std::move(*compact);
}

std::expected<void, std::string> save_local_workflow(const DesktopConfig& config, const Json& document) {
    auto compact = TRY(check_workflow_for_save(document));
    TRY(platform::write_file_atomic(config.data_dir / kLocalName, compact));
    return {};
}

std::expected<Json, std::string> load_local_workflow(const DesktopConfig& config) {
    auto bytes = TRY(platform::read_file_limited(config.data_dir / kLocalName, kSaveMaxBytes));
    auto document = common::parse_strict(bytes);
    if (!document) return fail(text::save_invalid);
    // The same gate as on saving, since the file may have been changed on disk in the meantime.
    // The compact text it returns isn't needed here.
    TRY(check_workflow_for_save(*document));
    return std::move(*document);
}

std::string editor_text(const Json& document) {
    return pretty(document);
}

std::expected<Json, std::string>
workflow_sync_request(const DesktopConfig& config, SyncMethod method, const std::optional<std::string>& id,
                      const std::optional<Json>& body, std::optional<std::uint64_t> revision,
                      const std::optional<std::string>& owner, const api::AccountEnv& env) {
    auto stored = TRY(api::load_device_session(config, *env.credentials));
    if (!stored) return fail(text::connect_first);
    const api::DeviceSession& session = *stored;
    // A write must name the account its list was loaded from. If another account has been
    // connected since then, the push stops here instead of landing in the wrong list.
    if (method != SyncMethod::Get && (!owner || *owner != session.user_id))
        return fail(text::account_changed);
    const std::string_view scope = method == SyncMethod::Get ? "sync:read" : "sync:write";
    if (std::find(session.scopes.begin(), session.scopes.end(), scope) == session.scopes.end())
        return fail(text::sync_not_allowed);
    std::string path(kListPath);
    if (id) {
        if (!valid_id(*id)) return fail(text::invalid_workflow_id);
        path += "/" + *id;
    }
    std::optional<std::string> if_match;
    // Revision 7 becomes "workflows-7", quotes included, as an HTTP entity tag requires. If-Match
    // lets the server refuse the write when the list has moved on.
    if (revision) if_match = "\"workflows-" + std::to_string(*revision) + "\"";
    auto reply = TRY(api::account_request(config, session,
                                          method == SyncMethod::Get ? api::Method::Get : api::Method::Put,
                                          path, body, if_match, env));
    // Records whose list this is, so that a later save can hand the owner back for the comparison
    // above.
    if (reply.is_object()) reply["client_owner"] = session.user_id;
    return reply;
}

AccountListOutcome load_account_workflows(const DesktopConfig& config, const api::AccountEnv& env) {
    AccountListOutcome outcome;
    auto reply = workflow_sync_request(config, SyncMethod::Get, std::nullopt, std::nullopt, std::nullopt,
                                       std::nullopt, env);
    if (!reply) {
        outcome.status_message = reply.error();
        return outcome;
    }
    const Json& value = *reply;
    // Both members are needed for a later push, so sync is set only when the revision is a
    // non-negative integer and the owner is text. Otherwise the outcome carries just a message.
    if (!value.is_object() || !value.contains("revision") || !value["revision"].is_number_unsigned() ||
        !value.contains("client_owner") || !value["client_owner"].is_string()) {
        outcome.status_message = text::reply_invalid;
        return outcome;
    }
    outcome.sync =
        AccountSync{value["revision"].get<std::uint64_t>(), value["client_owner"].get<std::string>()};
    outcome.status_message = text::list_loaded;
    outcome.results_text = pretty(value);
    return outcome;
}

std::expected<Json, std::string> build_workflow_sync_item(const DesktopConfig& config, const Json& document,
                                                          std::uint64_t revision, const std::string& owner,
                                                          const api::AccountEnv& env) {
    TRY(check_workflow_for_save(document));
    // The schema made sure of a text id.
    const std::string id = document["id"].get<std::string>();
    return workflow_sync_request(config, SyncMethod::Put, id, document, revision, owner, env);
}

// Returns a text to show in either case, the error's or the confirmation. The sync passed in isn't
// updated, so it still holds the revision from before the push.
std::string save_account_workflow(const DesktopConfig& config, const Json& document, const AccountSync& sync,
                                  const api::AccountEnv& env) {
    auto pushed = build_workflow_sync_item(config, document, sync.revision, sync.owner, env);
    if (!pushed) return pushed.error();
    return std::string(text::account_saved);
}

} // namespace nembra::desktop::workflow_host
