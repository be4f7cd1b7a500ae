/*
 * Pins down the exact text of CoreError and how it behaves as a value. The text tests build errors
 * with and without payloads and compare whole strings, so a change in spacing, field order or
 * escaping fails them. The value test follows one payload by its address through moves and a copy,
 * to tell ownership handed on from content duplicated.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <type_traits>

namespace nembra::core {
namespace {

TEST(CoreErrorText, VariantsWithoutPayloadAreTheirNamesInDeclaredOrder) {
    const char* names[] = {"UnknownInstance",  "InvalidState",     "QueueFull",      "QueueBusy",
                           "InvalidInput",     "InvalidOutput",    "UnsupportedAbi", "IntegrityError",
                           "UntrustedKey",     "SignatureInvalid", "Timeout",        "GuestCrash",
                           "GuestError",       "CorrelationError", "InvalidReply",   "Engine",
                           "CounterExhausted", "CleanupFailure"};
    // The index is cast to a Kind, so a variant inserted or moved shifts the numbers and breaks
    // the match with this list.
    for (int i = 0; i < 18; ++i)
        EXPECT_STREQ(kind_name(static_cast<CoreError::Kind>(i)), names[i]);
    EXPECT_EQ(CoreError(CoreError::UnsupportedAbi).text(), "UnsupportedAbi");
    EXPECT_EQ(static_cast<int>(CoreError::CleanupFailure), 17);
}

TEST(CoreErrorText, PayloadForms) {
    EXPECT_EQ(CoreError::guest_error({"E_BAD", "no way", true}).text(),
              R"(GuestError(HostError { code: "E_BAD", message: "no way", retryable: true }))");
    // The expected text is a raw string, so its backslashes are real output: the newline comes out
    // as a backslash and an n.
    EXPECT_EQ(CoreError::engine("trap\n\"x\"\\").text(), R"(Engine("trap\n\"x\"\\"))");
    EXPECT_EQ(CoreError::cleanup_failure(CoreError::Timeout, CoreError::GuestCrash).text(),
              "CleanupFailure { cause: Timeout, cleanup: GuestCrash }");
    // Nested text is escaped once, not again for the outer error, and U+0001 is written in hex
    // without leading zeros.
    EXPECT_EQ(
        CoreError::cleanup_failure(CoreError::guest_error({"C", "say \"hi\"\t\x01", false}),
                                   CoreError::Timeout)
            .text(),
        R"(CleanupFailure { cause: GuestError(HostError { code: "C", message: "say \"hi\"\t\u{1}", retryable: false }), cleanup: Timeout })");
    // A cause may itself be a cleanup failure; it is written out in full inside the outer one.
    EXPECT_EQ(
        CoreError::cleanup_failure(CoreError::cleanup_failure(CoreError::Timeout, CoreError::GuestCrash),
                                   CoreError::engine("e"))
            .text(),
        R"(CleanupFailure { cause: CleanupFailure { cause: Timeout, cleanup: GuestCrash }, cleanup: Engine("e") })");
}

TEST(CoreErrorText, EveryControlCharacterIsEscaped) {
    // C0, DEL and the C1 range (U+0080 to U+009F) are escaped; other characters are written as they are.
    EXPECT_EQ(CoreError::engine("a\x1b\x7f\u0085\u009f\u00a0\u00e9").text(),
              "Engine(\"a\\u{1b}\\u{7f}\\u{85}\\u{9f}\u00a0\u00e9\")");
}

TEST(CoreErrorValue, MovesWithoutCopyingAndComparesDeeply) {
    static_assert(std::is_nothrow_move_constructible_v<CoreError>);
    CoreError guest = CoreError::guest_error({"C", "m", false});
    // The address is taken before the moves, so it can show later that the payload stayed in
    // place.
    const HostError* payload = guest.host_error();
    CoreError outer = CoreError::cleanup_failure(std::move(guest), CoreError::GuestCrash);
    CoreError moved = std::move(outer);
    ASSERT_NE(moved.cause(), nullptr);
    EXPECT_EQ(moved.cause()->host_error(), payload); // same box, never copied
    EXPECT_EQ(*moved.cleanup(), CoreError(CoreError::GuestCrash));

    // A copy owns a payload of its own, so the addresses differ while the errors compare equal by
    // content.
    CoreError copy = moved;
    EXPECT_EQ(copy, moved);
    EXPECT_NE(copy.cause()->host_error(), payload);
    // A difference in the retryable flag alone makes two errors unequal.
    EXPECT_NE(CoreError::guest_error({"C", "m", true}), CoreError::guest_error({"C", "m", false}));
    EXPECT_NE(CoreError(CoreError::Timeout), CoreError(CoreError::GuestCrash));
    EXPECT_EQ(CoreError(CoreError::Timeout).host_error(), nullptr);
}

} // namespace
} // namespace nembra::core
