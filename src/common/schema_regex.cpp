#include "common/schema_regex.hpp"

#include <cstdint>
#include <string>
#include <string_view>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace nembra::common::schema_detail {

namespace {

// Limits that keep a hostile subject or pattern from running away: the interpreter's backtracking
// frames live on the heap (bounded here), JIT frames on a per-thread stack (bounded below).
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kHeapLimitKiB = 64 * 1024;
constexpr std::size_t kJitStackStart = 32 * 1024;
constexpr std::size_t kJitStackMax = 1024 * 1024;

// What one thread needs to run matches: a match context with the limits and its JIT stack, and match
// data for one pair (only the verdict is used).
struct MatchEnv {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
    pcre2_match_data* data = nullptr;

    MatchEnv() {
        context = pcre2_match_context_create(nullptr);
        data = pcre2_match_data_create(1, nullptr);
        jit_stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
        if (context) {
            pcre2_set_match_limit(context, kMatchLimit);
            pcre2_set_heap_limit(context, kHeapLimitKiB);
            if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
        }
    }
    ~MatchEnv() {
        pcre2_match_data_free(data);
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(context);
    }
    MatchEnv(const MatchEnv&) = delete;
    MatchEnv& operator=(const MatchEnv&) = delete;
    bool usable() const { return context && data; }
};

MatchEnv* match_env() noexcept {
    try {
        thread_local MatchEnv env;
        return env.usable() ? &env : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// ECMA-262 white space and line terminators, as a class body: PCRE2 without UCP would give `\s` only the
// ASCII ones, and UCP would also widen `\d`, `\w` and `\b`.
constexpr std::string_view kEcmaSpace =
    "\\t\\n\\x0b\\f\\r \\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000\\ufeff";

// Spells `\s` and `\S` out as that set (a `\S` inside a class keeps PCRE2's ASCII reading), and `\v` as
// the single character it is in ECMAScript.
std::string with_ecma_space(std::string_view pattern) {
    std::string out;
    out.reserve(pattern.size());
    bool in_class = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\' && i + 1 < pattern.size()) {
            const char e = pattern[++i];
            if (e == 'v') {
                out += "\\x0b"; // the vertical tab alone, not PCRE2's vertical white space class
            } else if (e == 's' && in_class) {
                out += kEcmaSpace;
            } else if (e == 's' || (e == 'S' && !in_class)) {
                out += e == 's' ? "[" : "[^";
                out += kEcmaSpace;
                out += ']';
            } else {
                out += c;
                out += e;
            }
            continue;
        }
        // ECMA-262 classes do not nest: the first unescaped `]` closes one (`[]` is the empty class).
        if (c == '[' && !in_class) {
            in_class = true;
            out += c;
            if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
            continue;
        }
        if (c == ']' && in_class) in_class = false;
        out += c;
    }
    return out;
}

} // namespace

struct Regex::Code {
    pcre2_code* code = nullptr;
};

void Regex::Deleter::operator()(Code* code) const noexcept {
    if (!code) return;
    pcre2_code_free(code->code);
    delete code;
}

Regex::~Regex() = default;

std::expected<Regex, std::string> Regex::compile(std::string_view pattern) {
    // ECMA-262 reading: `$` only at the very end, \uXXXX and \u{X...} escapes, `[]` and `[^]` classes,
    // unset back-references match the empty string, \d \w \s stay ASCII, no \C.
    const std::uint32_t options = PCRE2_UTF | PCRE2_DOLLAR_ENDONLY | PCRE2_ALT_BSUX |
                                  PCRE2_ALLOW_EMPTY_CLASS | PCRE2_MATCH_UNSET_BACKREF | PCRE2_NEVER_UCP |
                                  PCRE2_NEVER_BACKSLASH_C;
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    if (!context) return std::unexpected(std::string("out of memory"));
    pcre2_set_compile_extra_options(context, PCRE2_EXTRA_ALT_BSUX);
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    const std::string translated = with_ecma_space(pattern);
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                     options, &error_code, &error_offset, context);
    pcre2_compile_context_free(context);
    if (!code) {
        PCRE2_UCHAR buffer[256];
        std::string message = "invalid pattern";
        if (pcre2_get_error_message(error_code, buffer, sizeof buffer) > 0)
            message = reinterpret_cast<const char*>(buffer);
        return std::unexpected(message + " at offset " + std::to_string(error_offset));
    }
    // Without JIT the interpreter still works, only slower.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    auto* holder = new Code{code};
    return Regex(holder);
}

bool Regex::search(std::string_view subject) const noexcept {
    if (!code_) return false;
    MatchEnv* env = match_env();
    if (!env) return false;
    const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data() ? subject.data() : "");
    int rc = pcre2_match(code_->code, text, subject.size(), 0, 0, env->data, env->context);
    // A JIT stack too small for a long subject: the heap-based interpreter, bounded by the heap limit,
    // gets a second chance before the subject is refused.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
        rc = pcre2_match(code_->code, text, subject.size(), 0, PCRE2_NO_JIT, env->data, env->context);
    return rc >= 0;
}

} // namespace nembra::common::schema_detail
