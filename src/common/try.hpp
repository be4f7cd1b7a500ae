// Early return of errors: `auto value = TRY(expression);`
//
// TRY evaluates its operand (a std::expected, or any result type with a TryTraits specialisation), returns
// the error from the enclosing function when there is one, and otherwise yields the value (nothing for
// std::expected<void, E>). The enclosing function returns a std::expected whose error type is constructible
// from the operand's error type.
//
//     std::expected<Record, JsonError> read(std::string_view text) {
//         Json doc = TRY(common::parse_strict(text));
//         TRY(check_shape(doc));                       // std::expected<void, JsonError>
//         return Record{TRY(member_string(doc, "id"))};
//     }
//
// The operand is consumed: an lvalue passed in is moved from. TRY is a GNU statement expression (GCC and
// Clang); it cannot be used in a coroutine or in a constant expression. Nor after another element of a
// braced initializer (Record{std::move(a), TRY(b)}): GCC does not destroy the elements already built when
// the statement expression returns, so they leak. Take the value into a local first.
#pragma once

#include <expected>
#include <functional>
#include <type_traits>
#include <utility>

namespace nembra::common {

// How TRY looks into a result: failed(r), error(r&&) and value(r&&). Specialised beside other result
// types (the runtime does it for wasmtime::Result) so that common depends on none of them.
template <class R> struct TryTraits;

template <class T, class E> struct TryTraits<std::expected<T, E>> {
    static bool failed(const std::expected<T, E>& r) { return !r.has_value(); }
    static E error(std::expected<T, E>&& r) { return std::move(r).error(); }
    static T value(std::expected<T, E>&& r) {
        if constexpr (std::is_void_v<T>) {
            return;
        } else {
            return *std::move(r);
        }
    }
};

// The result with its error passed through `f` (a function of the error), for a TRY whose caller speaks
// another error type: `auto list = TRY(map_error(fetch(client), catalogue_error_message));`.
template <class T, class E, class F>
auto map_error(std::expected<T, E>&& result, F&& f)
    -> std::expected<T, std::remove_cvref_t<std::invoke_result_t<F&, E>>> {
    if (!result) return std::unexpected(std::invoke(f, std::move(result).error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

} // namespace nembra::common

#define TRY(...)                                                                                             \
    ({                                                                                                       \
        auto&& nembra_try_result_ = (__VA_ARGS__);                                                           \
        using NembraTryTraits_ =                                                                             \
            ::nembra::common::TryTraits<std::remove_cvref_t<decltype(nembra_try_result_)>>;                  \
        if (NembraTryTraits_::failed(nembra_try_result_))                                                    \
            return std::unexpected(NembraTryTraits_::error(std::move(nembra_try_result_)));                  \
        NembraTryTraits_::value(std::move(nembra_try_result_));                                              \
    })
