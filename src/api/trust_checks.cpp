/*
 * Decides whether an artifact or signing key is revoked and whether a newer desktop release is on
 * offer, from signed documents fetched online or read from a cache offline. Both checks take a
 * root key, read the cache, verify the current document and save it with the time it was seen.
 * That saved time exposes a clock set back, and the saved document exposes a replayed older one.
 * The Runtime check also runs the key revocation check on its signer before it writes its own
 * cache, so one call can update both caches.
 */
#include "api/trust_checks.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include "api/catalogue_client.hpp"
#include "api/texts.hpp"
#include "common/try.hpp"
#include "platform/files.hpp"
#include "verify/primitives.hpp"
#include "verify/revocation.hpp"
#include "verify/revocation_records.hpp"
#include "verify/runtime_channels.hpp"

namespace nembra::api {
namespace {

using platform::DesktopConfig;

// Copies the message into an owned string, so the error does not depend on the view it was made
// from.
std::unexpected<std::string> fail(std::string_view message) {
    return std::unexpected(std::string(message));
}

// "The file exists": its metadata can be read (a link counts, and is refused by the reader).
bool file_present(const std::filesystem::path& path) {
    auto kind = platform::path_kind(path);
    return kind && *kind != platform::PathKind::Nothing;
}

// The start is included and the end is not: for 100 to 200, the times 100 and 199 pass and 200
// fails. An empty or reversed window accepts nothing.
bool within(std::uint64_t now, std::uint64_t from, std::uint64_t until) {
    return from <= now && now < until;
}

std::expected<void, std::string> store_revocations(const std::filesystem::path& path,
                                                   const verify::revocation::Document& document,
                                                   std::uint64_t now) {
    TRY(platform::create_local_dir(path.parent_path()));
    // The time goes in as the cache's seen mark, which the next check compares with the clock.
    // Callers pass a time no earlier than the mark they just read, so rewriting a cache never
    // moves it back.
    auto text = verify::write_revocation_cache(verify::RevocationCache{document, now});
    if (!text) return fail(text::cache_invalid);
    // A cache that does not read counts as absent and is replaced; a link or folder there is set aside.
    return platform::write_file_after_set_aside(path, *text);
}

// The predicate is asked only about a list whose signature has been verified, either here after
// the fetch or in read_revocation_cache. Success means the list was valid, current and saved, and
// did not name the item; every other outcome is an error.
template <class Revoked>
std::expected<void, std::string> check_revocation(const DesktopConfig& config, const ApiClient& client,
                                                  const TrustEnv& env, Revoked revoked) {
    auto root = TRY(revocation_root(config, env));
    const auto path = revocation_cache_path(config, root);
    const std::uint64_t now = env.wall_clock();

    // A cache that does not read counts as absent: online the list is fetched again and replaces it,
    // offline there is no list. One that reads is, online, held to the replay checks too.
    std::optional<verify::RevocationCache> stored = TRY(read_revocation_cache(config, root));
    if (stored && stored->seen > now) return fail(text::revocation_clock_back);

    verify::revocation::Document list;
    if (config.offline) {
        if (!stored) return fail(text::revocation_no_list);
        list = stored->document;
    } else {
        auto fetched = TRY(common::map_error(fetch_revocations(client), catalogue_error_message));
        if (!verify::verify_revocation_document(fetched, root))
            return fail(text::revocation_signature_invalid);
        // A list issued while it was being fetched is current: judge it by the clock after the answer.
        const std::uint64_t answered = std::max(now, env.wall_clock());
        if (!within(answered, fetched.issued_at, fetched.valid_until)) return fail(text::revocation_replayed);
        // With no stored list there is nothing to compare with, so the first verified and current
        // list is accepted and becomes the baseline for later ones.
        if (stored && !verify::is_revocation_successor(fetched, stored->document))
            return fail(text::revocation_replayed);
        // Saving comes before the revoked test, so a list that revokes the item is kept as well. A
        // failed save ends the check with its error.
        if (auto saved = store_revocations(path, fetched, answered); !saved) return saved;
        list = std::move(fetched);
    }

    // Asked before the offline freshness test: an expired stored list that names the item still
    // gives REVOKED, not the request to reconnect.
    if (revoked(list)) return fail(text::revoked);
    if (config.offline) {
        if (!within(now, list.issued_at, list.valid_until)) return fail(text::revocation_stale);
        // The document is unchanged, but its seen mark advances. After an offline check at 5000, a
        // clock put back to 4000 is refused next time, even if the list was fetched at 3000.
        if (auto saved = store_revocations(path, list, now); !saved) return saved;
    }
    return {};
}

// MAJOR.MINOR.PATCH as three numbers.
std::optional<std::array<std::uint64_t, 3>> plain_version(std::string_view text) {
    std::array<std::uint64_t, 3> parts{};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t dot = i < 2 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return std::nullopt;
        const std::string_view part = text.substr(0, dot);
        auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
        // Empty parts, signs, trailing characters and numbers too large for 64 bits all give
        // nothing.
        if (ec != std::errc() || end != part.data() + part.size() || part.empty()) return std::nullopt;
        text.remove_prefix(i < 2 ? dot + 1 : dot);
    }
    return parts;
}

} // namespace

