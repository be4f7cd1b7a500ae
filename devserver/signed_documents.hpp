// The signed documents of the development channel: the host trust that vouches for the release key, the
// revocation list and the runtime release channels, all signed with the seeded development keys.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "verify/records.hpp"
#include "verify/revocation_records.hpp"
#include "verify/runtime_records.hpp"

namespace nembra::devserver {

// A fixed document (same bytes on every run) so that an app that pinned it keeps accepting it.
verify::HostTrust development_host_trust();

// The RootKey file the app reads beside its trust file ("revocation-root.json").
std::string revocation_root_file_text();

// The revocation list currently published. A list is re-issued (with a higher version) once it is an
// hour old or whenever an entry is added, so each answer is current and a successor of the previous one.
class RevocationPublisher {
public:
    void revoke_key(std::string key_id);
    void revoke_artifact(verify::Artifact artifact);
    verify::revocation::Document current(std::uint64_t now);

private:
    std::mutex mutex_;
    std::vector<std::string> keys_;
    std::vector<verify::Artifact> artifacts_;
    std::optional<verify::revocation::Document> document_;
    std::uint64_t last_version_ = 0;
};

// The runtime release-channel envelope: both channels carry runtime 1.0.3 and, when a desktop version is
// set, a desktop build of that version under the build's release download prefix.
class RuntimePublisher {
public:
    explicit RuntimePublisher(std::optional<std::string> desktop_version)
        : desktop_version_(std::move(desktop_version)) {}
    void set_desktop_version(std::optional<std::string> version);
    verify::Envelope current(std::uint64_t now);

private:
    std::mutex mutex_;
    std::optional<std::string> desktop_version_;
    std::optional<verify::Envelope> envelope_;
    std::uint64_t last_sequence_ = 0;
};

} // namespace nembra::devserver
