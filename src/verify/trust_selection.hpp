// Choosing the HostTrust that vouches for a package's signing key (trust file, else the built-in
// documents of the environment), and pinning the chosen document in the content-addressed trust cache.
// Neither verifies anything: verification runs on the selected record (descriptor.hpp, package checks).
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/config.hpp"
#include "verify/anchors.hpp"
#include "verify/records.hpp"

namespace nembra::verify {

inline constexpr std::size_t kTrustFileMaxBytes = 1'048'576;
inline constexpr std::size_t kTrustCacheFileMaxBytes = 1'048'576;

// The chosen record and its bytes as write_host_trust_pretty writes them (what pinning stores).
struct SelectedTrust {
    HostTrust trust;
    std::string json;
};

// The one candidate whose key list holds the descriptor's signing_key_id, or a French message.
std::expected<SelectedTrust, std::string>
select_host_trust(const platform::DesktopConfig& config, const Descriptor& descriptor,
                  const TrustAnchors& anchors = built_in_trust_anchors());

// data_dir/trust-cache/<sha256 of bytes>.json holding exactly `bytes`, written on first use; or a French
// message. Bytes longer than the cache reader's limit are refused, since they could never be read back.
// A copy there that does not hold those bytes (or a link or folder in its place) is set aside as
// <name>.damaged-<hex> and the copy written again.
std::expected<std::filesystem::path, std::string> pin_trust_document(const platform::DesktopConfig& config,
                                                                     std::string_view bytes);

// Sets aside every trust-cache file whose bytes are not those its name is the SHA-256 of (and whatever
// stands in place of the folder); the next pin writes each copy again. Gives how many were set aside.
std::size_t repair_trust_cache(const platform::DesktopConfig& config);

} // namespace nembra::verify
