// JSON Schema (draft 2020-12) validation for the schemas the program embeds and the value schemas
// tools declare. Verdict only; safe on hostile schemas and instances.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "common/json.hpp"

namespace nembra::common {

struct SchemaError {
    std::string message;
};

class CompiledSchema {
public:
    // Compiles a schema document; fails on keywords or values it cannot honour.
    static std::expected<CompiledSchema, SchemaError> compile(const Json& schema);

    // True when the instance satisfies the schema. Never throws; a pattern that cannot be evaluated
    // (PCRE2 error or match limit) counts as a mismatch.
    bool is_valid(const Json& instance) const;

    CompiledSchema(CompiledSchema&&) noexcept;
    CompiledSchema& operator=(CompiledSchema&&) noexcept;
    ~CompiledSchema();

    struct Impl;

private:
    explicit CompiledSchema(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

} // namespace nembra::common
