/*
 * Orders version strings by semantic-versioning precedence and uses that order to recognise
 * updates and check the minimum runtime. compare_versions validates both strings, cuts them into
 * parts and compares these from the most significant down. The helpers rely on that validation and
 * work on views into the caller's strings, so they allocate no text.
 */
#include "library/versions.hpp"

#include <algorithm>
#include <vector>

#include "common/try.hpp"
#include "library/texts.hpp"
#include "platform/files.hpp"

namespace nembra::library {
namespace {

// Empty input gives no parts rather than one empty part, so an absent list compares equal to
// another absent one.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    if (s.empty()) return parts;
    for (;;) {
        auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

bool numeric(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Numbers of any length compare by value; build metadata may write one value with leading zeros ("01"
// and "1"), which then compare as text so that the order stays total.
std::strong_ordering compare_numbers(std::string_view a, std::string_view b) {
    auto value = [](std::string_view s) {
        // Zero becomes an empty view, shorter than any other value. With the zeros gone, the
        // longer number is the larger ("10" over "9"), and nothing is converted, so nothing can
        // overflow.
        const auto first = s.find_first_not_of('0');
        return first == std::string_view::npos ? std::string_view() : s.substr(first);
    };
    const std::string_view x = value(a), y = value(b);
    if (x.size() != y.size()) return x.size() <=> y.size();
    if (auto c = x.compare(y) <=> 0; c != 0) return c;
    return a.compare(b) <=> 0;
}

// Dot-separated identifiers: numeric ones numerically and below alphanumeric ones, which compare in
// ASCII order; a shorter list that is a prefix is lower.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
    auto pa = split(a, '.'), pb = split(b, '.');
    for (std::size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
        const bool na = numeric(pa[i]), nb = numeric(pb[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        // So "alpha.1" is below "alpha.beta", and "2" is below "10".
        if (na && nb)
            c = compare_numbers(pa[i], pb[i]);
        else if (na)
            c = std::strong_ordering::less;
        else if (nb)
            c = std::strong_ordering::greater;
        else
            c = pa[i].compare(pb[i]) <=> 0;
        if (c != 0) return c;
    }
    return pa.size() <=> pb.size();
}

// The views point into the string given to parts_of and must not outlive it. An empty pre or build
// means that part is absent.
struct Parts {
    std::string_view major, minor, patch, pre, build;
};

Parts parts_of(std::string_view v) {
    Parts p;
    // The build goes first because it may contain a dash: in "1.0.0+a-b" a search for the dash
    // first would find a pre-release that is not there.
    if (auto plus = v.find('+'); plus != std::string_view::npos) {
        p.build = v.substr(plus + 1);
        v = v.substr(0, plus);
    }
    if (auto dash = v.find('-'); dash != std::string_view::npos) {
        p.pre = v.substr(dash + 1);
        v = v.substr(0, dash);
    }
    auto core = split(v, '.');
    // Three parts are certain only because compare_versions has checked is_semver.
    p.major = core[0];
    p.minor = core[1];
    p.patch = core[2];
    return p;
}

} // namespace

std::optional<std::strong_ordering> compare_versions(std::string_view a, std::string_view b,
                                                     bool build_tie_break) {
    if (!platform::is_semver(a) || !platform::is_semver(b)) return std::nullopt;
    const Parts x = parts_of(a), y = parts_of(b);
    for (auto [l, r] :
         {std::pair{x.major, y.major}, std::pair{x.minor, y.minor}, std::pair{x.patch, y.patch}})
        if (auto c = compare_numbers(l, r); c != 0) return c;
    // A release is above its own pre-releases: 1.0.0 is greater than 1.0.0-rc.1.
    if (x.pre.empty() != y.pre.empty())
        return x.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_identifiers(x.pre, y.pre); c != 0) return c;
    if (!build_tie_break) return std::strong_ordering::equal;
    // The opposite of the pre-release rule: 1.0.0 is below 1.0.0+1.
    if (x.build.empty() != y.build.empty())
        return x.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    return compare_identifiers(x.build, y.build);
}

std::expected<bool, std::string> is_newer_version(std::string_view a, std::string_view b) {
    if (!platform::is_semver(a)) return std::unexpected(std::string(text::remote_version_invalid));
    if (!platform::is_semver(b)) return std::unexpected(std::string(text::local_version_invalid));
    // Both strings passed is_semver above, so the optional holds a value.
    return *compare_versions(a, b, false) == std::strong_ordering::greater;
}

std::expected<bool, std::string> check_runtime_compatibility(std::string_view min_runtime) {
    auto newer = TRY(is_newer_version(min_runtime, kRuntimeVersion));
    // A runtime equal to the minimum is compatible. A malformed minimum is an error, not a "no".
    return !newer;
}

} // namespace nembra::library
