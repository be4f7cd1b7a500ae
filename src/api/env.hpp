// What the account side reaches outside the process, gathered so tests can replace each piece: the HTTP
// transport (a new one per account request), the credential store, the clocks, the random source and the
// browser opener.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "api/client.hpp"
#include "api/transport.hpp"
#include "platform/browser.hpp"
#include "platform/credentials.hpp"
#include "platform/random.hpp"

namespace nembra::api {

// Milliseconds since the Unix epoch; 0 for a clock set before it.
using WallClock = std::function<std::uint64_t()>;
std::uint64_t system_wall_clock_ms();

struct AccountEnv {
    TransportFactory transport = system_transport_factory();
    platform::CredentialStore* credentials = &platform::system_credential_store();
    WallClock wall_clock = system_wall_clock_ms;
    platform::RandomSource* random = &platform::system_random();
    MonotonicClock monotonic = [] { return std::chrono::steady_clock::now(); };
    Sleeper sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    platform::UrlOpener opener = platform::system_url_opener();
    // A developer build's loopback sign-in page, standing in for the staging web site.
    std::optional<std::string> staging_web_origin = developer_web_origin(platform::process_environment());
};

// The real services of this process.
const AccountEnv& system_account_env();

} // namespace nembra::api
