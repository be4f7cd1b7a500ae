// Permission names, scopes, resource keys, URL and address rules, storage keys and quota, labels,
// allowed origins.
#include <gtest/gtest.h>

#include "capabilities/names.hpp"

namespace nembra::capabilities {
namespace {

// Has the 64-character length of a file handle, so a refusal in the tests below is due to the
// permission and not to the handle's shape.
const std::string kHandle(64, 'a');

// The first field is the same in each request, as the cases differ in capability and payload
// alone.
CapabilityRequest req(std::string capability, Json payload) {
    return CapabilityRequest{"00000000-0000-4000-8000-000000000001", std::move(capability),
                             std::move(payload)};
}

IpAddress ip(std::string_view text) {
    auto url = common::parse_url(
        "https://" +
        (text.find(':') != std::string_view::npos ? "[" + std::string(text) + "]" : std::string(text)) + "/");
    EXPECT_TRUE(url) << text;
    return *literal_address(*url);
}

TEST(PermissionNames, ParseIsExact) {
    EXPECT_EQ(Permission::parse("file.read")->code, 1);
    EXPECT_EQ(Permission::parse("clipboard.write")->code, 6);
    // Matching is exact: upper case, surrounding spaces and half a name are refused rather than
    // normalised.
    for (auto bad : {"FILE.READ", " file.read", "file.read ", "", "file", "network"})
        EXPECT_FALSE(Permission::parse(bad)) << bad;
    // The dialogs and the clipboard write need a user activation; reading a picked file and
    // fetching do not.
    EXPECT_TRUE(Permission(Permission::FilePick).needs_activation());
    EXPECT_TRUE(Permission(Permission::FileSave).needs_activation());
    EXPECT_TRUE(Permission(Permission::ClipboardWrite).needs_activation());
    EXPECT_FALSE(Permission(Permission::FileRead).needs_activation());
    EXPECT_FALSE(Permission(Permission::NetworkFetch).needs_activation());
}

TEST(Scopes, FromPayload) {
    struct Case {
        std::string capability;
        Json payload;
        // Empty when the payload must yield a scope; the scope below is compared in that case
        // only.
        std::optional<NativeError> error;
        RequestScope scope;
    };
    // Capital letters are accepted in a handle and kept as they are in the scope, not turned to
    // lower case.
    std::string upper(64, 'A');
    // The error tells how the payload failed. A missing or non-string handle is InvalidHandle and
    // a non-string storage key InvalidInput, but a string of the wrong form is Denied for both.
    // Network payloads give NetworkDenied in each failing case. The dialog permissions ignore the
    // payload, so even the number 5 passes.
    std::vector<Case> cases = {
        {"file.pick", Json::object(), {}, RequestScope::file_dialog()},
        {"file.save", Json(5), {}, RequestScope::file_dialog()},
        {"file.read", {{"handle", 5}}, NativeError::InvalidHandle, {}},
        {"file.read", Json::object(), NativeError::InvalidHandle, {}},
        {"file.read", {{"handle", "short"}}, NativeError::Denied, {}},
        {"file.read", {{"handle", upper}}, {}, RequestScope::handle(upper)},
        {"storage.read", {{"key", "a/b"}}, {}, RequestScope::storage_key("a/b")},
        {"storage.write", {{"key", 1}}, NativeError::InvalidInput, {}},
        {"storage.write", Json::array(), NativeError::InvalidInput, {}},
        {"storage.write", {{"key", "a//b"}}, NativeError::Denied, {}},
        {"network.fetch",
         {{"url", "https://example.com"}},
         {},
         RequestScope::network_url("https://example.com/")},
        {"network.fetch", {{"url", "http://example.com"}}, NativeError::NetworkDenied, {}},
        {"network.fetch", {{"url", 3}}, NativeError::NetworkDenied, {}},
        {"network.fetch", Json::object(), NativeError::NetworkDenied, {}},
        {"clipboard.write", Json::object(), {}, RequestScope::clipboard()},
        {"clipboard.read", Json::object(), NativeError::Denied, {}},
    };
    for (const auto& c : cases) {
        auto scope = scope_from_payload(req(c.capability, c.payload));
        if (c.error) {
            // Stops the test here if a scope came back, since error() may be asked of a failed
            // result only.
            ASSERT_FALSE(scope) << c.capability << c.payload.dump();
            EXPECT_EQ(scope.error(), *c.error) << c.capability << c.payload.dump();
        } else {
            ASSERT_TRUE(scope) << c.capability << c.payload.dump();
            EXPECT_EQ(*scope, c.scope);
        }
    }
}

TEST(Scopes, ResourceKeys) {
    using P = Permission;
    // Reading and saving through one handle share a key. Picking has no handle yet, so it accepts
    // the dialog scope and refuses this one.
    EXPECT_EQ(*resource_key(RequestScope::handle(kHandle), P::FileRead), "file:" + kHandle);
    EXPECT_EQ(*resource_key(RequestScope::handle(kHandle), P::FileSave), "file:" + kHandle);
    EXPECT_EQ(resource_key(RequestScope::handle(kHandle), P::FilePick).error(), NativeError::Denied);
    EXPECT_EQ(*resource_key(RequestScope::file_dialog(), P::FileSave), "file-dialog");
    EXPECT_EQ(*resource_key(RequestScope::storage_key("x"), P::StorageWrite), "storage:x");
    // The key is the origin: the host is lower-cased, and the default port 80, the path and the
    // query are dropped, so requests to one origin share a key. A port that is not the default,
    // like 8443 below, stays in it.
    EXPECT_EQ(*resource_key(RequestScope::network_url("http://Example.com:80/a?b"), P::NetworkFetch),
              "http://example.com");
    EXPECT_EQ(*resource_key(RequestScope::network_url("https://example.com:8443/"), P::NetworkFetch),
              "https://example.com:8443");
    EXPECT_EQ(resource_key(RequestScope::network_url("ftp://x/"), P::NetworkFetch).error(),
              NativeError::NetworkDenied);
    EXPECT_EQ(*resource_key(RequestScope::clipboard(), P::ClipboardWrite), "clipboard");
    // A scope must suit its permission; the clipboard scope gives no key for a file read.
    EXPECT_EQ(resource_key(RequestScope::clipboard(), P::FileRead).error(), NativeError::Denied);
}

TEST(Scopes, StorageKeys) {
    // 256 characters is the longest key accepted; 257 appears among the bad ones.
    for (std::string good :
         {std::string("a"), std::string("a/b"), std::string("A-b_c.d"), std::string(256, 'k')})
        EXPECT_TRUE(is_storage_key(good)) << good;
    // Slashes split a key into segments. An empty segment is refused, which covers leading,
    // trailing and doubled slashes, and so are "." and ".." as segments, a space and a non-ASCII
    // letter.
    for (std::string bad :
         std::vector<std::string>{"", "a//b", "/a", "a/", "./a", "a/..", "a b", std::string(257, 'k'), "é"})
        EXPECT_FALSE(is_storage_key(bad)) << bad;
}

TEST(Scopes, Quota) {
    StoredValues values;
    EXPECT_TRUE(check_storage_quota(values));
    // Under a one-byte key, a value one byte short of the quota passes and one more byte is
    // refused, so a single value can't take up the whole quota.
    values[{1, "k"}] = std::string(kStorageQuotaBytes - 1, 'v');
    EXPECT_TRUE(check_storage_quota(values));
    values[{1, "k"}] += "v";
    EXPECT_EQ(check_storage_quota(values).error(), StorageError::TooLarge);
    // Malformed entries are reported as Invalid, not TooLarge: the number in the map key must not
    // be 0, and the text must be a valid storage key.
    StoredValues zero{{{0, "k"}, "1"}};
    EXPECT_EQ(check_storage_quota(zero).error(), StorageError::Invalid);
    StoredValues bad{{{1, "a//b"}, "1"}};
    EXPECT_EQ(check_storage_quota(bad).error(), StorageError::Invalid);
}

TEST(FetchUrls, Checks) {
    EXPECT_TRUE(check_fetch_url("https://example.com/a?q=1"));
    // network_origin accepts plain http, while check_fetch_url refuses the same URL in the list
    // below.
    EXPECT_TRUE(network_origin("http://example.com/"));
    // Plain http, a user name, a password, a fragment, a private or loopback address, text that is
    // no URL and another scheme share one error, so a caller can't tell these causes apart.
    for (auto bad :
         {"http://example.com/", "https://u@example.com/", "https://u:p@example.com/",
          "https://example.com/#f", "https://10.0.0.1/", "https://[::1]/", "notaurl", "file:///etc"})
        EXPECT_EQ(check_fetch_url(bad).error(), NativeError::NetworkDenied) << bad;
    EXPECT_TRUE(check_fetch_url("https://8.8.8.8/"));
}

TEST(FetchUrls, PublicAddresses) {
    for (auto pub : {"100.63.255.255", "100.128.0.0", "198.17.255.255", "198.20.0.0", "223.255.255.255",
                     "::ffff:8.8.8.8", "2001:200::1", "3fff::1", "8.8.8.8", "93.184.216.34"})
        EXPECT_TRUE(is_public_ip(ip(pub))) << pub;
    for (auto priv : {"100.64.0.0",
                      "100.127.255.255",
                      "198.18.0.1",
                      "192.0.0.9",
                      "192.0.0.10",
                      "224.0.0.1",
                      "255.255.255.255",
                      "::ffff:10.0.0.1",
                      "2001:db8::1",
                      "2001:1ff::1",
                      "2002::1",
                      "fd00::1",
                      "::1",
                      "::",
                      "fe80::1",
                      "ff02::1",
                      "64:ff9b::808:808",
                      "::8.8.8.8",
                      "127.0.0.1",
                      "10.1.2.3",
                      "172.16.0.1",
                      "172.31.255.255",
                      "169.254.1.1",
                      "192.168.1.1",
                      "192.0.2.1",
                      "198.51.100.1",
                      "203.0.113.9",
                      "0.1.2.3"})
        EXPECT_FALSE(is_public_ip(ip(priv))) << priv;
    EXPECT_TRUE(is_public_ip(ip("172.32.0.1")));
}

TEST(Labels, ScopeLabels) {
    // The label comes from the raw payload. A value of the wrong type gives an empty label instead
    // of an error.
    EXPECT_EQ(permission_scope_label(Permission::NetworkFetch, {{"url", 3}}), "");
    EXPECT_EQ(permission_scope_label(Permission::NetworkFetch, {{"url", "https://x/"}}), "https://x/");
    EXPECT_EQ(permission_scope_label(Permission::StorageRead, {{"key", "k"}}), "k");
    // Clipboard and dialog labels are fixed texts, so a null payload is enough.
    EXPECT_EQ(permission_scope_label(Permission::ClipboardWrite, Json()), "Presse-papiers");
    EXPECT_EQ(permission_scope_label(Permission::FilePick, Json()), "Boîte de sélection de fichier");
}

TEST(Origins, ParseNetworkOrigins) {
    // Duplicates merge: three entries leave two origins.
    auto set = parse_network_origins({"https://a.example", "https://a.example", "https://b.example:8443"});
    ASSERT_TRUE(set);
    EXPECT_EQ((*set)->origins.size(), 2u);
    // One bad entry refuses the whole list, even next to a good one. Origins must already be in
    // their exact form: a trailing slash, a capital or the explicit default port 443 is refused,
    // not corrected.
    for (auto bad : {"https://a.example/", "https://A.example", "https://a.example:443", "http://a.example",
                     "https://10.0.0.1"})
        EXPECT_FALSE(parse_network_origins({"https://ok.example", bad})) << bad;
    // An empty list is valid and allows no origin.
    EXPECT_TRUE((*parse_network_origins({}))->origins.empty());
    AllowedOrigins run;
    EXPECT_TRUE(allow_network_origin(run, "https://a.example"));
    // A refused origin leaves the set as it was, hence the size of 1 below.
    EXPECT_FALSE(allow_network_origin(run, "https://a.example/"));
    EXPECT_EQ(run.origins.size(), 1u);
}

TEST(Steps, StepRequestScope) {
    EXPECT_EQ(*step_request_scope(Permission::NetworkFetch, "https://x.example/p"),
              RequestScope::network_url("https://x.example/p"));
    // The dialog scope does not depend on the text passed with it.
    EXPECT_EQ(*step_request_scope(Permission::FilePick, "ignored"), RequestScope::file_dialog());
    EXPECT_FALSE(step_request_scope(Permission::StorageRead, ""));
    EXPECT_FALSE(step_request_scope(Permission::FileRead, "abc"));
}

TEST(Errors, CapabilityError) {
    // The code also serves as the message, and the error is not retryable unless changed
    // afterwards.
    auto e = capability_error("QUOTA");
    EXPECT_EQ(e.code, "QUOTA");
    EXPECT_EQ(e.message, "QUOTA");
    EXPECT_FALSE(e.retryable);
    // Wire codes are coarser than NativeError: a missing consent is reported as PERMISSION, and
    // too many redirects look like any refused network request.
    EXPECT_EQ(wire_code(NativeError::ConsentNeeded), "PERMISSION");
    EXPECT_EQ(wire_code(NativeError::RedirectLimit), "NETWORK_DENIED");
    // A number cast to the enum without a code of its own still maps to a valid wire code.
    EXPECT_EQ(wire_code(static_cast<NativeError>(200)), "UNAVAILABLE");
}

} // namespace
} // namespace nembra::capabilities
