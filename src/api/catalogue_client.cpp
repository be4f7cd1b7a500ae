/*
 * Turns each catalogue operation into a checked request and a typed result. The JSON calls check
 * tool ids and search input, fetch through get_json and hand the value to the reader for that
 * record; only search stores its accepted answer in the client's cache, while the others bypass
 * cached entries. The two package calls build their address with download_url, go through
 * send_with_retry directly and judge status and headers themselves. Reader messages are passed on
 * for tools, while revocations and channels have one fixed text each.
 */
#include "api/catalogue_client.hpp"

#include "api/texts.hpp"
#include "common/try.hpp"
#include "common/url.hpp"
#include "common/utf8.hpp"
#include "contract/loaders.hpp"
#include "platform/files.hpp"

namespace nembra::api {
namespace {

std::unexpected<ApiError> fail(std::string_view message) {
    return std::unexpected(ApiError::text(message));
}

// Decodes valid UTF-8 (checked by the caller).
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length and its own payload bits. For the bytes C3 A9, n
        // is 2, the lead leaves 3, and (3 << 6) | 0x29 gives U+00E9. The loop below reads s[i + k]
        // without a bounds check, which is why truncated sequences must be ruled out beforehand.
        int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (int k = 1; k < n; ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// Works on code points, so white space of several bytes is recognised whole, and encodes the rest
// again. White space inside the text stays; input of nothing but white space gives an empty
// string.
std::string trim_white_space(std::string_view s, const std::vector<char32_t>& cps) {
    std::size_t begin = 0, end = cps.size();
    while (begin < end && common::is_white_space(cps[begin]))
        ++begin;
    while (end > begin && common::is_white_space(cps[end - 1]))
        --end;
    std::string out;
    for (std::size_t i = begin; i < end; ++i)
        common::append_utf8(out, cps[i]);
    (void)s;
    return out;
}

} // namespace

// Checks everything before it builds a pair, starting with UTF-8 validity because code_points
// depends on it. The pairs have a fixed order, so equal searches produce the same URL and
// therefore the same cache key.
std::expected<QueryPairs, ApiError> build_search_query(const SearchQuery& query,
                                                       const std::optional<std::string>& cursor) {
    if (!common::is_valid_utf8(query.q)) return fail(text::search_invalid);
    const auto cps = code_points(query.q);
    std::size_t units = 0;
    // A code point above U+FFFF needs a surrogate pair in UTF-16 and counts as 2: 100 of them
    // reach the limit of 200, and one more character is refused. Outer white space counts too,
    // since trimming comes later.
    for (char32_t c : cps)
        units += c > 0xFFFF ? 2 : 1;
    if (units > kMaxQueryUtf16) return fail(text::search_invalid);
    // Control characters are refused anywhere in the text, so a trailing tab or newline is an
    // error and is not trimmed away.
    for (char32_t c : cps)
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return fail(text::search_invalid);
    if (!query.category.empty() && !platform::is_tool_id(query.category)) return fail(text::search_invalid);
    if (!query.sort.empty() && query.sort != "name" && query.sort != "recent")
        return fail(text::search_invalid);
    // An absent cursor is fine and adds no pair; one that is present must hold 1 to 4,096 bytes.
    if (cursor && (cursor->empty() || cursor->size() > kMaxCursorBytes)) return fail(text::page_invalid);

    QueryPairs pairs;
    pairs.emplace_back("limit", std::string(kSearchPageSize));
    // Writing the default out gives an empty sort and "recent" one shared cache entry.
    pairs.emplace_back("sort", query.sort.empty() ? std::string("recent") : query.sort);
    if (auto q = trim_white_space(query.q, cps); !q.empty()) pairs.emplace_back("q", std::move(q));
    if (!query.category.empty()) pairs.emplace_back("category", query.category);
    if (cursor) pairs.emplace_back("cursor", *cursor);
    return pairs;
}

std::expected<contract::ToolList, ApiError> search_tools(const ApiClient& client, const SearchQuery& query,
                                                         const std::optional<std::string>& cursor,
                                                         bool bypass_cache) {
    auto pairs = TRY(build_search_query(query, cursor));
    auto value = TRY(get_json(client, "/api/v1/tools", pairs, bypass_cache));
    auto list = contract::load_tool_list(value);
    if (!list) return fail(list.error());
    // Stored only after load_tool_list accepted the value, so a body it rejects is never served
    // from the cache. Path and pairs must equal those given to get_json, or the key would not
    // match.
    cache_response(client, "/api/v1/tools", pairs, value);
    return std::move(*list);
}

std::expected<contract::ToolDetail, ApiError> fetch_tool_detail(const ApiClient& client,
                                                                std::string_view tool_id) {
    // The id is joined to the path as plain text below, so this check has to come first.
    if (!platform::is_tool_id(tool_id)) return fail(text::id_invalid);
    auto value = TRY(get_json(client, "/api/v1/tools/" + std::string(tool_id), {}, true));
    auto detail = contract::load_tool_detail(std::move(value), tool_id);
    if (!detail) return fail(detail.error());
    return std::move(*detail);
}

std::expected<contract::ToolActions, ApiError>
fetch_tool_actions(const ApiClient& client, std::string_view tool_id, std::string_view version) {
    if (!platform::is_tool_id(tool_id)) return fail(text::id_invalid);
    auto value = TRY(get_json(client, "/api/v1/tools/" + std::string(tool_id) + "/actions", {}, true));
    // The version is not part of the request; it is used only here, when the answer is read.
    auto actions = contract::load_tool_actions(std::move(value), tool_id, version);
    if (!actions) return fail(actions.error());
    return std::move(*actions);
}

std::expected<verify::revocation::Document, ApiError> fetch_revocations(const ApiClient& client) {
    auto value = TRY(get_json(client, "/api/v1/trust/revocations", {}, true));
    auto document = verify::deserialize_revocation_document(value);
    if (!document) return fail(text::revocations_invalid);
    return std::move(*document);
}

std::expected<verify::Envelope, ApiError> fetch_runtime_channels(const ApiClient& client) {
    auto value = TRY(get_json(client, "/api/v1/runtime/channels", {}, true));
    auto envelope = verify::deserialize_runtime_envelope(value);
    if (!envelope) return fail(text::channels_invalid);
    return std::move(*envelope);
}

std::expected<std::string, ApiError> download_url(std::string_view origin,
                                                  const contract::Descriptor& descriptor) {
    if (!platform::is_tool_id(descriptor.tool_id) || !platform::is_semantic_version(descriptor.version))
        return fail(text::identity_invalid);
    auto url = common::parse_url(origin);
    if (!url) return std::unexpected(ApiError::unavailable());
    for (std::string_view segment :
         {std::string_view("api"), std::string_view("v1"), std::string_view("downloads"),
          std::string_view(descriptor.tool_id), std::string_view(descriptor.version)}) {
        // A refused segment ends the call, so a partly built URL is never returned.
        if (!url->push_path_segment(segment)) return std::unexpected(ApiError::unavailable());
    }
    return url->href();
}

// Asks with a HEAD request, so no package body is fetched. false is kept for 404 and 410; other
// statuses besides 200 are errors, so a server fault is not taken for a withdrawn version. A
// differing digest is an error as well, not false.
std::expected<bool, ApiError> check_remote_fingerprint(const ApiClient& client,
                                                       const contract::Descriptor& descriptor) {
    if (client.offline) return std::unexpected(ApiError::offline());
    auto url = TRY(download_url(client.origin, descriptor));
    auto response = TRY(send_with_retry(client, catalogue_request(client, Method::Head, url)));
    const HttpResponse& r = *response;
    if (r.status == 404 || r.status == 410) return false;
    if (r.status != 200) return std::unexpected(ApiError::unavailable());
    auto announced = r.header(kFingerprintHeader);
    // The header is optional, so true does not prove that digests were compared.
    if (!announced) return true;
    for (char c : *announced) {
        const auto b = static_cast<unsigned char>(c);
        if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return fail(text::remote_fingerprint_mismatch);
    }
    // Compared byte for byte: a digest that differs only in letter case is a mismatch.
    if (*announced != descriptor.sha256) return fail(text::remote_fingerprint_mismatch);
    return true;
}

std::expected<std::unique_ptr<HttpResponse>, ApiError> open_download(const ApiClient& client,
                                                                     const contract::Descriptor& descriptor,
                                                                     const std::atomic<bool>* cancel) {
    if (client.offline) return std::unexpected(ApiError::offline());
    auto url = TRY(download_url(client.origin, descriptor));
    HttpRequest request = catalogue_request(client, Method::Get, url);
    request.idle_timeout = std::chrono::milliseconds(0);
    // Replaces the shorter exchange bound that catalogue_request has just set from the client.
    request.total_timeout = kDownloadTimeout;
    // The flag is borrowed and also acts while the body is read, so it must outlive the returned
    // response.
    request.cancel = cancel;
    auto response = TRY(send_with_retry(client, request));
    const int status = response->status;
    if (status == 200) return response;
    // Unlike check_remote_fingerprint, which answers false for both, this keeps a revoked version
    // (410) apart from an unknown one (404).
    if (status == 410) return fail(text::version_revoked);
    if (status == 404) return std::unexpected(ApiError::not_found());
    return std::unexpected(ApiError::unavailable());
}

} // namespace nembra::api
