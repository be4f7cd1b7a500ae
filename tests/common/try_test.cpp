/*
 * Checks that TRY combined with map_error either unwraps a value or leaves the enclosing function
 * with a translated error. Codes from the low-level helpers become strings through sentence, and
 * high chains two such steps so that the table can stop it at either one.
 */
#include <gtest/gtest.h>

#include <expected>
#include <memory>
#include <string>

#include "common/try.hpp"

using nembra::common::map_error;

namespace {

enum class Low { Missing, Broken };

std::string sentence(Low e) {
    return e == Low::Missing ? "absent" : "abîmé";
}

std::expected<std::unique_ptr<int>, Low> low(std::expected<int, Low> r) {
    if (!r) return std::unexpected(r.error());
    return std::make_unique<int>(*r);
}

std::expected<void, Low> low_void(bool ok) {
    if (!ok) return std::unexpected(Low::Broken);
    return {};
}

// A caller speaking sentences over a layer speaking codes; `after` records that no early return happened.
std::expected<int, std::string> high(std::expected<int, Low> r, bool void_ok, bool& after) {
    auto value = TRY(map_error(low(r), sentence)); // a move-only value passes through
    // With input 41 and void_ok false, the step above succeeds and this one returns "abîmé", so
    // after stays false.
    TRY(map_error(low_void(void_ok), sentence));
    after = true;
    return *value + 1;
}

TEST(Try, MapsTheErrorOnTheWayUpAndPassesValuesThrough) {
    struct Case {
        std::expected<int, Low> input;
        bool void_ok;
        std::expected<int, std::string> expected;
        bool reaches_end;
    };
    const Case cases[] = {
        {41, true, 42, true},
        {std::unexpected(Low::Missing), true, std::unexpected(std::string("absent")), false},
        {41, false, std::unexpected(std::string("abîmé")), false},
    };
    for (const auto& c : cases) {
        bool after = false;
        EXPECT_EQ(high(c.input, c.void_ok, after), c.expected);
        EXPECT_EQ(after, c.reaches_end);
    }
}

} // namespace
