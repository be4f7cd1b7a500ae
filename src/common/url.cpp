/*
 * Parses http and https URLs in the manner of the URL standard, writes them back out, and handles
 * percent and form encoding. Input runs through a character-by-character state machine that fills
 * a Url with components already encoded, so serialising is mere concatenation. Hosts take a
 * separate path that decodes them, classifies them as domain, IPv4 or IPv6, and stores one
 * canonical spelling. A relative reference borrows its missing leading parts from a base URL.
 * Hosts that would need IDNA are reported apart from malformed input, but only after the rest of
 * the text has been parsed.
 */
#include "common/url.hpp"

#include <algorithm>

#include "common/try.hpp"
#include "common/utf8.hpp"

namespace nembra::common {
namespace {

// Upper-case digits for the escapes written here; IPv6 text uses its own lower-case table.
constexpr char hex_upper[] = "0123456789ABCDEF";

bool is_alpha(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(unsigned char c) {
    return c >= '0' && c <= '9';
}
bool is_hex(unsigned char c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// The caller must have checked is_hex. Setting bit 0x20 folds upper case onto lower, so 'F'
// becomes 'f' and gives 15.
unsigned hex_value(unsigned char c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}
// ASCII only and independent of the locale; other bytes pass through unchanged.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Percent-encode sets, as byte predicates. Every byte of a multi-byte UTF-8 sequence is >= 0x80 and so
// falls in every set, which makes byte-wise encoding equal to the standard's code-point encoding.
bool in_c0_set(unsigned char c) {
    // Includes DEL (0x7F) as well as the bytes from 0x80 up.
    return c < 0x20 || c > 0x7E;
}
bool in_fragment_set(unsigned char c) {
    return in_c0_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
bool in_query_set(unsigned char c) {
    // '%' is absent here and from the path, userinfo and fragment sets, so escapes already in the
    // input survive and are not encoded twice.
    return in_c0_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
bool in_special_query_set(unsigned char c) {
    return in_query_set(c) || c == '\'';
}
bool in_path_set(unsigned char c) {
    return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}
bool in_userinfo_set(unsigned char c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}
// A pushed segment must stay one segment of a special URL.
bool in_segment_set(unsigned char c) {
    // '%' is included because the segment is raw text: a caller's "a%2Fb" becomes "a%252Fb" and
    // decodes back to what was given.
    return in_path_set(c) || c == '/' || c == '\\' || c == '%';
}

template <class Pred> void percent_encode(std::string& out, unsigned char c, Pred in_set) {
    // The high half of the byte gives the first digit and the low half the second, so a space
    // (0x20) becomes "%20".
    if (in_set(c)) {
        out += '%';
        out += hex_upper[c >> 4];
        out += hex_upper[c & 15];
    } else {
        out += static_cast<char>(c);
    }
}

bool is_c0_or_space(unsigned char c) {
    return c <= 0x20;
}
bool is_tab_or_newline(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\r';
}

std::uint16_t default_port(std::string_view scheme) {
    // Only meaningful after is_special_scheme has accepted the scheme, since anything other than
    // https gets 80.
    return scheme == "https" ? 443 : 80;
}

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https";
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool is_single_dot(std::string_view s) {
    // The escaped spellings count as dots too, otherwise "%2e%2e" would slip through as an
    // ordinary segment and escape the path shortening.
    return s == "." || equals_ignore_case(s, "%2e");
}
bool is_double_dot(std::string_view s) {
    return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
           equals_ignore_case(s, "%2e%2e");
}

// ---- hosts ----

bool is_forbidden_host_code_point(unsigned char c) {
    switch (c) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
        return true;
    default:
        return false;
    }
}
bool is_forbidden_domain_code_point(unsigned char c) {
    // '%' is refused after the host has been decoded once, so "%2541" turns into "%41" and is
    // rejected instead of being decoded again.
    return is_forbidden_host_code_point(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// IPv4 number: decimal, 0x hex or leading-0 octal. Values beyond 2^32 saturate (they fail later anyway).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    unsigned radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    // A bare "0x" has no digits left and counts as zero. A plain "0" does not get here, as the
    // octal branch needs two characters.
    if (s.empty()) return 0;
    std::uint64_t value = 0;
    for (unsigned char c : s) {
        unsigned d;
        if (radix == 16 && is_hex(c))
            d = hex_value(c);
        else if (radix == 10 && is_digit(c))
            d = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            d = c - '0';
        else
            return std::nullopt;
        value = value * radix + d;
        // The cap is above the largest limit parse_ipv4 allows (2^32), so a capped value still
        // fails there, and it is small enough that multiplying by 16 cannot overflow 64 bits.
        if (value > (1ULL << 40)) value = 1ULL << 40;
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
    // Empty parts are kept and there is at least one part even for empty input, so callers may use
    // back() without a check. The views point into s and must not outlive it.
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view s) {
    auto parts = split_dots(s);
    // One trailing dot is ignored, so "1.2.3.4." still counts as numeric; an input that is empty
    // altogether does not.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // Plain digits are enough even when they do not parse: "a.09" is bad octal, yet it must be
    // treated as an IPv4 attempt and fail there, not pass as a domain.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](unsigned char c) { return is_digit(c); }))
        return true;
    return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    // Parts before the last fill one byte each, whereas the last may span the bytes that remain.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    std::uint64_t limit = 1ULL << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
    std::array<std::uint16_t, 8> address{};
    int piece_index = 0;
    // Index of the piece that follows "::", or -1 while none has been seen.
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int {
        // Reading past the end yields -1, which lets the loops look ahead without separate bounds
        // checks.
        return i < input.size() ? static_cast<unsigned char>(input[i]) : -1;
    };
    if (at(p) == ':') {
        // A leading colon is valid only as the first half of "::".
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(p) != -1) {
        if (piece_index == 8) return std::nullopt;
        if (at(p) == ':') {
            // The separator after a piece is consumed further down, so a colon met here is the
            // second one of "::", which may appear once.
            if (compress != -1) return std::nullopt;
            ++p;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0, length = 0;
        while (length < 4 && at(p) != -1 && is_hex(static_cast<unsigned char>(at(p)))) {
            value = value * 16 + hex_value(static_cast<unsigned char>(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hex belong to a dotted IPv4 tail, so step back and read them
            // again as decimal.
            p -= length;
            // The tail fills two 16-bit pieces, so at least two must be free.
            if (piece_index > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != -1) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (at(p) == -1 || !is_digit(static_cast<unsigned char>(at(p)))) return std::nullopt;
                while (at(p) != -1 && is_digit(static_cast<unsigned char>(at(p)))) {
                    int number = at(p) - '0';
                    // -1 means no digit yet. A value of 0 followed by another digit is a leading
                    // zero and is refused, so "01" fails while "0" passes.
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon at the very end has no piece after it, so "1:" is refused.
            if (at(p) == -1) return std::nullopt;
        } else if (at(p) != -1) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    if (compress != -1) {
        // Moves the pieces read after "::" to the end and leaves zeros in the gap. For "::1",
        // compress is 1 and piece_index is 2, so one swap carries the 1 from slot 1 to slot 7.
        int swaps = piece_index - compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv4(std::uint32_t a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
           std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is compressed.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0)
            ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (best == i) {
            // A run in the middle needs just one colon, because the piece before it has already
            // written its own: 1,0,0,0,0,0,0,1 gives "1:" then ":" then "1".
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        std::string piece;
        unsigned v = a[i];
        // A do loop, so that a zero piece outside the compressed run still prints "0".
        do {
            piece.insert(piece.begin(), digits[v & 15]);
            v >>= 4;
        } while (v);
        out += piece;
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

struct HostResult {
    // Text as it appears in a URL, with brackets around IPv6. The numeric fields are filled only
    // for the matching kind.
    std::string serialized;
    HostKind kind = HostKind::Domain;
    std::uint32_t ipv4 = 0;
    std::array<std::uint16_t, 8> ipv6{};
};

// Host parser for special URLs. UnsupportedHost is returned for hosts that need IDNA processing.
std::expected<HostResult, UrlError> parse_host(std::string_view input) {
    HostResult result;
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::unexpected(UrlError::Invalid);
        auto address = parse_ipv6(input.substr(1, input.size() - 2));
        if (!address) return std::unexpected(UrlError::Invalid);
        result.kind = HostKind::Ipv6;
        result.ipv6 = *address;
        result.serialized = serialize_ipv6(*address);
        return result;
    }
    // Decoding comes before the checks, so an escaped delimiter such as "%2F" is seen as '/' and
    // refused.
    std::string domain = percent_decode(input);
    // Malformed UTF-8 must be caught first, or it would be reported below as an unsupported host
    // and not as invalid.
    if (!is_valid_utf8(domain)) return std::unexpected(UrlError::Invalid);
    if (std::any_of(domain.begin(), domain.end(), [](unsigned char c) { return c >= 0x80; }))
        return std::unexpected(UrlError::UnsupportedHost);
    // Punycode labels are valid only after IDNA checks, which are not done here, so a label with
    // this prefix in any position is turned away.
    for (auto label : split_dots(domain))
        if (label.size() >= 4 && equals_ignore_case(label.substr(0, 4), "xn--"))
            return std::unexpected(UrlError::UnsupportedHost);
    for (char& c : domain)
        c = lower(c);
    if (domain.empty()) return std::unexpected(UrlError::Invalid);
    if (std::any_of(domain.begin(), domain.end(),
                    [](unsigned char c) { return is_forbidden_domain_code_point(c); }))
        return std::unexpected(UrlError::Invalid);
    if (ends_in_a_number(domain)) {
        auto address = parse_ipv4(domain);
        if (!address) return std::unexpected(UrlError::Invalid);
        result.kind = HostKind::Ipv4;
        result.ipv4 = *address;
        result.serialized = serialize_ipv4(*address);
        return result;
    }
    result.serialized = std::move(domain);
    return result;
}

// ---- the state machine ----

enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Port,
    PathStart,
    Path,
    Query,
    Fragment,
};

// Outside the byte range 0 to 255, so a NUL byte in the input is not mistaken for the end.
constexpr int kEof = -1;

std::expected<Url, UrlError> run_parser(std::string_view raw, const Url* base) {
    if (!is_valid_utf8(raw)) return std::unexpected(UrlError::Invalid);
    // Only the ends are trimmed of controls and spaces. Tabs and newlines are then dropped
    // everywhere, before parsing, so that one inside the scheme or host cannot change where a
    // component ends.
    while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.front())))
        raw.remove_prefix(1);
    while (!raw.empty() && is_c0_or_space(static_cast<unsigned char>(raw.back())))
        raw.remove_suffix(1);
    std::string input;
    input.reserve(raw.size());
    for (char c : raw)
        if (!is_tab_or_newline(static_cast<unsigned char>(c))) input += c;

    Url url;
    State state = State::SchemeStart;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    bool host_unsupported = false;
    const std::size_t n = input.size();
    auto at = [&](std::size_t i) -> int { return i < n ? static_cast<unsigned char>(input[i]) : kEof; };
    auto remaining_starts_with = [&](std::size_t i, char c) { return i + 1 < n && input[i + 1] == c; };
    auto shorten_path = [&] {
        if (!url.path.empty()) url.path.pop_back();
    };
    auto set_host = [&](std::string_view text) -> std::expected<void, UrlError> {
        // TRY in the Host state passes a real fault straight out of the parser, whereas an
        // unsupported host is only remembered and the machine carries on.
        auto host = parse_host(text);
        if (!host) {
            if (host.error() != UrlError::UnsupportedHost) return std::unexpected(host.error());
            // Keep parsing: a fault elsewhere makes the whole input Invalid, which callers tell apart.
            host_unsupported = true;
            // Placeholder that does not reach the caller, since host_unsupported turns the result
            // into an error at the end.
            url.host = "unsupported.invalid";
            url.host_kind = HostKind::Domain;
            return {};
        }
        url.host = std::move(host->serialized);
        url.host_kind = host->kind;
        url.ipv4 = host->ipv4;
        url.ipv6 = host->ipv6;
        return {};
    };

    auto copy_authority_from_base = [&] {
        // Reads base without a check: the relative states are entered only after base has been
        // found non-null.
        url.username = base->username;
        url.password = base->password;
        url.host = base->host;
        url.host_kind = base->host_kind;
        url.ipv4 = base->ipv4;
        url.ipv6 = base->ipv6;
        url.port = base->port;
    };

    // The pointer may step back to just before the start, hence signed arithmetic.
    for (std::ptrdiff_t pointer = 0;; ++pointer) {
        const std::size_t i = static_cast<std::size_t>(pointer);
        const int c = at(i);
        switch (state) {
        case State::SchemeStart:
            if (c != kEof && is_alpha(static_cast<unsigned char>(c))) {
                buffer += lower(static_cast<char>(c));
                state = State::Scheme;
            } else {
                // States that step the pointer back have the next state read the same character
                // again, as the loop increment cancels the decrement.
                state = State::NoScheme;
                --pointer;
            }
            break;
        case State::Scheme:
            if (c != kEof && (is_alpha(static_cast<unsigned char>(c)) ||
                              is_digit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) {
                buffer += lower(static_cast<char>(c));
            } else if (c == ':') {
                // An unknown scheme is refused even when a base is given, so "mailto:x" is not
                // taken for a relative path.
                if (!is_special_scheme(buffer)) return std::unexpected(UrlError::UnsupportedScheme);
                url.scheme = std::move(buffer);
                buffer.clear();
                if (base && base->scheme == url.scheme)
                    state = State::SpecialRelativeOrAuthority;
                else
                    state = State::SpecialAuthoritySlashes;
            } else {
                buffer.clear();
                state = State::NoScheme;
                // No colon followed, so what looked like a scheme is ordinary text: start over
                // from the first character.
                pointer = -1;
            }
            break;
        case State::NoScheme:
            if (!base) return std::unexpected(UrlError::Invalid);
            state = State::Relative;
            --pointer;
            break;
        case State::SpecialRelativeOrAuthority:
            if (c == '/' && remaining_starts_with(i, '/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++pointer;
            } else {
                state = State::Relative;
                --pointer;
            }
            break;
        case State::Relative:
            url.scheme = base->scheme;
            if (c == '/' || c == '\\') {
                state = State::RelativeSlash;
            } else {
                // An empty reference keeps the base path and query and drops the fragment; "?y"
                // keeps the path only.
                copy_authority_from_base();
                url.path = base->path;
                url.query = base->query;
                if (c == '?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                } else if (c != kEof) {
                    // Drops the last segment of the base before reading the new path: "c" against
                    // /a/b?x gives /a/c with no query.
                    url.query.reset();
                    shorten_path();
                    state = State::Path;
                    --pointer;
                }
            }
            break;
        case State::RelativeSlash:
            if (c == '/' || c == '\\') {
                state = State::SpecialAuthorityIgnoreSlashes;
            } else {
                // The single slash is already consumed and url.path is still empty, so "/x" keeps
                // the base's authority but replaces its whole path.
                copy_authority_from_base();
                state = State::Path;
                --pointer;
            }
            break;
        case State::SpecialAuthoritySlashes:
            if (c == '/' && remaining_starts_with(i, '/')) {
                state = State::SpecialAuthorityIgnoreSlashes;
                ++pointer;
            } else {
                state = State::SpecialAuthorityIgnoreSlashes;
                --pointer;
            }
            break;
        case State::SpecialAuthorityIgnoreSlashes:
            if (c != '/' && c != '\\') {
                state = State::Authority;
                --pointer;
            }
            break;
        case State::Authority:
            if (c == '@') {
                // An earlier '@' turns out to be part of the credentials, so it is put back in
                // escaped form: "a@b@h" gives user "a%40b" and host "h".
                if (at_sign_seen) buffer.insert(0, "%40");
                at_sign_seen = true;
                for (unsigned char b : buffer) {
                    // The first colon separates user from password; later ones belong to the
                    // password and are escaped.
                    if (b == ':' && !password_token_seen) {
                        password_token_seen = true;
                        continue;
                    }
                    percent_encode(password_token_seen ? url.password : url.username, b, in_userinfo_set);
                }
                buffer.clear();
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
                // Credentials with nothing after the '@' leave no host to apply to.
                if (at_sign_seen && buffer.empty()) return std::unexpected(UrlError::Invalid);
                // What was collected since the last '@' is the host, so go back and read it again
                // in the Host state. In "a@b/" the pointer is 3 and the buffer holds one byte: 3 -
                // 2 is 1, and the loop moves it to 2, the 'b'.
                pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
                buffer.clear();
                state = State::Host;
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case State::Host:
            // Colons within brackets belong to an IPv6 address and do not start a port.
            if (c == ':' && !inside_brackets) {
                if (buffer.empty()) return std::unexpected(UrlError::Invalid);
                TRY(set_host(buffer));
                buffer.clear();
                state = State::Port;
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
                // PathStart must see the delimiter itself, since '?' or '#' decides what follows.
                --pointer;
                if (buffer.empty()) return std::unexpected(UrlError::Invalid);
                TRY(set_host(buffer));
                buffer.clear();
                state = State::PathStart;
            } else {
                if (c == '[') inside_brackets = true;
                if (c == ']') inside_brackets = false;
                buffer += static_cast<char>(c);
            }
            break;
        case State::Port:
            if (c != kEof && is_digit(static_cast<unsigned char>(c))) {
                buffer += static_cast<char>(c);
            } else if (c == kEof || c == '/' || c == '?' || c == '#' || c == '\\') {
                if (!buffer.empty()) {
                    std::uint32_t port = 0;
                    for (char d : buffer) {
                        port = port * 10 + static_cast<std::uint32_t>(d - '0');
                        // Checking after each digit keeps a long run of digits from overflowing
                        // the 32-bit value.
                        if (port > 65535) return std::unexpected(UrlError::Invalid);
                    }
                    if (port == default_port(url.scheme))
                        url.port.reset();
                    else
                        url.port = static_cast<std::uint16_t>(port);
                    buffer.clear();
                }
                state = State::PathStart;
                --pointer;
            } else {
                return std::unexpected(UrlError::Invalid);
            }
            break;
        case State::PathStart:
            state = State::Path;
            // A slash is consumed here as the start of the path, while any other character is left
            // for the Path state.
            if (c != '/' && c != '\\') --pointer;
            break;
        case State::Path:
            if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
                const bool slash = c == '/' || c == '\\';
                // The buffer is already encoded, but '%' is left alone, so escaped dots are
                // recognised too.
                if (is_double_dot(buffer)) {
                    shorten_path();
                    // A dot segment that ends the path leaves an empty segment, which prints as a
                    // trailing slash: "/a/.." becomes "/" and "/a/." becomes "/a/".
                    if (!slash) url.path.emplace_back();
                } else if (is_single_dot(buffer)) {
                    if (!slash) url.path.emplace_back();
                } else {
                    url.path.push_back(buffer);
                }
                buffer.clear();
                if (c == '?') {
                    url.query = std::string();
                    state = State::Query;
                } else if (c == '#') {
                    url.fragment = std::string();
                    state = State::Fragment;
                }
            } else {
                // Encoding as the segment is collected means it can be stored unchanged at the
                // delimiter.
                percent_encode(buffer, static_cast<unsigned char>(c), in_path_set);
            }
            break;
        case State::Query:
            if (c == '#' || c == kEof) {
                for (unsigned char b : buffer)
                    percent_encode(*url.query, b, in_special_query_set);
                buffer.clear();
                if (c == '#') {
                    // Setting an empty string marks the part as present, so a URL that ends in a
                    // bare '#' keeps it when written out.
                    url.fragment = std::string();
                    state = State::Fragment;
                }
            } else {
                buffer += static_cast<char>(c);
            }
            break;
        case State::Fragment:
            // No delimiter ends a fragment, so a further '#' is kept as text.
            if (c != kEof) percent_encode(*url.fragment, static_cast<unsigned char>(c), in_fragment_set);
            break;
        }
        // Checked after the state has handled kEof. A state that stepped back leaves the pointer
        // below n, so the next state also gets to see the end and finish its own part.
        if (pointer >= static_cast<std::ptrdiff_t>(n)) break;
    }
    if (host_unsupported) return std::unexpected(UrlError::UnsupportedHost);
    // Covers a base whose segment list is empty, copied by a reference with no path of its own,
    // and keeps at least one segment in the result.
    if (url.path.empty()) url.path.emplace_back();
    return url;
}

// UTF-8 decoding that replaces each maximal ill-formed subpart with U+FFFD, as the Encoding standard does.
std::string utf8_decode_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        std::size_t need = 0;
        // Allowed range of the next continuation byte; some lead bytes narrow it for the second
        // byte only.
        unsigned lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF)
            need = 1;
        else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            // After 0xE0 a lower second byte would be an overlong form, and after 0xED a higher
            // one would be a surrogate.
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            // After 0xF0 the lower bound excludes overlong forms, and after 0xF4 the upper bound
            // excludes values above U+10FFFF.
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        std::size_t j = i + 1, seen = 0;
        while (seen < need && j < bytes.size()) {
            unsigned char b = static_cast<unsigned char>(bytes[j]);
            if (b < lo || b > hi) break;
            lo = 0x80;
            hi = 0xBF;
            ++j;
            ++seen;
        }
        if (seen == need)
            out.append(bytes.substr(i, j - i));
        else
            out += "\xEF\xBF\xBD";
        // The byte that broke the sequence is not consumed: E2 82 41 yields one replacement
        // character and then 'A'.
        i = j;
    }
    return out;
}

} // namespace

std::string Url::href() const {
    std::string out = scheme + "://";
    // A password without a user name still needs the '@', and is written as ":password@".
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ":" + password;
        out += '@';
    }
    out += host_with_port();
    out += pathname();
    // Tests presence and not content, so an empty query still prints its '?'.
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::string Url::origin() const {
    // Leaves out the credentials, and the port when it is the default one, so two origins can be
    // compared as strings.
    return scheme + "://" + host_with_port();
}

std::uint16_t Url::effective_port() const {
    return port ? *port : default_port(scheme);
}

std::string Url::host_with_port() const {
    return port ? host + ":" + std::to_string(*port) : host;
}

std::string Url::pathname() const {
    // An empty last segment gives the trailing slash: "a" and "" print as "/a/".
    std::string out;
    for (const auto& segment : path)
        out += "/" + segment;
    return out.empty() ? "/" : out;
}

bool Url::push_path_segment(std::string_view segment) {
    // Dots are unreserved and would be written as they are, then read as navigation on the next
    // parse, so these two are refused and the path is left untouched.
    if (segment == "." || segment == "..") return false;
    std::string encoded;
    for (unsigned char c : segment)
        percent_encode(encoded, c, in_segment_set);
    // An empty last segment is only a trailing slash, so it is filled in: "/a/" plus "b" gives
    // "/a/b", not "/a//b".
    if (!path.empty() && path.back().empty())
        path.back() = std::move(encoded);
    else
        path.push_back(std::move(encoded));
    return true;
}

void Url::append_query_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
    // The query becomes present even when pairs is empty, which adds a bare '?' to the URL.
    if (!query) query = std::string();
    for (const auto& [name, value] : pairs) {
        // Existing query text is kept as it is, and the separator is left out only when nothing
        // precedes the pair.
        if (!query->empty()) *query += '&';
        *query += form_urlencode(name);
        *query += '=';
        *query += form_urlencode(value);
    }
}

std::expected<Url, UrlError> parse_url(std::string_view input) {
    return run_parser(input, nullptr);
}

std::expected<Url, UrlError> parse_url(std::string_view input, const Url& base) {
    return run_parser(input, &base);
}

std::string form_urlencode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        // A space becomes '+', so a real plus has to be escaped as "%2B" to survive
        // form_urldecode.
        if (c == ' ')
            out += '+';
        else
            percent_encode(out, c, [](unsigned char b) {
                return !(is_alpha(b) || is_digit(b) || b == '*' || b == '-' || b == '.' || b == '_');
            });
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // A '%' without two hex digits after it is copied as it stands, so "100%" and "%zz" come
        // back unchanged. The result is raw bytes and may not be valid UTF-8.
        if (c == '%' && i + 2 < text.size() && is_hex(static_cast<unsigned char>(text[i + 1])) &&
            is_hex(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(hex_value(static_cast<unsigned char>(text[i + 1])) * 16 +
                                     hex_value(static_cast<unsigned char>(text[i + 2])));
            i += 2;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> form_urldecode(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    // With <=, the piece after a final '&' is still visited, and like other empty pieces it is
    // skipped.
    while (start <= text.size()) {
        std::size_t amp = text.find('&', start);
        if (amp == std::string_view::npos) amp = text.size();
        std::string_view piece = text.substr(start, amp - start);
        start = amp + 1;
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        // Without '=' the position is npos, so the whole piece becomes the name and the value
        // stays empty. Only the first '=' splits: "a=b=c" gives "a" and "b=c".
        std::string name(piece.substr(0, eq));
        std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
        // Must come before percent-decoding, or a plus that was sent as "%2B" would turn into a
        // space.
        std::replace(name.begin(), name.end(), '+', ' ');
        std::replace(value.begin(), value.end(), '+', ' ');
        // UTF-8 is repaired only after unescaping, because one character may be spread over
        // several escapes.
        pairs.emplace_back(utf8_decode_lossy(percent_decode(name)), utf8_decode_lossy(percent_decode(value)));
    }
    return pairs;
}

} // namespace nembra::common