std::expected<verify::RootKey, std::string> revocation_root(const DesktopConfig& config,
                                                            const TrustEnv& env) {
    std::filesystem::path file = config.trust_path;
    file.replace_filename(text::revocation_root_file);
    std::string root_text;
    // A file that is present is binding: if it is too large, unreadable or unparsable, the call
    // fails instead of falling back on the built-in root.
    if (file_present(file)) {
        auto bytes = TRY(platform::read_file_limited(file, kRevocationRootMaxBytes));
        root_text = std::move(bytes);
    } else {
        auto built_in = env.anchors->revocation_root(config.environment);
        if (!built_in) return fail(text::revocation_channel_unknown);
        root_text = std::string(*built_in);
    }
    auto root = verify::parse_root_key(root_text);
    if (!root) return fail(text::revocation_root_invalid);
    return std::move(*root);
}

std::filesystem::path revocation_cache_path(const DesktopConfig& config, const verify::RootKey& root) {
    // Hashing origin and root id together gives each pair its own file, so after a change of root
    // the old list is not looked up. The hex digest is also a valid file name whatever the origin
    // contains.
    const std::string name =
        verify::sha256_hex(std::string_view(config.api_origin + "|" + root.id)) + ".json";
    return config.data_dir / "revocations" / name;
}

// Nothing means no usable cache and lets an online check fetch a fresh list. An error means the
// cache parsed but its signature does not match the root, which stops check_revocation online as
// well as offline.
std::expected<std::optional<verify::RevocationCache>, std::string>
read_revocation_cache(const DesktopConfig& config, const verify::RootKey& root) {
    const auto path = revocation_cache_path(config, root);
    if (!file_present(path)) return std::nullopt;
    auto bytes = platform::read_file_limited(path, verify::kRevocationCacheMaxBytes);
    if (!bytes) return std::nullopt;
    auto cache = verify::parse_revocation_cache(*bytes);
    if (!cache) return std::nullopt;
    if (!verify::verify_revocation_document(cache->document, root))
        return fail(text::revocation_signature_invalid);
    return std::move(*cache);
}

std::expected<void, std::string> check_artifact_revocation(const DesktopConfig& config,
                                                           const ApiClient& client,
                                                           const contract::Descriptor& descriptor,
                                                           const TrustEnv& env) {
    return check_revocation(config, client, env, [&](const verify::revocation::Document& list) {
        return verify::is_descriptor_revoked(list, descriptor);
    });
}

std::expected<void, std::string> check_artifact_revocation(const DesktopConfig& config,
                                                           const ApiClient& client,
                                                           const contract::Descriptor& descriptor) {
    return check_artifact_revocation(config, client, descriptor, TrustEnv{});
}

std::expected<void, std::string> check_key_revocation(const DesktopConfig& config, const ApiClient& client,
                                                      std::string_view signing_key_id, const TrustEnv& env) {
    return check_revocation(config, client, env, [&](const verify::revocation::Document& list) {
        return verify::is_key_revoked(list, signing_key_id);
    });
}

