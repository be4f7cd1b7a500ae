#include "workflows/digest_writer.hpp"

#include "common/try.hpp"

namespace nembra::workflows {
namespace {

// Stored digests and fingerprints hash these bytes: the common compact text with signed exponents.
constexpr common::JsonTextForm kDigestForm{.max_depth = digest_max_depth, .signed_exponent = true};

} // namespace

std::expected<void, common::JsonError> append_digest_json(std::string& out, const Json& value) {
    return common::append_json_text(out, value, kDigestForm);
}

std::expected<std::string, common::JsonError> write_digest_json(const Json& value) {
    std::string out;
    TRY(append_digest_json(out, value));
    return out;
}

std::expected<std::size_t, common::JsonError> digest_json_size(const Json& value, std::size_t cap) {
    return common::json_text_size(value, kDigestForm, cap);
}

} // namespace nembra::workflows
