// ECMA-262 style patterns for the schema validator, on PCRE2. Private to the schema module.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace nembra::common::schema_detail {

class Regex {
public:
    // Compiles (and JIT-compiles where possible) a pattern; the error names PCRE2's complaint.
    static std::expected<Regex, std::string> compile(std::string_view pattern);

    // True when the pattern is found somewhere in the subject. Any PCRE2 error (invalid UTF-8, match,
    // heap or JIT stack limit) counts as not found. Safe to call from several threads at once.
    bool search(std::string_view subject) const noexcept;

    Regex(Regex&&) noexcept = default;
    Regex& operator=(Regex&&) noexcept = default;
    ~Regex();

private:
    struct Code;
    explicit Regex(Code* code) : code_(code) {}
    struct Deleter {
        void operator()(Code* code) const noexcept;
    };
    std::unique_ptr<Code, Deleter> code_;
};

} // namespace nembra::common::schema_detail
