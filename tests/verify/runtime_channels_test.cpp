/*
 * Covers the signed text of a runtime channels document and the verification of the envelope that
 * carries it. canonical_json turns a value into one fixed byte sequence, and runtime_channels_text
 * checks the document rules and puts a header line before that sequence. verify_runtime_envelope
 * builds on both: the document rules come first, then the stored minimum sequence, then the key
 * list signed by the root, then the signing key and its signature over the text. The tests pin
 * this order by breaking two things at once and expecting the earlier error.
 */
#include "verify/runtime_channels.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "verify/documents.hpp"

namespace nembra::verify {
namespace {

using testing::kPrefix;
using testing::TestKey;

// kRoot signs the key list, kSigner signs the document and is listed under the id "sign-1", and
// kStranger is the signer that must be refused. The id "chan-root" has to match the one in the key
// lists made below.
const TestKey kRoot(50), kSigner(51), kStranger(52);
const RootKey kChannelRoot{"chan-root", kRoot.public_b64()};

TEST(PlainVersion, ThreeNumericPartsWithoutLeadingZeros) {
    // A part may be zero, and it may be as large as 2^64-1, which is 18446744073709551615.
    for (std::string_view ok : {"1.0.3", "0.0.0", "10.20.30", "18446744073709551615.0.0"})
        EXPECT_TRUE(is_plain_version(ok)) << ok;
    // One more than 2^64-1 must be refused, not wrapped round to 0. Signs, spaces, suffixes and
    // empty parts are refused too, so a version has one spelling only.
    for (std::string_view bad : {"1.0", "1.02.3", "1.0.3-beta", "+1.0.3", "1..3", "v1.0.3", "1.0.3.4", "",
                                 "1.0.", ".1.0", "18446744073709551616.0.0", "1.0.3 ", "1.0.a"})
        EXPECT_FALSE(is_plain_version(bad)) << bad;
}

TEST(CanonicalJson, SortsEscapesAndRefusesNonIntegers) {
    // The literal is split because a raw string would keep \x7f as four characters, while the test
    // needs the single byte 0x7F.
    auto value = common::parse_strict(R"({"b":1,"a":[true,null,"x\u0001\u001f/)"
                                      "\x7f"
                                      R"(é\"\\\n"],"ab":{}})")
                     .value();
    EXPECT_EQ(canonical_json(value).value(),
              "{\"a\":[true,null,\"x\\u0001\\u001f/\x7f\xC3\xA9\\\"\\\\\\n\"],\"ab\":{},\"b\":1}");
    EXPECT_EQ(canonical_json(common::Json::array()).value(), "[]");
    // This is 2^53-1, the largest integer allowed; the list of bad values below holds 2^53.
    EXPECT_EQ(canonical_json(common::Json(9'007'199'254'740'991ULL)).value(), "9007199254740991");
    // The value is passed as a signed int, so being non-negative is what counts and not the type
    // it came from.
    EXPECT_EQ(canonical_json(common::Json(5)).value(), "5");
    // 1.0 is refused although it is a whole number, because it is held as floating point. The 0.5
    // inside an array shows that nested values are checked as well, and the byte 0xFF is not valid
    // UTF-8.
    for (const common::Json& bad :
         {common::Json(1.0), common::Json(-1), common::Json(9'007'199'254'740'992ULL),
          common::Json::array({1, 0.5}), common::Json(std::string("\xff"))})
        EXPECT_EQ(canonical_json(bad).error(), VerifyError::Malformed) << bad.dump();

    // Nesting is bounded, not recursed into without limit.
    common::Json deep = common::Json::array();
    // Gives 5001 levels, far beyond the limit of 128 that the next test pins.
    for (int i = 0; i < 5000; ++i)
        deep = common::Json::array({std::move(deep)});
    EXPECT_EQ(canonical_json(deep).error(), VerifyError::Malformed);
}

TEST(CanonicalJson, KeyOrderEmptyContainersAndLimits) {
    // Names in unsigned byte order, a prefix first; U+2028 and other non-ASCII stay raw.
    const auto value = common::parse_strict(
        R"({"\u00e9":{"":[{}]},"a\u0000":[[]],"a":["\u2028"],"":{},"z":[0,null,false]})");
    EXPECT_EQ(
        canonical_json(value.value()).value(),
        "{\"\":{},\"a\":[\"\xE2\x80\xA8\"],\"a\\u0000\":[[]],\"z\":[0,null,false],\"\xC3\xA9\":{\"\":[{}]}}");

    // The innermost object counts as one level, so the loop adds depth - 1 arrays: nested(3) is
    // [[{}]].
    auto nested = [](std::size_t depth) {
        common::Json v = common::Json::object();
        for (std::size_t i = 1; i < depth; ++i)
            v = common::Json::array({std::move(v)});
        return v;
    };
    EXPECT_EQ(canonical_json(nested(128)).value(), std::string(127, '[') + "{}" + std::string(127, ']'));
    EXPECT_EQ(canonical_json(nested(129)).error(), VerifyError::Malformed);
    common::Json bad_key = common::Json::object();
    // Member names need the same UTF-8 check as string values, since they are written into the
    // signed text too.
    bad_key[std::string("\xff")] = 1;
    EXPECT_EQ(canonical_json(bad_key).error(), VerifyError::Malformed);
}

TEST(RuntimeChannelsText, PrefixAndCanonicalBody) {
    runtime::Document d = testing::envelope(kRoot, kSigner).document;
    // With both channels empty the whole signed text is short enough to compare in full.
    d.channels = {};
    auto text = runtime_channels_text(d, kPrefix);
    ASSERT_TRUE(text);
    // Members are sorted by name and not in struct order, absent channels appear as null, and the
    // text ends with a newline.
    EXPECT_EQ(*text, "nembra-runtime-channels-v1\n"
                     R"({"channels":{"stable":null,"staging":null},"expires":1000000,"issued_at":10000,)"
                     R"("schema_version":1,"sequence":7,"signing_key_id":"sign-1"})"
                     "\n");

    // The signature is not signed; every other member is, null against a release included.
    runtime::Document resigned = d;
    resigned.signature = "anything";
    EXPECT_EQ(runtime_channels_text(resigned, kPrefix).value(), *text);
    runtime::Document with_release = d;
    with_release.channels.staging = testing::release(false);
    EXPECT_NE(runtime_channels_text(with_release, kPrefix).value(), *text);
    // An absent desktop is written as null, so the signature also covers the fact that there is
    // none.
    EXPECT_NE(runtime_channels_text(with_release, kPrefix).value().find(R"("desktop":null)"),
              std::string::npos);
}

TEST(RuntimeChannelsText, DocumentAndReleaseRules) {
    using Change = std::function<void(runtime::Document&)>;
    // Both helpers dereference optionals, so they need a document whose stable channel, and for
    // the second also its desktop, is present. The base document below provides both.
    auto stable = [](runtime::Document& d) -> runtime::Release& { return *d.channels.stable; };
    auto desktop = [](runtime::Document& d) -> runtime::Desktop& { return *d.channels.stable->desktop; };
    // For script_integrity the two errors split the work: a wrong algorithm prefix is M, while
    // base64 that is unpadded or decodes to 31 bytes is B.
    const VerifyError M = VerifyError::Malformed, B = VerifyError::BadSignature;
    // The third member is the expected error, and nullopt means the document is accepted. The
    // longest window is 30 days, 30 * 86'400'000 = 2'592'000'000 ms, and one millisecond more is
    // refused.
    const std::vector<std::tuple<std::string, Change, std::optional<VerifyError>>> cases = {
        {"schema 2", [](auto& d) { d.schema_version = 2; }, M},
        {"sequence 0", [](auto& d) { d.sequence = 0; }, M},
        {"sequence 2^53-1", [](auto& d) { d.sequence = kMaxSignedInteger; }, std::nullopt},
        {"sequence 2^53", [](auto& d) { d.sequence = kMaxSignedInteger + 1; }, M},
        {"expires 2^53",
         [](auto& d) { d.issued_at = kMaxSignedInteger - 10, d.expires = kMaxSignedInteger + 1; }, M},
        {"30 days", [](auto& d) { d.expires = d.issued_at + 2'592'000'000; }, std::nullopt},
        {"30 days + 1", [](auto& d) { d.expires = d.issued_at + 2'592'000'001; }, M},
        {"issued == expires", [](auto& d) { d.expires = d.issued_at; }, M},
        {"key id dot", [](auto& d) { d.signing_key_id = "sign.1"; }, M},
        {"no channels", [](auto& d) { d.channels = {}; }, std::nullopt},
        {"origin slash", [&](auto& d) { stable(d).web.origin += "/"; }, M},
        {"origin upper case",
         [&](auto& d) {
             // version_url is changed along with the origin here and in the cases below. Otherwise
             // the mismatch between the two would cause the refusal and the origin rule would go
             // untested.
             stable(d).web.origin = "https://App.example",
             stable(d).web.version_url = "https://App.example/version.json";
         },
         M},
        {"origin port 443",
         [&](auto& d) {
             // 443 is the default port for https, so writing it out would give one origin two
             // spellings. Port 8443 below is not the default and is accepted.
             stable(d).web.origin = "https://app.example:443",
             stable(d).web.version_url = "https://app.example:443/version.json";
         },
         M},
        {"origin path",
         [&](auto& d) {
             stable(d).web.origin = "https://app.example/app",
             stable(d).web.version_url = "https://app.example/app/version.json";
         },
         M},
        {"origin http",
         [&](auto& d) {
             stable(d).web.origin = "http://app.example",
             stable(d).web.version_url = "http://app.example/version.json";
         },
         M},
        {"origin not a URL", [&](auto& d) { stable(d).web.origin = "app.example"; }, M},
        {"origin port 8443",
         [&](auto& d) {
             stable(d).web.origin = "https://app.example:8443",
             stable(d).web.version_url = "https://app.example:8443/version.json";
         },
         std::nullopt},
        {"port 8443, version_url without",
         [&](auto& d) { stable(d).web.origin = "https://app.example:8443"; }, M},
        {"runtime 1.02.3", [&](auto& d) { stable(d).runtime_version = "1.02.3"; }, M},
        {"runtime 1.0", [&](auto& d) { stable(d).runtime_version = "1.0"; }, M},
        {"runtime 0.0.0", [&](auto& d) { stable(d).runtime_version = "0.0.0"; }, std::nullopt},
        {"two abi versions",
         [&](auto& d) {
             stable(d).abi_versions = {"1.0", "1.0"};
         },
         M},
        {"protocol 2", [&](auto& d) { stable(d).protocol_versions = {2}; }, M},
        {"ui schema empty", [&](auto& d) { stable(d).ui_schema_versions = {}; }, M},
        {"bundle upper hex", [&](auto& d) { stable(d).web.bundle_sha256 = std::string(64, 'A'); }, M},
        {"integrity sha384",
         [&](auto& d) { stable(d).web.script_integrity = "sha384-" + encode_base64(Bytes(32, 7)); }, M},
        {"integrity unpadded", [&](auto& d) { stable(d).web.script_integrity.pop_back(); }, B},
        {"integrity 31 bytes",
         [&](auto& d) { stable(d).web.script_integrity = "sha256-" + encode_base64(Bytes(31, 7)); }, B},
        {"origin before integrity",
         [&](auto& d) {
             // Two faults at once: M instead of B shows that the origin is checked before the
             // integrity value.
             stable(d).web.origin += "/";
             stable(d).web.script_integrity.pop_back();
         },
         M},
        {"digest before integrity",
         [&](auto& d) {
             stable(d).web.bundle_sha256.pop_back();
             stable(d).web.script_integrity.pop_back();
         },
         M},
        {"integrity then desktop",
         [&](auto& d) {
             // Here the integrity error wins, so the desktop part is checked after the web part.
             stable(d).web.script_integrity.pop_back();
             desktop(d).platform = "linux";
         },
         B},
        {"stable integrity before staging origin",
         [&](auto& d) {
             // The stable channel is checked to its end before staging is looked at.
             stable(d).web.script_integrity.pop_back();
             d.channels.staging->web.origin += "/";
         },
         B},
        {"stable unsigned build", [&](auto& d) { desktop(d).code_signed = false; }, M},
        {"staging unsigned build", [](auto& d) { d.channels.staging->desktop->code_signed = false; },
         std::nullopt},
        {"stable without desktop", [&](auto& d) { stable(d).desktop.reset(); }, std::nullopt},
        {"desktop platform", [&](auto& d) { desktop(d).platform = "windows-arm64"; }, M},
        {"windows installer", [&](auto& d) { desktop(d).platform = "windows-x64"; }, M},
        {"desktop version", [&](auto& d) { desktop(d).version = "1.0.3-beta"; }, M},
        {"desktop digest", [&](auto& d) { desktop(d).sha256 = std::string(63, 'a'); }, M},
        {"desktop url with port",
         [&](auto& d) {
             // The download prefix fixes the host name and path, and another port on that host is
             // accepted.
             desktop(d).url = "https://downloads.example:8443/acme/desk/releases/download/v1/x.msi";
         },
         std::nullopt},
        {"desktop url query", [&](auto& d) { desktop(d).url += "?x=1"; }, M},
        {"desktop url empty query", [&](auto& d) { desktop(d).url += "?"; }, M},
        {"desktop url empty fragment", [&](auto& d) { desktop(d).url += "#"; }, M},
        {"desktop url user",
         [&](auto& d) {
             desktop(d).url = "https://u@downloads.example/acme/desk/releases/download/v1/x.msi";
         },
         M},
        {"desktop url other host",
         [&](auto& d) { desktop(d).url = "https://evil.example/acme/desk/releases/download/v1/x.msi"; }, M},
        {"desktop url prefix without slash",
         [&](auto& d) { desktop(d).url = "https://downloads.example/acme/desk/releases/download"; }, M},
        {"desktop url dot segments out",
         [&](auto& d) {
             // As plain text this starts with the right prefix. Resolved, the two ".." remove
             // download and releases, which gives /acme/desk/evil/x.msi, outside the prefix.
             desktop(d).url = "https://downloads.example/acme/desk/releases/download/../../evil/x.msi";
         },
         M},
        {"desktop url encoded dot segments",
         [&](auto& d) {
             // URL parsers read %2e and %2E as a dot, so these segments climb just as ".." does.
             desktop(d).url =
                 "https://downloads.example/acme/desk/releases/download/%2e%2E/%2e%2e/evil/x.msi";
         },
         M},
        {"desktop url backslashes",
         [&](auto& d) {
             desktop(d).url = "https://downloads.example/acme/desk/releases/download/..\\..\\evil/x.msi";
         },
         M},
        {"desktop url http",
         [&](auto& d) { desktop(d).url = "http://downloads.example/acme/desk/releases/download/v1/x.msi"; },
         M},
    };
    const runtime::Document base = testing::envelope(kRoot, kSigner).document;
    // Every row relies on the base being valid. If it were not, rows expecting M could pass
    // without testing their change.
    ASSERT_TRUE(runtime_channels_text(base, kPrefix));
    for (const auto& [name, change, error] : cases) {
        runtime::Document d = base;
        change(d);
        auto text = runtime_channels_text(d, kPrefix);
        if (!error) {
            EXPECT_TRUE(text) << name << " " << (text ? "" : verify_error_name(text.error()));
        } else {
            // Stops the test here, because error() may only be read when there is no text.
            ASSERT_FALSE(text) << name;
            EXPECT_EQ(text.error(), *error) << name;
        }
    }
}

TEST(VerifyRuntimeEnvelope, AcceptsAFreshEnvelopeInsideBothWindows) {
    const Envelope e = testing::envelope(kRoot, kSigner);
    // The numbers are the minimum sequence and the current time. The document has sequence 7, is
    // issued at 10'000 and expires at 1'000'000, and the moment of issue already counts as inside.
    EXPECT_TRUE(verify_runtime_envelope(e, kChannelRoot, 1, 10'000, kPrefix));
    // A minimum equal to the sequence is accepted, so the stored envelope can be verified again.
    // 999'999 is the last valid millisecond.
    EXPECT_TRUE(verify_runtime_envelope(e, kChannelRoot, 7, 999'999, kPrefix));
    // The expiry time itself is already outside the window.
    EXPECT_EQ(verify_runtime_envelope(e, kChannelRoot, 1, 1'000'000, kPrefix).error(),
              VerifyError::Untrusted);
    EXPECT_EQ(verify_runtime_envelope(e, kChannelRoot, 1, 9'999, kPrefix).error(), VerifyError::Untrusted);
}

TEST(VerifyRuntimeEnvelope, FailuresInOrder) {
    const Envelope base = testing::envelope(kRoot, kSigner);
    const std::uint64_t now = 50'000;

    // Rollback below the stored sequence: BelowMinimum, even with a broken signature.
    Envelope old = base;
    // The envelope has sequence 7 and the minimum below is 8, so the sequence is compared before
    // any signature is checked.
    old.document.signature = kStranger.sign_b64("x");
    EXPECT_EQ(verify_runtime_envelope(old, kChannelRoot, 8, now, kPrefix).error(), VerifyError::BelowMinimum);

    // A malformed document is reported before the sequence.
    Envelope malformed = base;
    malformed.document.schema_version = 2;
    EXPECT_EQ(verify_runtime_envelope(malformed, kChannelRoot, 8, now, kPrefix).error(),
              VerifyError::Malformed);

    // The key list: its own errors pass through.
    Envelope other_root = base;
    // Signed by the wrong key but under the expected root id, so the check gets past the id and
    // fails on the signature.
    other_root.keys = testing::signed_keys(kStranger, {testing::trust_key(kSigner, "sign-1")}, 1, 0,
                                           4'000'000'000'000ULL, "chan-root");
    EXPECT_EQ(verify_runtime_envelope(other_root, kChannelRoot, 1, now, kPrefix).error(),
              VerifyError::BadSignature);
    Envelope list_v0 = base;
    // MalformedDocument belongs to the key list, while a broken channels document gives Malformed.
    // The error therefore tells which half of the envelope is wrong.
    list_v0.keys.version = 0;
    EXPECT_EQ(verify_runtime_envelope(list_v0, kChannelRoot, 1, now, kPrefix).error(),
              VerifyError::MalformedDocument);
    Envelope list_expired = base;
    // The list ends at 40'000 and now is 50'000, while the document itself is still valid.
    list_expired.keys =
        testing::signed_keys(kRoot, {testing::trust_key(kSigner, "sign-1")}, 1, 0, 40'000, "chan-root");
    EXPECT_EQ(verify_runtime_envelope(list_expired, kChannelRoot, 1, now, kPrefix).error(),
              VerifyError::Untrusted);

    // The signing key: absent, revoked or outside its window.
    for (const auto& key :
         {testing::trust_key(kSigner, "sign-2"),
          testing::trust_key(kSigner, "sign-1", 0, 4'000'000'000'000ULL, true),
          testing::trust_key(kSigner, "sign-1", now + 1), testing::trust_key(kSigner, "sign-1", 0, now)}) {
        Envelope e = base;
        // The list is signed again for each key, so only the state of the signing key can fail.
        // The last key ends exactly at now, which shows that the end of a key's window is
        // exclusive.
        e.keys = testing::signed_keys(kRoot, {key}, 1, 0, 4'000'000'000'000ULL, "chan-root");
        EXPECT_EQ(verify_runtime_envelope(e, kChannelRoot, 1, now, kPrefix).error(), VerifyError::Untrusted)
            << key.id;
    }

    // Signed by a key the list does not name, or altered after signing.
    Envelope forged = base;
    // The document still names "sign-1", so the key is found and its public key then rejects the
    // signature.
    testing::resign(forged.document, kStranger);
    EXPECT_EQ(verify_runtime_envelope(forged, kChannelRoot, 1, now, kPrefix).error(),
              VerifyError::BadSignature);
    Envelope altered = base;
    // 9.9.9 is a well-formed version, so the rules pass and only the signature shows the change.
    altered.document.channels.stable->desktop->version = "9.9.9";
    EXPECT_EQ(verify_runtime_envelope(altered, kChannelRoot, 1, now, kPrefix).error(),
              VerifyError::BadSignature);

    // The download prefix is part of the rules: the same envelope under another prefix is malformed.
    EXPECT_EQ(verify_runtime_envelope(base, kChannelRoot, 1, now,
                                      ReleaseDownloadPrefix{"downloads.example", "/other/"})
                  .error(),
              VerifyError::Malformed);
}

TEST(VerifyRuntimeEnvelope, CacheRoundTripKeepsTheSignatureValid) {
    const Envelope e = testing::envelope(kRoot, kSigner);
    // The seen time of 20'000 lies between issue and expiry. It can therefore serve as the current
    // time below.
    auto cached = parse_runtime_channels_cache(write_runtime_channels_cache({e, 20'000}).value());
    ASSERT_TRUE(cached);
    EXPECT_TRUE(verify_runtime_envelope(cached->envelope, kChannelRoot, 1, cached->seen, kPrefix));
}

} // namespace
} // namespace nembra::verify
