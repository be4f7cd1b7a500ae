/*
 * Builds the catalogue client and runs its exchanges around a shared response cache. get_json
 * looks for the full request URL in the cache, otherwise sends through send_with_retry, checks
 * status and size and parses the body. Storing is a separate step: the caller passes the value to
 * cache_response once it has accepted it. Copies of a client share the cache, whose mutex guards
 * each access and is released before a request goes out.
 */
#include "api/client.hpp"

#include <thread>

#include "api/texts.hpp"
#include "common/try.hpp"
#include "common/url.hpp"

namespace nembra::api {

std::string catalogue_error_message(const ApiError& error) {
    switch (error.kind) {
    case ApiErrorKind::Offline:
        return std::string(text::offline);
    case ApiErrorKind::NotFound:
        return std::string(text::not_found);
    case ApiErrorKind::Unavailable:
        return std::string(text::unavailable);
    case ApiErrorKind::Message:
        return error.message;
    }
    return std::string(text::unavailable);
}

std::expected<ApiClient, ApiError> ApiClient::create(std::string origin, bool offline, const ClientEnv& env) {
    if (!env.transport) return std::unexpected(ApiError::unavailable());
    auto transport = env.transport();
    // Both a failed factory and a null pointer stop here, because send_with_retry dereferences
    // http without a check.
    if (!transport || !*transport) return std::unexpected(ApiError::unavailable());
    ApiClient client;
    client.origin = std::move(origin);
    client.http = std::move(*transport);
    client.cache = std::make_shared<ResponseCache>();
    client.offline = offline;
    client.exchange_timeout = env.exchange_timeout;
    client.clock = env.clock;
    client.sleep = env.sleep;
    return client;
}

std::expected<ApiClient, ApiError> ApiClient::from_config(const DesktopConfig& config, const ClientEnv& env) {
    TRY(common::map_error(platform::validate_api_origin(config.api_origin), ApiError::text));
    std::expected<ApiClient, ApiError> result = std::unexpected(ApiError::unavailable());
    // Building the TLS client may block; it never runs on the caller's (possibly UI) thread.
    std::thread worker([&] {
        // An exception leaving a thread's function would call std::terminate, so it becomes an
        // ordinary error here.
        try {
            result = create(config.api_origin, config.offline, env);
        } catch (...) {
            result = std::unexpected(ApiError::unavailable());
        }
    });
    // The caller still waits for the build. The join also makes the captures by reference valid
    // and lets result be read without a lock, as the worker has ended by then.
    worker.join();
    return result;
}

std::expected<std::string, ApiError> request_url(const ApiClient& client, std::string_view path,
                                                 const QueryPairs& query) {
    // The resulting text is both the request address and the cache key, so the same pairs in
    // another order make a different entry.
    auto url = common::parse_url(client.origin + std::string(path));
    if (!url) return std::unexpected(ApiError::unavailable());
    url->append_query_pairs(query);
    return url->href();
}

HttpRequest catalogue_request(const ApiClient& client, Method method, std::string url) {
    HttpRequest request;
    request.total_timeout = client.exchange_timeout;
    request.method = method;
    request.url = std::move(url);
    request.headers = {{"User-Agent", std::string(text::user_agent)}};
    return request;
}

std::expected<std::unique_ptr<HttpResponse>, ApiError> send_with_retry(const ApiClient& client,
                                                                       const HttpRequest& request) {
    auto first = client.http->send(request);
    if (first) return std::move(*first);
    if (!reset_by_peer(first.error())) return std::unexpected(ApiError::offline());
    // Only a reset gets this far. A second failure is reported as offline whatever its cause, so
    // there are at most two sends.
    client.sleep(std::chrono::milliseconds(50));
    auto second = client.http->send(request);
    if (second) return std::move(*second);
    return std::unexpected(ApiError::offline());
}

namespace {

bool is_fresh(const ResponseCache::Entry& entry, std::chrono::steady_clock::time_point now) {
    // The cast drops fractions: an entry aged 299.9 s counts as 299 and is still fresh, while at
    // 300 s it is stale.
    return std::chrono::duration_cast<std::chrono::seconds>(now - entry.stored_at).count() <=
           kCacheFreshSeconds;
}

void forget(ResponseCache& cache, const std::string& key) {
    std::lock_guard lock(cache.mutex);
    cache.entries.erase(key);
}

} // namespace

std::expected<Json, ApiError> get_json(const ApiClient& client, std::string_view path,
                                       const QueryPairs& query, bool bypass_cache) {
    if (client.offline) return std::unexpected(ApiError::offline());
    auto key = TRY(request_url(client, path, query));
    // The lock ends with this block; forget below takes the same non-recursive mutex and would
    // deadlock otherwise.
    if (!bypass_cache) {
        std::lock_guard lock(client.cache->mutex);
        auto it = client.cache->entries.find(key);
        if (it != client.cache->entries.end() && is_fresh(it->second, client.clock()))
            return it->second.value;
    }
    // Reached on a bypass, a miss or a stale entry. A bypass drops even a fresh entry, and it has
    // to: cache_response keeps fresh entries and would otherwise discard the newer answer. If the
    // exchange fails, the old value is gone too.
    forget(*client.cache, key);

    auto response = TRY(send_with_retry(client, catalogue_request(client, Method::Get, key)));
    HttpResponse& r = *response;
    if (r.status == 404) {
        forget(*client.cache, key); // a parallel request may have stored it meanwhile
        return std::unexpected(ApiError::not_found());
    }
    if (r.status != 200) return std::unexpected(ApiError::unavailable());
    // Turns away an announced oversize before reading. The length may be absent, so
    // read_body_limited applies the same limit again; exactly 1,048,576 bytes still pass here.
    if (r.content_length && *r.content_length > kMaxResponseBytes)
        return std::unexpected(ApiError::text(text::response_too_large));
    auto body = read_body_limited(r, kMaxResponseBytes);
    if (!body) {
        if (body.error() == BodyFailure::TooLarge)
            return std::unexpected(ApiError::text(text::response_too_large));
        return std::unexpected(ApiError::unavailable());
    }
    common::ReadOptions options;
    options.last_duplicate_wins = true;
    auto value = common::parse_strict(*body, options);
    if (!value) return std::unexpected(ApiError::text(text::catalogue_response_invalid));
    return std::move(*value);
}

void cache_response(const ApiClient& client, std::string_view path, const QueryPairs& query,
                    const Json& value) {
    auto key = request_url(client, path, query);
    // Storing is optional work: without a key it is skipped silently, since the caller already
    // holds the value.
    if (!key) return;
    const auto now = client.clock();
    std::lock_guard lock(client.cache->mutex);
    auto& entries = client.cache->entries;
    // A fresh entry, perhaps from a parallel call, keeps its value and its stored_at, so storing
    // again does not prolong its life. A stale one is overwritten below.
    if (auto it = entries.find(*key); it != entries.end() && is_fresh(it->second, now)) return;
    // At 128 entries the whole map is emptied before the insert, so it never grows past 128. This
    // happens even when the key is already present as a stale entry.
    if (entries.size() > kCacheMaxEntries - 1) entries.clear();
    entries.insert_or_assign(*key, ResponseCache::Entry{value, now});
}

} // namespace nembra::api
