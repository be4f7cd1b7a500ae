/*
 * Turns the numbered build settings into the process-wide trust anchors, rendering each root key
 * from two neighbouring settings as JSON text that parse_root_key can read back.
 */
#include "verify/anchors.hpp"

#include <cstddef>

#include "common/json.hpp"

namespace nembra::verify {
namespace settings {
// Defined in the source generated from the build settings.
std::string_view value(std::size_t index);
} // namespace settings

namespace {

// The id sits at id_index and its key right after it. If either is empty the whole root becomes an
// empty text, never a RootKey with one blank member.
std::string root_setting(std::size_t id_index) {
    auto id = settings::value(id_index);
    auto key = settings::value(id_index + 1);
    if (id.empty() || key.empty()) return {};
    return root_key_text(id, key);
}

} // namespace

std::string root_key_text(std::string_view id, std::string_view public_key_base64) {
    std::string out = "{\n  \"id\": ";
    common::append_json_string(out, id);
    out += ",\n  \"public_key_base64\": ";
    common::append_json_string(out, public_key_base64);
    out += "\n}\n";
    return out;
}

const TrustAnchors& built_in_trust_anchors() {
    // Settings are found by position: root_setting(4) consumes 4 and 5, so the order here must
    // match the generated source.
    static const TrustAnchors anchors{
        .production_trust = std::string(settings::value(0)),
        .staging_trust = std::string(settings::value(1)),
        .revocation_root_production = root_setting(2),
        .revocation_root_staging = root_setting(4),
        .runtime_root_production = root_setting(6),
        .runtime_root_staging = root_setting(8),
        .release_download = {std::string(settings::value(10)), std::string(settings::value(11))},
    };
    return anchors;
}

} // namespace nembra::verify
