// The assistant's two requests of the account API: the chat request (the conversation, the tools the
// assistant may propose and the kinds of the attached files; never a file name or content) and the
// quota request. Both block; the view runs them on the pool.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "api/env.hpp"
#include "common/json.hpp"
#include "desktop/assistant_view/conversation.hpp"
#include "library/listing.hpp"
#include "platform/config.hpp"

namespace nembra::desktop::assistant_view {

inline constexpr std::size_t kMaxOfferedTools = 32;
inline constexpr std::size_t kHistoryMessages = 10;
inline constexpr std::size_t kHistoryChars = 800;
inline constexpr std::string_view kChatPath = "/api/v1/ai/chat";
inline constexpr std::string_view kQuotaPath = "/api/v1/ai/quota";

// What the requests reach outside the process; tests replace either.
struct RequestEnv {
    api::AccountEnv account = api::system_account_env();
    std::function<library::LibraryListing(const platform::DesktopConfig&)> list_library =
        library::list_library;
};

using JsonResult = std::expected<Json, std::string>;

JsonResult request_ai_chat(const platform::DesktopConfig& config, const std::vector<Json>& messages,
                           const std::vector<std::string>& catalogue_tool_ids,
                           const std::vector<std::string>& attachment_kinds, const RequestEnv& env = {});
JsonResult request_ai_quota(const platform::DesktopConfig& config, const RequestEnv& env = {});

// Installed tools first, in library order, then the catalogue's ids not offered yet; at most 32.
std::vector<std::string> available_tool_ids(const platform::DesktopConfig& config,
                                            const std::vector<std::string>& catalogue_tool_ids,
                                            const RequestEnv& env = {});
std::vector<std::string> collect_tool_ids(std::vector<library::InstalledVersion> records);

// The last `count` messages, oldest first, as {content, role} objects with at most 800 characters each.
std::vector<Json> history_to_json(const std::vector<ChatMessage>& thread, std::size_t count);

// The first `count` Unicode scalar values of UTF-8 text (the whole text when shorter).
std::string take_chars(std::string_view text, std::size_t count);

} // namespace nembra::desktop::assistant_view
