/*
 * Turns a device session into JSON and back, and keeps it as one secret in the credential store.
 * Loading works out the target name, reads the secret, checks its size and parses it; storing
 * takes the same path in reverse under the same limit. Both wipe their blob of JSON text before
 * they return. The parsing functions pass on the parser's message, while loading replaces it with
 * a fixed text. Nothing is cached here, so a load asks the store again.
 */
#include "api/session.hpp"

#include <array>

#include <sodium.h>

#include "api/texts.hpp"
#include "common/record.hpp"
#include "common/try.hpp"
#include "common/utf8.hpp"
#include "verify/primitives.hpp"

namespace nembra::api {
namespace {

using common::Json;

constexpr std::array<common::FieldSpec, 6> kFields{
    {{"access_token"}, {"token_type"}, {"device_id"}, {"user_id"}, {"expires_at"}, {"scopes"}}};

void wipe(std::string& s) {
    // The compiler could drop a plain memset because the text is not read again; sodium_memzero is
    // made to stay.
    if (!s.empty()) sodium_memzero(s.data(), s.capacity());
    s.clear();
}

// Path bytes as text: each byte that does not start a well-formed UTF-8 sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t n = 1;
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b >= 0xC2 && b <= 0xDF)
            n = 2;
        else if (b >= 0xE0 && b <= 0xEF)
            n = 3;
        else if (b >= 0xF0 && b <= 0xF4)
            n = 4;
        else if (b >= 0x80)
            n = 0;
        // A sequence cut short is replaced byte by byte: a final E2 82 gives two U+FFFD, since E2
        // needs three bytes and 82 cannot start a sequence. One byte is skipped per replacement,
        // so valid text behind a bad byte survives.
        if (n > 0 && i + n <= bytes.size() && common::is_valid_utf8(bytes.substr(i, n))) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            common::append_utf8(out, U'\uFFFD');
            i += 1;
        }
    }
    return out;
}

} // namespace

std::expected<DeviceSession, std::string> device_session_from_value(const Json& value) {
    // The lambda gives TRY a function that returns JsonError; the message alone is passed on.
    auto read = [&]() -> std::expected<DeviceSession, common::JsonError> {
        auto f = TRY(common::Fields::read(value, kFields, {.record = "DeviceSession", .allow_array = true}));
        DeviceSession s;
        s.access_token = TRY(f.string("access_token"));
        s.token_type = TRY(f.string("token_type"));
        s.device_id = TRY(f.string("device_id"));
        s.user_id = TRY(f.string("user_id"));
        s.expires_at = TRY(f.u64("expires_at"));
        s.scopes = TRY(f.strings("scopes"));
        return s;
    };
    auto session = read();
    if (!session) return std::unexpected(session.error().message);
    return std::move(*session);
}

std::expected<DeviceSession, std::string> parse_device_session(std::string_view text) {
    common::ReadOptions options;
    options.max_depth = 8;
    auto value = common::parse_strict(text, options);
    if (!value) return std::unexpected(value.error().message);
    return device_session_from_value(*value);
}

std::expected<std::string, std::string> write_device_session(const DeviceSession& s) {
    common::RecordWriter writer;
    writer.begin_object()
        .field("access_token", s.access_token)
        .field("token_type", s.token_type)
        .field("device_id", s.device_id)
        .field("user_id", s.user_id)
        .field("expires_at", s.expires_at)
        .field("scopes", s.scopes)
        .end_object();
    auto text = writer.finish();
    if (!text) return std::unexpected(std::string(text::session_invalid));
    return std::move(*text);
}

// The path is hashed as it is written: a change in either part, even a trailing slash on the
// folder, names another secret, and a session stored under the old name is no longer found.
std::string credential_target_name(const platform::DesktopConfig& config) {
    const std::string material = config.api_origin + "|" + lossy_utf8(config.data_dir.native());
    return std::string(text::target_prefix) + verify::sha256_hex(std::string_view(material));
}

std::expected<std::optional<DeviceSession>, std::string>
load_device_session(const platform::DesktopConfig& config, platform::CredentialStore& store) {
    auto secret = store.read(credential_target_name(config));
    if (!secret) return std::unexpected(std::string(text::keyring_unavailable));
    if (!*secret) return std::optional<DeviceSession>();
    std::string blob = std::move(**secret);
    // Starts as a failure, so a blob over 4096 bytes is reported like one that does not parse.
    // This function deletes neither from the store. An absent secret is a success with an empty
    // optional.
    std::expected<DeviceSession, std::string> session = std::unexpected(std::string());
    if (blob.size() <= kMaxSessionBytes) session = parse_device_session(blob);
    wipe(blob);
    if (!session) return std::unexpected(std::string(text::keyring_session_invalid));
    return std::optional<DeviceSession>(std::move(*session));
}

std::expected<void, std::string> store_device_session(const platform::DesktopConfig& config,
                                                      const DeviceSession& session,
                                                      platform::CredentialStore& store) {
    auto json = TRY(write_device_session(session));
    std::string blob = std::move(json);
    std::expected<void, std::string> result;
    // The same limit as in load_device_session, so a session stored here is not refused for its
    // size later.
    if (blob.size() > kMaxSessionBytes)
        result = std::unexpected(std::string(text::session_too_large));
    else if (!store.write(credential_target_name(config), session.user_id, blob))
        result = std::unexpected(std::string(text::keyring_refused));
    wipe(blob);
    return result;
}

std::expected<void, std::string> delete_device_session(const platform::DesktopConfig& config,
                                                       platform::CredentialStore& store) {
    if (!store.remove(credential_target_name(config)))
        return std::unexpected(std::string(text::keyring_delete_failed));
    return {};
}

} // namespace nembra::api
