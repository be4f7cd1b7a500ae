// A focused WHATWG URL parser: absolute and relative http/https URLs with ASCII hosts.
//
// Anything the program talks to (the API, tool network origins, redirects, the sign-in callback) is http
// or https, so other schemes are recognised only to be refused. Internationalised host names are refused
// too: accepting them safely needs the IDNA mapping tables, and no origin the program trusts uses one.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nembra::common {

enum class UrlError {
    // Not a URL by the standard's rules (or a relative reference without a base).
    Invalid,
    // A well-formed scheme other than http or https.
    UnsupportedScheme,
    // The rest parsed, but the host is internationalised (non-ASCII, or an "xn--" label).
    UnsupportedHost,
};

enum class HostKind { Domain, Ipv4, Ipv6 };

struct Url {
    std::string scheme;   // "http" or "https"
    std::string username; // percent-encoded
    std::string password; // percent-encoded
    // Serialised host: a lower-case domain, dotted IPv4 or bracketed, compressed IPv6.
    std::string host;
    HostKind host_kind = HostKind::Domain;
    std::uint32_t ipv4 = 0;              // when host_kind is Ipv4
    std::array<std::uint16_t, 8> ipv6{}; // when host_kind is Ipv6
    std::optional<std::uint16_t> port;   // absent when it is the scheme's default
    std::vector<std::string> path;       // percent-encoded segments; never empty
    std::optional<std::string> query;    // without "?"; empty differs from absent
    std::optional<std::string> fragment; // without "#"; empty differs from absent

    // The serialised URL.
    std::string href() const;
    // ASCII serialisation of the origin: scheme "://" host [":" port].
    std::string origin() const;
    // The port, or the scheme's default.
    std::uint16_t effective_port() const;

    // The standard's getters, used by tests and callers that compare parts.
    std::string protocol() const { return scheme + ":"; }
    std::string host_with_port() const;
    std::string port_text() const { return port ? std::to_string(*port) : std::string(); }
    std::string pathname() const;
    std::string search() const { return query && !query->empty() ? "?" + *query : std::string(); }
    std::string hash() const { return fragment && !fragment->empty() ? "#" + *fragment : std::string(); }

    // Appends one path segment, percent-encoding everything that would split or reinterpret it; a
    // trailing empty segment (as in "https://host/") is replaced. "." and ".." are refused (false).
    bool push_path_segment(std::string_view segment);
    // Opens the query (an absent query becomes empty) and appends name=value pairs with the
    // application/x-www-form-urlencoded serialiser, joined by "&".
    void append_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);

    friend bool operator==(const Url&, const Url&) = default;
};

// Parses an absolute URL. Leading and trailing C0 controls and spaces and every tab and newline are
// removed first, as the standard does; input that is not valid UTF-8 is Invalid.
std::expected<Url, UrlError> parse_url(std::string_view input);
// Parses a URL reference against a base (a redirect's Location against the request URL).
std::expected<Url, UrlError> parse_url(std::string_view input, const Url& base);

// application/x-www-form-urlencoded byte serialiser: space as "+", ASCII alphanumerics and "*-._"
// unchanged, every other byte as %XX (upper-case hex).
std::string form_urlencode(std::string_view bytes);
// application/x-www-form-urlencoded parser: splits at "&" (empty pieces skipped), then at the first "=",
// "+" becomes a space, percent sequences are decoded, and invalid UTF-8 becomes U+FFFD.
std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text);
// Decodes %XX sequences (either case); a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

} // namespace nembra::common
