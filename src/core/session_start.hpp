// The start sequence of a tool window's session: verify the installed package off the session's task,
// prepare the capability side, start the instance, record its permissions and initialise it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "core/artifact.hpp"
#include "core/identity.hpp"
#include "core/instance.hpp"

namespace nembra::core {

inline constexpr std::string_view kReadUnavailable = "Lecture indisponible";
inline constexpr std::string_view kNetworkRefused = "Configuration réseau refusée";
inline constexpr std::string_view kStorageUnavailable = "Stockage local indisponible";

struct SessionStartRequest {
    std::filesystem::path package_path;
    std::filesystem::path trust_path;
    std::optional<std::string> expected_trust_sha256;
};

// The parts of the tool session that its start drives; they belong to the window and to the capability
// side, which implement this.
class ToolSession {
public:
    virtual ~ToolSession() = default;

    // The session's stop operation: ends the current instance, if any, with shutdown_instance and revokes
    // its grants and file handles. Its errors are not reported.
    virtual void stop() = 0;

    virtual PackageVerifier& verifier() = 0;

    // Starts `body` on a new detached thread named "nembra-native-io"; false when it cannot be started.
    virtual bool start_native_io_thread(std::function<void()> body) = 0;

    enum class CapabilitySetup : std::uint8_t { Ready, NetworkRefused, StorageUnavailable };
    // Parses the session's allowed network origins, opens its storage folder (its own or the default)
    // and builds a new capability broker around them, not yet in use. Reports the first failure.
    virtual CapabilitySetup prepare_capabilities() = 0;

    // The policy of the broker that prepare_capabilities built.
    virtual DeclaredPermissions& prepared_policy() = 0;

    // Registers the identity as an askable session with the prepared policy; the prepared broker then
    // replaces the session's previous one.
    virtual void adopt_capabilities(const InstanceIdentity& identity) = 0;

    virtual void set_current_instance(std::optional<std::uint64_t> instance) = 0;
    virtual void set_ui_tree(std::optional<common::Json> tree) = 0;
};

// Runs the start sequence on the session's core. Gives the ids of the contract's actions in contract
// order, or the text the session shows: "Lecture indisponible", the verifier's own text, "Configuration
// réseau refusée", "Stockage local indisponible", or the text form of the core's error.
std::expected<std::vector<std::string>, std::string> start_tool_session(Core& core, ToolSession& session,
                                                                        const SessionStartRequest& request);

} // namespace nembra::core
