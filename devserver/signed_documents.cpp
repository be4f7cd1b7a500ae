/*
 * Builds and signs the trust documents that clients of the development server fetch or pin. The
 * host trust is fixed, while the revocation list and the runtime envelope are made on demand and
 * cached by their publishers. A cached copy is served for up to an hour; adding an entry or
 * setting the desktop version drops it, so the next call to current() signs a new one with a
 * higher number. Each publisher guards its state with its own mutex.
 */
#include "devserver/signed_documents.hpp"

#include <algorithm>

#include "devserver/dev_keys.hpp"
#include "verify/anchors.hpp"
#include "verify/keys.hpp"
#include "verify/primitives.hpp"
#include "verify/revocation.hpp"
#include "verify/runtime_channels.hpp"

namespace nembra::devserver {
namespace {

constexpr std::uint64_t kKeysIssuedAt = 1'735'689'600'000ULL; // 2025-01-01
constexpr std::uint64_t kKeysExpire = 4'102'444'800'000ULL;   // 2100-01-01
constexpr std::uint64_t kHourMs = 3'600'000ULL;
// Much longer than the one-hour reissue period: a list served just before it is replaced still has
// 23 hours of validity left.
constexpr std::uint64_t kRevocationWindowMs = 86'400'000ULL;
constexpr std::uint64_t kRuntimeWindowMs = 7 * 86'400'000ULL;

verify::SignedKeys signed_key_list(const DevKey& root, const DevKey& key) {
    verify::SignedKeys keys{
        1,
        1,
        kKeysIssuedAt,
        kKeysExpire,
        root.id(),
        {verify::TrustKey{key.id(), key.public_key_base64(), kKeysIssuedAt, kKeysExpire, false}},
        ""};
    keys.signature = root.sign_base64(verify::signed_keys_text(keys).value_or(""));
    return keys;
}

} // namespace

verify::HostTrust development_host_trust() {
    const DevKeys& k = dev_keys();
    return verify::HostTrust{k.trust_root.root_key(), signed_key_list(k.trust_root, k.release), 1};
}

std::string revocation_root_file_text() {
    const DevKey& root = dev_keys().revocation_root;
    return verify::root_key_text(root.id(), root.public_key_base64());
}

void RevocationPublisher::revoke_key(std::string key_id) {
    std::lock_guard lock(mutex_);
    if (std::find(keys_.begin(), keys_.end(), key_id) != keys_.end()) return;
    keys_.push_back(std::move(key_id));
    // Dropping the cached list makes the next current() sign one that holds this key. A key
    // already listed returns earlier and leaves the cache and the version alone.
    document_.reset();
}

void RevocationPublisher::revoke_artifact(verify::Artifact artifact) {
    std::lock_guard lock(mutex_);
    if (std::find(artifacts_.begin(), artifacts_.end(), artifact) != artifacts_.end()) return;
    artifacts_.push_back(std::move(artifact));
    document_.reset();
}

verify::revocation::Document RevocationPublisher::current(std::uint64_t now) {
    std::lock_guard lock(mutex_);
    // A clock that has stepped back behind issued_at also leads to a new list, since the cached
    // one would be dated in the future.
    if (document_ && now >= document_->issued_at && now < document_->issued_at + kHourMs) return *document_;
    const std::uint64_t previous = document_ ? document_->version : 0;
    // The version follows the clock but still rises when two lists are made in the same
    // millisecond. With now at 5000 the first list gets 5000; after a key is revoked at once, the
    // next gets 5001.
    last_version_ = std::max({last_version_ + 1, previous + 1, now});
    const DevKey& root = dev_keys().revocation_root;
    verify::revocation::Document d{1,         last_version_, now,        now + kRevocationWindowMs,
                                   root.id(), keys_,         artifacts_, ""};
    d.signature = root.sign_base64(verify::revocation_text(d).value_or(""));
    document_ = d;
    return d;
}

void RuntimePublisher::set_desktop_version(std::optional<std::string> version) {
    std::lock_guard lock(mutex_);
    desktop_version_ = std::move(version);
    envelope_.reset();
}

verify::Envelope RuntimePublisher::current(std::uint64_t now) {
    std::lock_guard lock(mutex_);
    if (envelope_ && now >= envelope_->document.issued_at && now < envelope_->document.issued_at + kHourMs)
        return *envelope_;
    last_sequence_ = std::max(last_sequence_ + 1, now);
    const DevKeys& k = dev_keys();
    const std::string origin = "https://staging.nembra.app";
    const std::string bundle = "nembra-web-bundle-1.0.3";
    const std::string bundle_sha = verify::sha256_hex(bundle);
    // The hash is needed in two forms: as hex, and as base64 of the raw bytes for the "sha256-"
    // integrity text. Each pair of hex digits becomes one byte, so "1f" gives 31 and 64 digits
    // give 32 bytes.
    verify::Bytes digest;
    for (std::size_t i = 0; i < 64; i += 2)
        digest.push_back(static_cast<std::uint8_t>(std::stoi(bundle_sha.substr(i, 2), nullptr, 16)));
    verify::Release release{
        "1.0.3",
        {"1.0"},
        {1},
        {"1.0"},
        verify::Web{origin, origin + "/version.json", bundle_sha, "sha256-" + verify::encode_base64(digest)},
        std::nullopt};
    if (desktop_version_) {
        const auto& prefix = verify::built_in_trust_anchors().release_download;
        const std::string url = "https://" + prefix.host + prefix.path + "v" + *desktop_version_ +
                                "/nembra-desktop-" + *desktop_version_ + "-" +
                                std::string(verify::runtime::kDesktopPlatform) + ".tar.gz";
        release.desktop =
            verify::Desktop{*desktop_version_, std::string(verify::runtime::kDesktopPlatform), url,
                            verify::sha256_hex("nembra-desktop-" + *desktop_version_), true};
    }
    verify::runtime::Document document{1,
                                       last_sequence_,
                                       now,
                                       now + kRuntimeWindowMs,
                                       verify::Channels{release, release},
                                       k.runtime_signer.id(),
                                       ""};
    document.signature = k.runtime_signer.sign_base64(verify::runtime_channels_text(document).value_or(""));
    // The document must be signed before this move takes its contents. The key list, signed by the
    // runtime root, vouches for the key that signed the channels.
    envelope_ = verify::Envelope{std::move(document), signed_key_list(k.runtime_root, k.runtime_signer)};
    return *envelope_;
}

} // namespace nembra::devserver
