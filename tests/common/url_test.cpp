/*
 * Exercises parse_url and the Url it returns in two ways. A data file drives two broad runs, one
 * on standalone inputs and one on references with a base, where filters pick the http and https
 * cases and expect_parts compares the pieces of the result. Small tables then pin error kinds,
 * ports, addresses, reference resolution, URL building and form coding. Both data runs count what
 * they examined, so a filter that drops too much fails the test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "common/url.hpp"

using namespace nembra::common;

namespace {

// If the file cannot be opened, the text stays empty and the JSON parse throws, so the test fails
// instead of passing with no cases.
nlohmann::json load_web_platform_cases() {
    std::ifstream in(NEMBRA_URL_TEST_DATA);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str());
}

// Passing 0 as the position lets rfind match only at the start, so a long input is not scanned.
bool starts_with(const std::string& s, std::string_view prefix) {
    return s.rfind(prefix, 0) == 0;
}

// Hosts that need IDNA mapping, which the parser refuses on purpose (UnsupportedHost) where the
// standard maps them to an A-label.
const std::set<std::string> refused_idna_hosts = {
    "https://fa\xC3\x9F.ExAmPlE/", // sharp s mapped to "xn--fa-hia.example"
    "https://%e2%98%83",           // percent-encoded snowman mapped to "xn--n3h"
    "https://a%C2%ADb/",           // percent-encoded soft hyphen mapped away, giving "ab"
};

// Uses EXPECT rather than ASSERT so that one wrong part does not hide the others. The case is
// const and read with operator[], which cannot insert, so the members read without a guard must be
// present.
void expect_parts(const Url& url, const nlohmann::json& c, const std::string& where) {
    EXPECT_EQ(url.href(), c["href"].get<std::string>()) << where;
    // Origin is the one member a case may leave out; it is then not compared.
    if (c.contains("origin")) {
        EXPECT_EQ(url.origin(), c["origin"].get<std::string>()) << where;
    }
    EXPECT_EQ(url.protocol(), c["protocol"].get<std::string>()) << where;
    EXPECT_EQ(url.username, c["username"].get<std::string>()) << where;
    EXPECT_EQ(url.password, c["password"].get<std::string>()) << where;
    EXPECT_EQ(url.host_with_port(), c["host"].get<std::string>()) << where;
    EXPECT_EQ(url.host, c["hostname"].get<std::string>()) << where;
    EXPECT_EQ(url.port_text(), c["port"].get<std::string>()) << where;
    EXPECT_EQ(url.pathname(), c["pathname"].get<std::string>()) << where;
    EXPECT_EQ(url.search(), c["search"].get<std::string>()) << where;
    EXPECT_EQ(url.hash(), c["hash"].get<std::string>()) << where;
}

} // namespace

TEST(UrlWebPlatform, AbsoluteHttpAndHttpsCasesAgree) {
    const auto cases = load_web_platform_cases();
    std::size_t selected = 0;
    std::set<std::string> refused_seen;
    for (const auto& c : cases) {
        if (!c.is_object()) continue;
        const auto input = c["input"].get<std::string>();
        // The prefix test is case-sensitive: an input starting with "HTTP:" is not selected and
        // does not count towards the total below.
        if (!starts_with(input, "http:") && !starts_with(input, "https:")) continue;
        // An absent, null or "about:blank" base offers nothing to resolve against, so the input
        // must parse by itself. Cases with another base are left to the next test.
        if (c.contains("base") && !c["base"].is_null() && c["base"] != "about:blank") continue;
        ++selected;
        const auto url = parse_url(input);
        const std::string where = "input: " + input;
        // This comes before the comparison with the data, because the data expects these inputs to
        // succeed while the parser must refuse them.
        if (refused_idna_hosts.contains(input)) {
            refused_seen.insert(input);
            // ASSERT is needed here: error() may only be read when there is no value.
            ASSERT_FALSE(url.has_value()) << where;
            EXPECT_EQ(url.error(), UrlError::UnsupportedHost) << where;
            continue;
        }
        if (c.value("failure", false)) {
            EXPECT_FALSE(url.has_value()) << where << " gave " << (url ? url->href() : "");
            continue;
        }
        ASSERT_TRUE(url.has_value()) << where;
        expect_parts(*url, c, where);
        // The serialisation parses back to itself.
        auto again = parse_url(url->href());
        ASSERT_TRUE(again.has_value()) << where;
        EXPECT_EQ(again->href(), url->href()) << where;
    }
    // The exact count catches a change in the data or in the filters that would drop cases
    // unnoticed.
    EXPECT_EQ(selected, 268u);
    // Each listed exception must have been met, so an entry that no longer matches an input in the
    // data makes the test fail.
    EXPECT_EQ(refused_seen, refused_idna_hosts);
}

// Redirect targets are resolved against the request URL: every case of the data with an http or https
// base whose expected result is an http or https URL (or a failure) must agree too.
TEST(UrlWebPlatform, ReferencesAgainstHttpBasesAgree) {
    const auto cases = load_web_platform_cases();
    std::size_t checked = 0;
    for (const auto& c : cases) {
        // The is_string check also drops null bases, which the previous test handles.
        if (!c.is_object() || !c.contains("base") || !c["base"].is_string()) continue;
        const auto base_text = c["base"].get<std::string>();
        if (!starts_with(base_text, "http:") && !starts_with(base_text, "https:")) continue;
        const auto base = parse_url(base_text);
        if (!base) continue; // a base with an IDNA host
        const auto input = c["input"].get<std::string>();
        const auto url = parse_url(input, *base);
        const std::string where = "input: " + input + " base: " + base_text;
        // A failing case is settled before href is read, so it needs no href member.
        if (c.value("failure", false)) {
            EXPECT_FALSE(url.has_value()) << where << " gave " << (url ? url->href() : "");
            ++checked;
            continue;
        }
        const auto href = c["href"].get<std::string>();
        // The reference resolved to some other scheme. The parser has to name that reason, but the
        // case is not added to checked.
        if (!starts_with(href, "http:") && !starts_with(href, "https:")) {
            ASSERT_FALSE(url.has_value()) << where;
            EXPECT_EQ(url.error(), UrlError::UnsupportedScheme) << where;
            continue;
        }
        // Only UnsupportedHost excuses a missing URL. Another error reaches the ASSERT below and
        // fails.
        if (!url && url.error() == UrlError::UnsupportedHost) continue; // IDNA, refused on purpose
        ASSERT_TRUE(url.has_value()) << where;
        expect_parts(*url, c, where);
        ++checked;
    }
    // Skips depend on what the parser returns, so a parser that refused the bases would leave
    // nothing to compare; this lower bound turns that into a failure.
    EXPECT_GT(checked, 100u);
}

// UnsupportedScheme and UnsupportedHost are for input that is understood but not handled, Invalid
// for input that is broken or has no scheme and no base to supply one.
TEST(UrlParser, TellsUnsupportedFromInvalid) {
    struct Case {
        std::string_view input;
        UrlError error;
    };
    // Port 65536 is one past the 16-bit maximum. The literal holding \xff is split in two because
    // a hex escape takes as many hex digits as follow, and the "a" of "ample" is one.
    const Case cases[] = {
        {"ftp://example.com/", UrlError::UnsupportedScheme},
        {"HTTPX://example.com/", UrlError::UnsupportedScheme},
        {"file:///etc/passwd", UrlError::UnsupportedScheme},
        {"javascript:alert(1)", UrlError::UnsupportedScheme},
        {"example", UrlError::Invalid},
        {"/relative/path", UrlError::Invalid},
        {"", UrlError::Invalid},
        {"https://", UrlError::Invalid},
        {"https://host:65536/", UrlError::Invalid},
        {"https://ex\xff"
         "ample.com/",
         UrlError::Invalid}, // not UTF-8
        {"https://xn--n3h.example/", UrlError::UnsupportedHost},
        {"https://XN--fa-hia.example/", UrlError::UnsupportedHost},
        {"https://\xE2\x98\x83.example/", UrlError::UnsupportedHost},
        // The rest of the input decides first when it is broken.
        {"https://\xE2\x98\x83.example:99999/", UrlError::Invalid},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.input);
        ASSERT_FALSE(url.has_value()) << c.input;
        EXPECT_EQ(url.error(), c.error) << c.input;
    }
}

// Origin leaves out credentials, path and default port, while effective_port supplies the default
// when none is kept.
TEST(UrlParser, OriginsAndPorts) {
    struct Case {
        std::string_view input;
        std::string_view origin;
        std::uint16_t effective_port;
    };
    // Port 443 disappears from an https origin but stays in an http one, and 00443 reads as 443.
    // In 0x7f.1 the first part is 127 and the last fills the remaining three bytes, giving
    // 127.0.0.1. The address 2001:db8:0:0:1:0:0:1 has two zero runs of equal length, and the first
    // is shortened.
    const Case cases[] = {
        {"https://Example.COM:443/a?b#c", "https://example.com", 443},
        {"HTTPS://example.com:8443", "https://example.com:8443", 8443},
        {"http://example.com:80/", "http://example.com", 80},
        {"http://example.com:443/", "http://example.com:443", 443},
        {"https://user:pw@10.0.0.1:00443/x", "https://10.0.0.1", 443},
        {"https://0x7f.1/", "https://127.0.0.1", 443},
        {"https://[::FFFF:8.8.8.8]/", "https://[::ffff:808:808]", 443},
        {"https://[2001:db8:0:0:1:0:0:1]:1/", "https://[2001:db8::1:0:0:1]:1", 1},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.input);
        ASSERT_TRUE(url.has_value()) << c.input;
        EXPECT_EQ(url->origin(), c.origin) << c.input;
        EXPECT_EQ(url->effective_port(), c.effective_port) << c.input;
    }
}

TEST(UrlParser, HostKindsCarryTheAddress) {
    auto v4 = parse_url("https://8.8.4.4/");
    ASSERT_TRUE(v4.has_value());
    EXPECT_EQ(v4->host_kind, HostKind::Ipv4);
    EXPECT_EQ(v4->ipv4, 0x08080404u);
    auto v6 = parse_url("https://[::ffff:10.0.0.1]/");
    ASSERT_TRUE(v6.has_value());
    EXPECT_EQ(v6->host_kind, HostKind::Ipv6);
    EXPECT_EQ(v6->ipv6, (std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0xffff, 0x0a00, 0x0001}));
    auto name = parse_url("https://api.example.com/");
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ(name->host_kind, HostKind::Domain);
}

TEST(UrlParser, EmptyQueryAndFragmentDifferFromAbsentOnes) {
    auto none = parse_url("https://h/");
    auto empty = parse_url("https://h/?#");
    ASSERT_TRUE(none && empty);
    EXPECT_FALSE(none->query.has_value());
    EXPECT_FALSE(none->fragment.has_value());
    ASSERT_TRUE(empty->query.has_value() && empty->fragment.has_value());
    EXPECT_EQ(*empty->query, "");
    EXPECT_EQ(*empty->fragment, "");
    EXPECT_EQ(empty->href(), "https://h/?#");
    // search() returns the same text for an empty query as for none, so only the optional or href
    // can tell them apart.
    EXPECT_EQ(empty->search(), "");
}

TEST(UrlParser, ResolvesRedirectLocations) {
    auto base = parse_url("https://api.example.com/a/b?q=1#f");
    ASSERT_TRUE(base.has_value());
    struct Case {
        std::string_view location;
        std::string_view href;
    };
    // The base path is /a/b, so "c" replaces the last segment. "?n=2" keeps the path, and an empty
    // location keeps path and query but drops the fragment. "https:c" has the base's scheme and no
    // slashes, so it resolves as a relative path. Backslashes count as slashes, which lets the
    // last row change the host.
    const Case cases[] = {
        {"c", "https://api.example.com/a/c"},
        {"../c", "https://api.example.com/c"},
        {"/x/../y", "https://api.example.com/y"},
        {"?n=2", "https://api.example.com/a/b?n=2"},
        {"", "https://api.example.com/a/b?q=1"},
        {"//other.example/p", "https://other.example/p"},
        {"http://other.example", "http://other.example/"},
        {"https:c", "https://api.example.com/a/c"},
        {"\\\\evil.example\\p", "https://evil.example/p"},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.location, *base);
        ASSERT_TRUE(url.has_value()) << c.location;
        EXPECT_EQ(url->href(), c.href) << c.location;
    }
    // A base does not help a reference that brings its own unsupported scheme.
    EXPECT_EQ(parse_url("ftp://x/", *base).error(), UrlError::UnsupportedScheme);
}

TEST(UrlBuilding, PathSegmentsAndQueryPairs) {
    auto url = parse_url("https://api.example.com");
    ASSERT_TRUE(url.has_value());
    // The fourth segment holds a slash, which must become %2F to remain one segment, and a percent
    // sign, which must become %25 so that it is not decoded later. The plus sign needs no escape
    // in a path.
    for (std::string_view s : {"api", "v1", "downloads", "a b/c%d?\\", "1.0.0+build"})
        EXPECT_TRUE(url->push_path_segment(s));
    EXPECT_EQ(url->href(), "https://api.example.com/api/v1/downloads/a%20b%2Fc%25d%3F%5C/1.0.0+build");
    // The serialisation reads back as the same segments.
    auto again = parse_url(url->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->path, url->path);
    // Dot segments are refused because reading the URL back would resolve them away instead of
    // keeping them.
    EXPECT_FALSE(url->push_path_segment(".."));
    EXPECT_FALSE(url->push_path_segment("."));

    auto search = parse_url("https://api.example.com/api/v1/tools");
    ASSERT_TRUE(search.has_value());
    // An empty list still creates an empty query, hence the bare "?". The pairs added next start
    // without a leading "&".
    search->append_query_pairs({});
    EXPECT_EQ(search->href(), "https://api.example.com/api/v1/tools?");
    search->append_query_pairs({{"q", "pdf merge"}, {"c", "é&=+*-._~"}});
    EXPECT_EQ(search->href(), "https://api.example.com/api/v1/tools?q=pdf+merge&c=%C3%A9%26%3D%2B*-._%7E");
}

TEST(UrlForms, DecodesPairs) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // A plus becomes a space, but %2b stays a literal plus, so plus signs must be replaced before
    // escapes are decoded. The empty pieces between "&&" and after the last "&" give no pair, a
    // name without "=" gets an empty value, and "=v" gets an empty name.
    EXPECT_EQ(form_urldecode("state=a+b&&code=%41%2b&flag&=v&"),
              (Pairs{{"state", "a b"}, {"code", "A+"}, {"flag", ""}, {"", "v"}}));
    EXPECT_EQ(form_urldecode(""), Pairs{});
    // Malformed or cut-off escapes are kept as written, not dropped.
    EXPECT_EQ(form_urldecode("a=%ZZ%4"), (Pairs{{"a", "%ZZ%4"}}));
    // Invalid UTF-8 after decoding becomes U+FFFD, one per maximal ill-formed subpart.
    EXPECT_EQ(form_urldecode("a=%FF%E2%98"), (Pairs{{"a", "\xEF\xBF\xBD\xEF\xBF\xBD"}}));
    EXPECT_EQ(form_urlencode(""), "");
}