std::expected<void, std::string> check_key_revocation(const DesktopConfig& config, const ApiClient& client,
                                                      std::string_view signing_key_id) {
    return check_key_revocation(config, client, signing_key_id, TrustEnv{});
}

std::filesystem::path runtime_channels_cache_path(const DesktopConfig& config) {
    return config.data_dir / "runtime-channels" /
           (verify::sha256_hex(std::string_view(config.api_origin)) + ".json");
}

std::expected<std::optional<verify::Desktop>, std::string>
check_runtime_channels(const DesktopConfig& config, const ApiClient& client, const TrustEnv& env) {
    auto root_text = env.anchors->runtime_root(config.environment);
    if (!root_text) return fail(text::runtime_channel_unknown);
    auto root = verify::parse_root_key(*root_text);
    if (!root) return fail(text::runtime_root_invalid);
    const auto path = runtime_channels_cache_path(config);
    std::uint64_t now = env.wall_clock();
    const auto& prefix = env.anchors->release_download;

    std::optional<verify::RuntimeChannelsCache> cached;
    if (file_present(path)) {
        auto bytes = TRY(platform::read_file_limited(path, verify::kRuntimeChannelsCacheMaxBytes));
        auto cache = verify::parse_runtime_channels_cache(bytes);
        if (!cache) return fail(text::runtime_cache_invalid);
        // Judged at the time it was last seen, not at the present time, so an envelope that has
        // expired since can still supply the lowest acceptable sequence.
        if (!verify::verify_runtime_envelope(cache->envelope, *root, 1, cache->seen, prefix))
            return fail(text::runtime_signature_invalid);
        if (cache->seen > now) return fail(text::runtime_clock_back);
        cached = std::move(*cache);
    }

    verify::Envelope current;
    std::uint64_t minimum_sequence = 1;
    if (config.offline) {
        if (!cached) return fail(text::runtime_reconnect);
        current = cached->envelope;
        minimum_sequence = cached->envelope.document.sequence;
    } else {
        auto fetched = TRY(common::map_error(fetch_runtime_channels(client), catalogue_error_message));
        current = std::move(fetched);
        now = std::max(now, env.wall_clock()); // it may have been issued while it was being fetched
        // With sequence 7 in the cache, 6 is too old, 8 may replace it, and 7 must also pass the
        // equality test on its content below.
        if (cached) minimum_sequence = cached->envelope.document.sequence;
    }
    if (!verify::verify_runtime_envelope(current, *root, minimum_sequence, now, prefix))
        return fail(text::runtime_rejected);
    if (cached && current.document.sequence == cached->envelope.document.sequence &&
        !common::json_equal(verify::runtime_document_to_value(current.document),
                            verify::runtime_document_to_value(cached->envelope.document)))
        return fail(text::runtime_equivocal);
    // This must stay ahead of the write below, so that an envelope whose signing key is revoked,
    // or could not be checked, does not enter the cache.
    TRY(check_key_revocation(config, client, current.document.signing_key_id, env));

    TRY(platform::create_local_dir(path.parent_path()));
    auto cache_text = verify::write_runtime_channels_cache(verify::RuntimeChannelsCache{current, now});
    if (!cache_text) return fail(text::cache_invalid);
    TRY(platform::write_file_after_set_aside(path, *cache_text));

    const auto& channels = current.document.channels;
    // The last branch is a temporary, so the whole conditional yields one, and the const reference
    // keeps it alive until the function returns. An environment other than these two has no
    // release.
    const auto& release = config.environment == "production" ? channels.stable
                          : config.environment == "staging"  ? channels.staging
                                                             : std::optional<verify::Release>();
    if (!release || !release->desktop) return std::optional<verify::Desktop>();
    const auto offered = plain_version(release->desktop->version);
    const auto own = plain_version(text::application_version);
    // Arrays compare number by number from the left, so 1.0.10 is newer than 1.0.3, which a text
    // comparison would get wrong. An equal, older or unparsable version gives no offer rather than
    // an error.
    if (!offered || !own || *offered <= *own) return std::optional<verify::Desktop>();
    return std::optional<verify::Desktop>(*release->desktop);
}

} // namespace nembra::api
