// Revocation lists and release-channel envelopes signed at test time by keys from fixed seeds.
#pragma once

#include <string>
#include <vector>

#include "verify/revocation.hpp"
#include "verify/runtime_channels.hpp"
#include "verify/signing.hpp"

namespace nembra::testing {

// 64 hex digits is the length of a SHA-256 digest in text form. Two different values keep the
// desktop and web digests of a release apart.
inline const std::string kDigestA(64, 'a');
inline const std::string kDigestB(64, 'b');

// Call this again after changing a signed field. If the document breaks a rule and has no text, a
// placeholder is signed instead, so the document still carries a signature in the usual form.
inline void resign(verify::revocation::Document& d, const TestKey& root) {
    auto text = verify::revocation_text(d);
    d.signature = root.sign_b64(text ? *text : std::string("unsignable"));
}

inline verify::revocation::Document
revocation_list(const TestKey& root, std::uint64_t version = 5, std::vector<std::string> keys = {"k-old"},
                std::vector<verify::Artifact> artifacts = {}, std::uint64_t issued_at = 10'000,
                std::uint64_t valid_until = 20'000, std::string root_id = "rev-root") {
    // An empty argument means the default artifact, so a list without artifacts has to be made by
    // clearing the field afterwards and signing again.
    if (artifacts.empty()) artifacts = {verify::Artifact{"text-tool", "1.0.0", kDigestA}};
    verify::revocation::Document d{
        1, version, issued_at, valid_until, std::move(root_id), std::move(keys), std::move(artifacts), ""};
    resign(d, root);
    return d;
}

inline const verify::ReleaseDownloadPrefix kPrefix{"downloads.example", "/acme/desk/releases/download/"};

// The version argument reaches the desktop part and its download URL, while runtime_version stays
// 2.1.0. The URL has to agree with the host and path of kPrefix, for example
// /acme/desk/releases/download/v1.0.4/nembra.msi.
inline verify::runtime::Release release(bool with_desktop = true, std::string version = "1.0.4",
                                        bool code_signed = true) {
    verify::runtime::Release r;
    r.runtime_version = "2.1.0";
    r.abi_versions = {"1.0"};
    r.protocol_versions = {1};
    r.ui_schema_versions = {"1.0"};
    r.web = {"https://app.example", "https://app.example/version.json", kDigestB,
             "sha256-" + verify::encode_base64(verify::Bytes(32, 7))};
    if (with_desktop)
        r.desktop = verify::runtime::Desktop{version, "linux-x64",
                                             "https://downloads.example/acme/desk/releases/download/v" +
                                                 version + "/nembra.msi",
                                             kDigestA, code_signed};
    return r;
}

// The text is built against the given prefix, so a document with other download URLs needs its own
// prefix here.
inline void resign(verify::runtime::Document& d, const TestKey& signer,
                   const verify::ReleaseDownloadPrefix& prefix = kPrefix) {
    auto text = verify::runtime_channels_text(d, prefix);
    d.signature = signer.sign_b64(text ? *text : std::string("unsignable"));
}

// An envelope whose document is signed by `signer` ("sign-1"), listed in a key list signed by `root`.
inline verify::Envelope envelope(const TestKey& root, const TestKey& signer, std::uint64_t sequence = 7,
                                 std::uint64_t issued_at = 10'000, std::uint64_t expires = 1'000'000) {
    verify::Envelope e;
    e.document.schema_version = 1;
    e.document.sequence = sequence;
    e.document.issued_at = issued_at;
    e.document.expires = expires;
    e.document.channels.stable = release();
    e.document.channels.staging = release(true, "1.1.0", false);
    e.document.signing_key_id = "sign-1";
    // Signing comes after the channels and key id are set, as later changes would not be covered.
    // The key list is signed separately by the root.
    resign(e.document, signer);
    // The list expires far later than the document's default 1'000'000, so an expiry test meets
    // the document's limit first.
    e.keys = signed_keys(root, {trust_key(signer, "sign-1")}, 1, 0, 4'000'000'000'000ULL, "chan-root");
    return e;
}

} // namespace nembra::testing
