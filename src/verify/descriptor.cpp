#include "verify/descriptor.hpp"

#include <algorithm>

#include "common/utf8.hpp"

namespace nembra::verify {
namespace {

using common::Json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

bool is_numeric_identifier(std::string_view s) {
    if (s.empty() || !std::all_of(s.begin(), s.end(), is_digit)) return false;
    return s.size() == 1 || s[0] != '0';
}

bool is_alnum_hyphen(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_digit(c) || is_alpha(c) || c == '-'; });
}

template <class Pred> bool all_dot_parts(std::string_view s, Pred pred) {
    while (true) {
        auto dot = s.find('.');
        if (!pred(s.substr(0, dot))) return false;
        if (dot == std::string_view::npos) return true;
        s.remove_prefix(dot + 1);
    }
}

bool is_prerelease_identifier(std::string_view s) {
    if (!is_alnum_hyphen(s)) return false;
    // All digits: a numeric identifier without leading zero; otherwise any mix with a letter or hyphen.
    if (std::all_of(s.begin(), s.end(), is_digit)) return is_numeric_identifier(s);
    return true;
}

bool is_tool_id(std::string_view s) {
    if (s.size() < 3 || s.size() > 64) return false;
    // Runs of [a-z0-9] joined by single hyphens.
    bool run = false;
    for (char c : s) {
        if ((c >= 'a' && c <= 'z') || is_digit(c)) {
            run = true;
        } else if (c == '-' && run) {
            run = false;
        } else {
            return false;
        }
    }
    return run;
}

bool string_member(const Json& obj, const char* name, const auto& rule) {
    auto it = obj.find(name);
    return it != obj.end() && it->is_string() && rule(it->template get_ref<const std::string&>());
}

} // namespace

bool is_semantic_version(std::string_view text) {
    auto plus = text.find('+');
    std::string_view head = text.substr(0, plus);
    if (plus != std::string_view::npos && !all_dot_parts(text.substr(plus + 1), is_alnum_hyphen)) return false;
    auto dash = head.find('-');
    std::string_view core = head.substr(0, dash);
    if (dash != std::string_view::npos && !all_dot_parts(head.substr(dash + 1), is_prerelease_identifier)) return false;
    int parts = 0;
    if (!all_dot_parts(core, [&](std::string_view p) { ++parts; return is_numeric_identifier(p); })) return false;
    return parts == 3;
}

bool satisfies_artifact_schema(const Json& v) {
    if (!v.is_object() || v.size() != 7) return false;
    auto sv = v.find("schema_version");
    if (sv == v.end() || !sv->is_number()) return false;
    if (sv->is_number_float() ? sv->get<double>() != 1.0 : !(sv->is_number_unsigned() && sv->get<std::uint64_t>() == 1))
        return false;
    // Every pattern below is ASCII-only, so a match also fixes the length in code points.
    return string_member(v, "tool_id", [](const std::string& s) { return is_tool_id(s); }) &&
           string_member(v, "version",
                         [](const std::string& s) { return s.size() <= 128 && is_semantic_version(s); }) &&
           string_member(v, "abi_version", [](const std::string& s) { return s == "1.0"; }) &&
           string_member(v, "sha256",
                         [](const std::string& s) {
                             return s.size() == 64 && std::all_of(s.begin(), s.end(), is_lower_hex);
                         }) &&
           string_member(v, "signing_key_id", [](const std::string& s) { return is_valid_key_id(s); }) &&
           string_member(v, "signature", [](const std::string& s) {
               if (s.size() != 88 || s[86] != '=' || s[87] != '=') return false;
               return std::all_of(s.begin(), s.begin() + 86,
                                  [](char c) { return is_digit(c) || is_alpha(c) || c == '+' || c == '/'; });
           });
}

std::string artifact_text(std::string_view tool_id, std::string_view version, std::string_view abi_version,
                          std::string_view sha256) {
    std::string text = "nembra-artifact-v1\n";
    text.append(tool_id).append("\n");
    text.append(version).append("\n");
    text.append(abi_version).append("\n");
    text.append(sha256).append("\n");
    return text;
}

std::optional<Descriptor> parse_descriptor(std::string_view bytes) {
    if (bytes.size() > kMaxDescriptorBytes) return std::nullopt;
    auto value = common::parse_strict(bytes, common::ReadOptions{.max_depth = 64, .last_duplicate_wins = true});
    if (!value || !satisfies_artifact_schema(*value)) return std::nullopt;
    (*value)["schema_version"] = std::uint64_t{1};
    auto descriptor = descriptor_visit_map(*value);
    if (!descriptor || !validate_descriptor(*descriptor)) return std::nullopt;
    return std::move(*descriptor);
}

std::expected<void, VerifyError> validate_descriptor(const Descriptor& d) {
    if (!common::is_valid_utf8(d.tool_id) || !common::is_valid_utf8(d.version) ||
        !common::is_valid_utf8(d.abi_version) || !common::is_valid_utf8(d.sha256) ||
        !common::is_valid_utf8(d.signing_key_id) || !common::is_valid_utf8(d.signature))
        return std::unexpected(VerifyError::Malformed);
    if (!satisfies_artifact_schema(descriptor_to_value(d))) return std::unexpected(VerifyError::Malformed);
    if (!decode_signature_text(d.signature)) return std::unexpected(VerifyError::Malformed);
    return {};
}

std::expected<void, VerifyError> verify_digest(ByteView package, const Descriptor& d) {
    if (package.empty() || package.size() > kMaxPackageBytes) return std::unexpected(VerifyError::SizeOutOfRange);
    if (auto ok = validate_descriptor(d); !ok) return ok;
    if (sha256_hex(package) != d.sha256) return std::unexpected(VerifyError::DigestMismatch);
    return {};
}

std::expected<void, VerifyError> verify_descriptor_signature(ByteView package, const Descriptor& d,
                                                             const TrustedKeys& keys, std::uint64_t now) {
    if (auto ok = verify_digest(package, d); !ok) return ok;
    auto key = find_usable_key(keys, d.signing_key_id, now);
    if (!key) return std::unexpected(key.error());
    return verify_signature(*key, artifact_text(d), d.signature);
}

} // namespace nembra::verify
