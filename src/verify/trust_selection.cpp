#include "verify/trust_selection.hpp"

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

std::expected<std::filesystem::path, std::string> pin_trust_document(const platform::DesktopConfig& config,
                                                                     std::string_view bytes) {
    if (bytes.size() > kTrustCacheFileMaxBytes)
        return std::unexpected(std::string(platform::text::too_large));
    const auto folder = config.data_dir / "trust-cache";
    TRY(platform::create_local_dir(folder));
    const auto path = folder / (sha256_hex(bytes) + ".json");
    std::error_code ec;
    (void)std::filesystem::symlink_status(path, ec);
    if (ec) {
        TRY(platform::write_file_atomic(path, bytes));
        return path;
    }
    auto existing = TRY(platform::read_file_limited(path, kTrustCacheFileMaxBytes));
    if (existing != bytes) return std::unexpected(std::string(text::key_cache_inconsistent));
    return path;
}

} // namespace nembra::verify
