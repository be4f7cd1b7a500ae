// The revocation client (is this artifact or signing key revoked?) and the runtime update check (is a
// newer desktop build published?). Both fetch a signed document through the catalogue client, or
// offline reuse the last one verified, keep it in a cache file under the data folder, and refuse a clock
// set back, a replayed or withdrawn document and a stale one.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.hpp"
#include "api/env.hpp"
#include "contract/descriptor.hpp"
#include "platform/config.hpp"
#include "verify/anchors.hpp"
#include "verify/records.hpp"
#include "verify/revocation_records.hpp"
#include "verify/runtime_records.hpp"

namespace nembra::api {

// The wall clock and the built-in roots (tests pass their own).
struct TrustEnv {
    WallClock wall_clock = system_wall_clock_ms;
    const verify::TrustAnchors* anchors = &verify::built_in_trust_anchors();
};

inline constexpr std::uint64_t kRevocationRootMaxBytes = 4'096;

// revocation-root.json beside the trust file when it exists, else the built-in root of the environment.
std::expected<verify::RootKey, std::string> revocation_root(const platform::DesktopConfig& config,
                                                            const TrustEnv& env = {});
// data/revocations/<sha256_hex(api_origin + "|" + root id)>.json
std::filesystem::path revocation_cache_path(const platform::DesktopConfig& config,
                                            const verify::RootKey& root);

// The last list the revocation cache keeps, held to its signature: nothing when no cache reads (absent,
// damaged, cut short), "Signature de révocation invalide." when one reads but is not the root's. Its time
// window is the caller's.
std::expected<std::optional<verify::RevocationCache>, std::string>
read_revocation_cache(const platform::DesktopConfig& config, const verify::RootKey& root);

// Success, the text "REVOKED", or a French message saying why no answer can be given.
std::expected<void, std::string> check_artifact_revocation(const platform::DesktopConfig& config,
                                                           const ApiClient& client,
                                                           const contract::Descriptor& descriptor,
                                                           const TrustEnv& env);
std::expected<void, std::string> check_artifact_revocation(const platform::DesktopConfig& config,
                                                           const ApiClient& client,
                                                           const contract::Descriptor& descriptor);
std::expected<void, std::string> check_key_revocation(const platform::DesktopConfig& config,
                                                      const ApiClient& client,
                                                      std::string_view signing_key_id, const TrustEnv& env);
std::expected<void, std::string> check_key_revocation(const platform::DesktopConfig& config,
                                                      const ApiClient& client,
                                                      std::string_view signing_key_id);

// data/runtime-channels/<sha256_hex(api_origin)>.json
std::filesystem::path runtime_channels_cache_path(const platform::DesktopConfig& config);

// The desktop build of the channel's release when it is newer than this program ("1.0.3"), nothing when
// there is no newer one, or a French message (or "REVOKED" for a revoked signing key).
std::expected<std::optional<verify::Desktop>, std::string>
check_runtime_channels(const platform::DesktopConfig& config, const ApiClient& client,
                       const TrustEnv& env = {});

} // namespace nembra::api
