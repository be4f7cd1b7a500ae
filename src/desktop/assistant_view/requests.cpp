/*
 * Builds the chat and quota requests and passes them to the account API. Both load the stored
 * device session first and return an error text when there is none. The chat request then merges
 * installed and catalogue tool ids and stops before sending if that leaves nothing to offer. The
 * history helpers shorten a thread to its recent messages, cutting each text on a character
 * boundary.
 */
#include "desktop/assistant_view/requests.hpp"

#include <algorithm>

#include "api/account_request.hpp"
#include "api/session.hpp"
#include "api/texts.hpp"
#include "desktop/assistant_view/texts.hpp"

namespace nembra::desktop::assistant_view {
namespace {

using SessionResult = std::expected<api::DeviceSession, std::string>;

// The stored session, or the text the requests give when there is none.
SessionResult stored_session(const platform::DesktopConfig& config, const RequestEnv& env) {
    auto loaded = TRY(api::load_device_session(config, *env.account.credentials));
    if (!loaded) return std::unexpected(std::string(api::text::connect_first));
    return std::move(*loaded);
}

Json string_array(const std::vector<std::string>& items) {
    // Starting from an array keeps an empty list as [], where a default Json would be null.
    Json out = Json::array();
    for (const auto& s : items)
        out.push_back(s);
    return out;
}

} // namespace

std::string take_chars(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A scalar value starts at every byte that is not a continuation byte.
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            // The cut falls where the next character starts, so the last one kept is whole: "été"
            // with a count of 2 is cut at byte 3 and gives "ét".
            if (seen == count) return std::string(text.substr(0, i));
            ++seen;
        }
    }
    return std::string(text);
}

std::vector<Json> history_to_json(const std::vector<ChatMessage>& thread, std::size_t count) {
    // The comparison guards the unsigned subtraction: 13 messages with a count of 10 start at
    // index 3, and 4 messages start at 0 instead of wrapping.
    const std::size_t first = thread.size() > count ? thread.size() - count : 0;
    std::vector<Json> out;
    for (std::size_t i = first; i < thread.size(); ++i) {
        const ChatMessage& m = thread[i];
        out.push_back(Json{{"role", m.role == ChatRole::User ? "user" : "assistant"},
                           {"content", take_chars(m.text, kHistoryChars)}});
    }
    return out;
}

std::vector<std::string> collect_tool_ids(std::vector<library::InstalledVersion> records) {
    std::vector<std::string> ids;
    ids.reserve(records.size());
    for (auto& r : records)
        ids.push_back(std::move(r.tool_id));
    return ids;
}

std::vector<std::string> available_tool_ids(const platform::DesktopConfig& config,
                                            const std::vector<std::string>& catalogue_tool_ids,
                                            const RequestEnv& env) {
    std::vector<std::string> ids = collect_tool_ids(env.list_library(config).tools);
    for (const auto& id : catalogue_tool_ids) {
        if (ids.size() >= kMaxOfferedTools) break;
        // An id already in the list is skipped and takes no place: 30 installed tools leave room
        // for two new catalogue ids.
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    // The loop limits only what it adds; the installed tools alone may exceed the maximum.
    if (ids.size() > kMaxOfferedTools) ids.resize(kMaxOfferedTools);
    return ids;
}

JsonResult request_ai_chat(const platform::DesktopConfig& config, const std::vector<Json>& messages,
                           const std::vector<std::string>& catalogue_tool_ids,
                           const std::vector<std::string>& attachment_kinds, const RequestEnv& env) {
    auto session = TRY(stored_session(config, env));
    std::vector<std::string> offered = available_tool_ids(config, catalogue_tool_ids, env);
    // With no tool to propose, the call ends here and no chat request is sent.
    if (offered.empty()) return std::unexpected(std::string(text::catalogue_not_loaded));
    Json body = Json::object();
    body["messages"] = Json(messages);
    body["available_tool_ids"] = string_array(offered);
    body["attachments"] = string_array(attachment_kinds);
    // Consent is stated as given and no parameter carries it, so call this only once the user has
    // agreed.
    body["consent_context"] = Json{{"ai_allowed", true}, {"contains_private_data", false}};
    return api::account_request(config, session, api::Method::Post, kChatPath, body, std::nullopt,
                                env.account);
}

JsonResult request_ai_quota(const platform::DesktopConfig& config, const RequestEnv& env) {
    // Without a stored session the quota call ends here with the same text as the chat.
    auto session = TRY(stored_session(config, env));
    return api::account_request(config, session, api::Method::Get, kQuotaPath, std::nullopt, std::nullopt,
                                env.account);
}

} // namespace nembra::desktop::assistant_view
