// Fuzz target for the URL parser: no input may crash it, and what it accepts must be stable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/url.hpp"

using namespace nembra::common;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// A serialised URL parses back to itself.
void check_round_trip(const Url& url) {
    const std::string href = url.href();
    auto again = parse_url(href);
    check(again.has_value());
    check(again->href() == href);
    check(again->origin() == url.origin());
    check(href.compare(0, url.scheme.size() + 3, url.scheme + "://") == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    if (auto url = parse_url(input)) check_round_trip(*url);

    static const Url base = *parse_url("https://user:pw@example.com:8443/a/b/c?q=1#f");
    if (auto url = parse_url(input, base)) check_round_trip(*url);

    // A pushed segment stays exactly one segment.
    Url built = base;
    if (built.push_path_segment(input)) {
        auto again = parse_url(built.href());
        check(again.has_value() && again->path == built.path);
    }

    // Form pairs survive encoding and decoding.
    const auto pairs = form_urldecode(input);
    Url with_query = *parse_url("https://example.com/");
    with_query.append_query_pairs(pairs);
    check(form_urldecode(*with_query.query) == pairs);
    return 0;
}
