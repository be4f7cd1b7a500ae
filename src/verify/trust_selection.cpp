#include "verify/trust_selection.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/try.hpp"
#include "platform/files.hpp"
#include "platform/texts.hpp"
#include "verify/primitives.hpp"
#include "verify/texts.hpp"

namespace nembra::verify {
namespace {

bool exists_following_links(const std::filesystem::path& path) {
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    return !ec;
}

bool names_key(const HostTrust& trust, std::string_view key_id) {
    for (const auto& key : trust.document.keys)
        if (key.id == key_id) return true;
    return false;
}

std::expected<std::vector<HostTrust>, std::string> candidates(const platform::DesktopConfig& config,
                                                              const TrustAnchors& anchors) {
    if (exists_following_links(config.trust_path)) {
        auto bytes = TRY(platform::read_file_limited(config.trust_path, kTrustFileMaxBytes));
        if (auto one = parse_host_trust(bytes)) return std::vector<HostTrust>{std::move(*one)};
        if (auto list = parse_host_trust_list(bytes)) return std::move(*list);
        return std::unexpected(std::string(text::host_keys_invalid));
    }
    if (config.environment == "staging") {
        auto list = parse_host_trust_list(anchors.staging_trust);
        if (!list) return std::unexpected(std::string(text::test_keys_unavailable));
        return std::move(*list);
    }
    if (config.environment == "production") {
        auto one = parse_host_trust(anchors.production_trust);
        if (!one) return std::unexpected(std::string(text::production_keys_unavailable));
        return std::vector<HostTrust>{std::move(*one)};
    }
    return std::unexpected(std::string(text::channel_not_configured));
}

} // namespace

std::expected<SelectedTrust, std::string> select_host_trust(const platform::DesktopConfig& config,
                                                            const Descriptor& descriptor,
                                                            const TrustAnchors& anchors) {
    auto list = TRY(candidates(config, anchors));
    const HostTrust* chosen = nullptr;
    for (const auto& candidate : list) {
        if (!names_key(candidate, descriptor.signing_key_id)) continue;
        if (chosen) return std::unexpected(std::string(text::ambiguous_trust));
        chosen = &candidate;
    }
    if (!chosen) return std::unexpected(std::string(text::unknown_signing_key));
    std::string json = write_host_trust_pretty(*chosen);
    // The pretty form can outgrow the trust file it came from; a document the trust cache could not read
    // back must not be chosen, or the installed version would fail every later check.
    if (json.size() > kTrustCacheFileMaxBytes) return std::unexpected(std::string(text::public_keys_invalid));
    return SelectedTrust{*chosen, std::move(json)};
}

namespace {

bool is_real_folder(const std::filesystem::path& path) {
    return platform::path_kind(path) == platform::PathKind::Folder;
}

bool entry_exists(const std::filesystem::path& path) {
    auto kind = platform::path_kind(path);
    return kind && *kind != platform::PathKind::Nothing;
}

// Copies are judged and set aside under this lock, so that of two processes meeting one damaged copy
// neither sets aside the copy the other has just written, nor fails for a copy the other moved away.
constexpr std::string_view kCacheLock = "trust-cache.lock";

// The trust-cache folder, after setting aside whatever else stands in its place. Under the lock.
std::expected<std::filesystem::path, std::string> cache_folder(const platform::DesktopConfig& config,
                                                               std::size_t* set_aside) {
    const auto folder = config.data_dir / "trust-cache";
    if (entry_exists(folder) && !is_real_folder(folder)) {
        TRY(platform::set_aside(folder));
        if (set_aside) ++*set_aside;
    }
    TRY(platform::create_local_dir(folder));
    return folder;
}

// A cache file holds exactly the bytes its name is the SHA-256 of. Damage is proved by a copy read whole with
// other bytes, one too large to be a copy, or a link, folder or anything but a plain file in its place; a
// copy the disk would not give now (permissions, I/O) proves nothing: its message, and it stays.
std::expected<bool, platform::Message> is_damaged_copy(const std::filesystem::path& file) {
    auto kind = platform::path_kind(file);
    if (!kind) return std::unexpected(platform::Message(platform::text::unreadable, "lstat", kind.error()));
    if (*kind == platform::PathKind::Nothing) return false;
    if (*kind != platform::PathKind::File) return true;
    auto bytes = platform::read_file_limited(file, kTrustCacheFileMaxBytes);
    if (!bytes) {
        if (bytes.error().error_number() == EFBIG) return true;
        return std::unexpected(bytes.error());
    }
    return sha256_hex(*bytes) + ".json" != file.filename().string();
}

bool is_cache_name(std::string_view name) {
    if (name.size() != 69 || !name.ends_with(".json")) return false;
    for (char c : name.substr(0, 64))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool holds(const std::filesystem::path& path, std::string_view bytes) {
    auto existing = platform::read_file_limited(path, kTrustCacheFileMaxBytes);
    return existing && *existing == bytes;
}

// The cache files whose bytes are not those their name is the SHA-256 of.
std::vector<std::filesystem::path> damaged_copies(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> damaged;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (is_cache_name(it->path().filename().string()) && is_damaged_copy(it->path()).value_or(false))
            damaged.push_back(it->path());
    return damaged;
}

} // namespace

std::expected<std::filesystem::path, std::string> pin_trust_document(const platform::DesktopConfig& config,
                                                                     std::string_view bytes) {
    if (bytes.size() > kTrustCacheFileMaxBytes)
        return std::unexpected(std::string(platform::text::too_large));
    const auto folder = config.data_dir / "trust-cache";
    const auto path = folder / (sha256_hex(bytes) + ".json");
    if (is_real_folder(folder) && holds(path, bytes)) return path;
    auto lock = TRY(platform::wait_for_lock_file(config.data_dir, kCacheLock));
    TRY(cache_folder(config, nullptr));
    if (holds(path, bytes)) return path;
    // The name says which bytes belong here: a copy that differs (cut short, garbled, a link, a folder) is
    // damage on the disk, never another trust. It is set aside and the pinned copy written again.
    TRY(platform::write_file_after_set_aside(path, bytes, is_damaged_copy));
    return path;
}

std::size_t repair_trust_cache(const platform::DesktopConfig& config) {
    const auto folder = config.data_dir / "trust-cache";
    if (!entry_exists(folder)) return 0;
    if (is_real_folder(folder) && damaged_copies(folder).empty()) return 0;
    // Decided again under the lock: another process may have repaired or written a copy meanwhile.
    auto lock = platform::wait_for_lock_file(config.data_dir, kCacheLock);
    if (!lock) return 0;
    std::size_t set_aside = 0;
    if (!cache_folder(config, &set_aside)) return set_aside;
    for (const auto& file : damaged_copies(folder))
        if (platform::set_aside(file)) ++set_aside;
    return set_aside;
}

} // namespace nembra::verify
