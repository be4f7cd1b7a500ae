// Trust anchors provisioned with the build: the built-in host trust documents, the root keys of
// revocation lists and of runtime release channels, and the prefix every desktop download must lie under.
// Their values are CMake cache settings (cmake/NembraTrustAnchors.cmake); a setting left empty gives an
// empty text, which no reader accepts, so an unprovisioned build refuses instead of trusting a default.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nembra::verify {

struct ReleaseDownloadPrefix {
    std::string host; // as the URL parser normalises it (lower-case)
    std::string path; // begins and ends with "/"
};

struct TrustAnchors {
    std::string production_trust;           // one HostTrust, JSON text
    std::string staging_trust;              // a JSON array of HostTrust
    std::string revocation_root_production; // RootKey JSON texts
    std::string revocation_root_staging;
    std::string runtime_root_production;
    std::string runtime_root_staging;
    ReleaseDownloadPrefix release_download;

    // The RootKey text of a channel by environment label; nothing for any other label.
    std::optional<std::string_view> revocation_root(std::string_view environment) const {
        return by_label(environment, revocation_root_production, revocation_root_staging);
    }
    std::optional<std::string_view> runtime_root(std::string_view environment) const {
        return by_label(environment, runtime_root_production, runtime_root_staging);
    }

private:
    static std::optional<std::string_view> by_label(std::string_view label, const std::string& production,
                                                    const std::string& staging) {
        if (label == "production") return std::string_view(production);
        if (label == "staging") return std::string_view(staging);
        return std::nullopt;
    }
};

// The values this program was built with.
const TrustAnchors& built_in_trust_anchors();

// Pretty RootKey text as the built-in roots are written: two-space indentation, final line feed.
std::string root_key_text(std::string_view id, std::string_view public_key_base64);

} // namespace nembra::verify
