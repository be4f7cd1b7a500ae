// The catalogue calls: search, tool detail and actions, revocation list, runtime channels, and the two
// requests on a package download. Inputs are checked before any network access; bodies go to the record
// readers of their kind.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "contract/catalogue_records.hpp"
#include "contract/descriptor.hpp"
#include "verify/revocation_records.hpp"
#include "verify/runtime_records.hpp"

namespace nembra::api {

struct SearchQuery {
    std::string q;        // as typed
    std::string category; // empty: every category
    std::string sort;     // "recent" or "name"; empty: "recent"
};

inline constexpr std::string_view kSearchPageSize = "24";
inline constexpr std::size_t kMaxCursorBytes = 4'096;
inline constexpr std::size_t kMaxQueryUtf16 = 200;

std::expected<QueryPairs, ApiError> build_search_query(const SearchQuery& query,
                                                       const std::optional<std::string>& cursor);
std::expected<contract::ToolList, ApiError> search_tools(const ApiClient& client, const SearchQuery& query,
                                                         const std::optional<std::string>& cursor,
                                                         bool bypass_cache = false);
std::expected<contract::ToolDetail, ApiError> fetch_tool_detail(const ApiClient& client,
                                                                std::string_view tool_id);
std::expected<contract::ToolActions, ApiError>
fetch_tool_actions(const ApiClient& client, std::string_view tool_id, std::string_view version);
std::expected<verify::revocation::Document, ApiError> fetch_revocations(const ApiClient& client);
std::expected<verify::Envelope, ApiError> fetch_runtime_channels(const ApiClient& client);

// origin/api/v1/downloads/<tool id>/<version>, each a path segment.
std::expected<std::string, ApiError> download_url(std::string_view origin,
                                                  const contract::Descriptor& descriptor);
// true: the server has the version and announces no other digest; false: it says the version is gone.
std::expected<bool, ApiError> check_remote_fingerprint(const ApiClient& client,
                                                       const contract::Descriptor& descriptor);
// The open response (status 200) whose body the caller streams (stream_body). Setting `cancel` ends the
// exchange at once, also while it waits for the answer or for a piece of the body.
std::expected<std::unique_ptr<HttpResponse>, ApiError>
open_download(const ApiClient& client, const contract::Descriptor& descriptor,
              const std::atomic<bool>* cancel = nullptr);

inline constexpr std::string_view kFingerprintHeader = "x-nembra-sha256";
inline constexpr std::chrono::milliseconds kDownloadTimeout{60'000};

} // namespace nembra::api
