// Network fetch: one HTTPS GET to an allowed origin, pinned to addresses that were checked to be public,
// without proxy and without following redirects (the host reads and authorises each Location itself).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capabilities/names.hpp"
#include "capabilities/native.hpp"
#include "capabilities/services.hpp"

namespace nembra::capabilities {

inline constexpr std::uint64_t kMaxFetchBody = 262'144;
inline constexpr std::uint64_t kMaxFetchTimeoutMs = 30'000;
inline constexpr std::uint32_t kMaxRedirects = 5;

// Resolves the name on a "nembra-dns" thread and waits for it at most services.resolve_wait_ms;
// NetworkDenied when the lookup fails or does not answer in time.
ResolveResult resolve_host(const std::string& host, const NativeServices& services);

NativeOutcome fetch_once(AllowedOrigins& allowed, const std::string& url,
                         const std::vector<IpAddress>& addresses, std::uint64_t remaining_ms,
                         const NativeServices& services);

} // namespace nembra::capabilities
