/*
 * Builds a two-level certificate chain with OpenSSL: a self-signed CA signs one server
 * certificate, and the result is written as three PEM files in a new temporary folder. The
 * constructor runs these steps in order and returns at the first failure, which leaves ok_ false
 * for ok() to report. The OpenSSL keys and certificates live only as long as the constructor, so
 * later users work from the files, which the destructor removes with their folder.
 */
#include "support/tls_fixture.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace nembra::testing {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Key new_key() {
    return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
}

// The context supplies the certificates that computed values such as "hash" are taken from.
// X509_add_ext stores a copy, so the local extension is freed on success and failure alike.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A null issuer makes the certificate self-signed, and issuer_key must then be the private half of
// key. Returns an empty Cert when an extension or the signature fails.
Cert make_cert(EVP_PKEY* key, const char* cn, long serial, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
    Cert cert(X509_new(), &X509_free);
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                               0);
    // The subject must be filled in by now, because a self-signed certificate copies it as its
    // issuer name.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    bool ok = true;
    if (ca) {
        ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        ok = ok && add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        ok = ok && add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        ok = ok && add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        ok = ok && add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        ok = ok && add_ext(cert.get(), signer, NID_subject_alt_name,
                           "DNS:staging-api.nembra.app,DNS:api.nembra.app,DNS:localhost,IP:127.0.0.1");
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    if (!ok || X509_sign(cert.get(), issuer_key, EVP_sha256()) == 0) return Cert(nullptr, &X509_free);
    return cert;
}

// Writes the certificate if there is one, otherwise the unencrypted private key.
bool write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "we");
    if (f == nullptr) return false;
    const bool ok = cert != nullptr
                        ? PEM_write_X509(f, cert) == 1
                        : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose runs first so that a failed write still closes the file, and its result counts
    // because buffered data may only fail here.
    return std::fclose(f) == 0 && ok;
}

} // namespace

TlsFixture::TlsFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nembra-tls-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the real path. On failure folder_
    // stays empty and the destructor removes nothing.
    if (mkdtemp(pattern.data()) == nullptr) return;
    folder_ = pattern;
    Key ca_key = new_key();
    Key leaf_key = new_key();
    if (!ca_key || !leaf_key) return;
    Cert ca = make_cert(ca_key.get(), "Nembra test CA", 1, nullptr, ca_key.get(), true);
    if (!ca) return;
    Cert leaf = make_cert(leaf_key.get(), "staging-api.nembra.app", 2, ca.get(), ca_key.get(), false);
    if (!leaf) return;
    ok_ = write_pem(ca_file(), ca.get(), nullptr) && write_pem(cert_file(), leaf.get(), nullptr) &&
          write_pem(key_file(), nullptr, leaf_key.get());
}

TlsFixture::~TlsFixture() {
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

const TlsFixture& TlsFixture::shared() {
    static TlsFixture fixture;
    return fixture;
}

} // namespace nembra::testing
