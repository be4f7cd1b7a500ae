// Runtime release-channel documents as records: the envelope the web API serves, the signed document and
// its releases, and the cache file that keeps the last accepted envelope. Readers check shape and member
// types only; the rules and signatures are runtime_channels.hpp's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "verify/record_io.hpp"
#include "verify/records.hpp"

namespace nembra::verify {
namespace runtime {

struct Web {
    std::string origin;
    std::string version_url;
    std::string bundle_sha256;
    std::string script_integrity;
    friend bool operator==(const Web&, const Web&) = default;
};

// The desktop build a release channel may offer to this program: the Linux one (a channel's build for
// another system is refused, never offered).
inline constexpr std::string_view kDesktopPlatform = "linux-x64";

struct Desktop {
    std::string version;
    std::string platform; // kDesktopPlatform
    std::string url;
    std::string sha256;
    bool code_signed = false;
    friend bool operator==(const Desktop&, const Desktop&) = default;
};

struct Release {
    std::string runtime_version;
    std::vector<std::string> abi_versions;
    std::vector<std::uint8_t> protocol_versions;
    std::vector<std::string> ui_schema_versions;
    Web web;
    std::optional<Desktop> desktop;
    friend bool operator==(const Release&, const Release&) = default;
};

struct Channels {
    std::optional<Release> stable;
    std::optional<Release> staging;
    friend bool operator==(const Channels&, const Channels&) = default;
};

struct Document {
    std::uint8_t schema_version = 0;
    std::uint64_t sequence = 0;
    std::uint64_t issued_at = 0;
    std::uint64_t expires = 0; // exclusive
    Channels channels;
    std::string signing_key_id;
    std::string signature;
    friend bool operator==(const Document&, const Document&) = default;
};

// The signed document with the key list that holds the key which signed it.
struct Envelope {
    Document document;
    SignedKeys keys;
    friend bool operator==(const Envelope&, const Envelope&) = default;
};

} // namespace runtime

using runtime::Channels;
using runtime::Desktop;
using runtime::Envelope;
using runtime::Release;
using runtime::Web;

// The runtime-channels cache file: the last accepted envelope and when it was stored.
struct RuntimeChannelsCache {
    Envelope envelope;
    std::uint64_t seen = 0;
    friend bool operator==(const RuntimeChannelsCache&, const RuntimeChannelsCache&) = default;
};

// The cache file is read with this limit, so no longer text is ever written.
inline constexpr std::size_t kRuntimeChannelsCacheMaxBytes = 65'536;

// Reader over a parsed value (the web API body; repeated members already folded, last wins).
std::expected<Envelope, ReadError> deserialize_runtime_envelope(const common::Json& value);

// Reader of the cache file's JSON text: object or array form at every level, repeated members refused.
std::expected<RuntimeChannelsCache, ReadError> parse_runtime_channels_cache(std::string_view text);

// Compact writers: declared member order, absent optional records as null, no whitespace.
std::string write_web_compact(const Web& web);
std::string write_desktop_compact(const Desktop& desktop);
std::string write_release_compact(const Release& release);
std::string write_channels_compact(const Channels& channels);
std::string write_runtime_document_compact(const runtime::Document& document);
std::string write_envelope_compact(const Envelope& envelope);

// The cache file's text: {"envelope":…,"seen":…}. Refused when it would not be valid UTF-8 or would
// exceed kRuntimeChannelsCacheMaxBytes (an envelope of up to 1 MiB can pass its checks), so a stored
// cache always reads back.
std::expected<std::string, CacheWriteError> write_runtime_channels_cache(const RuntimeChannelsCache& cache);

// The document as a JSON value (objects sorted by member name, absent releases and desktop builds as
// null). Two documents give equal values exactly when they are equal.
common::Json runtime_document_to_value(const runtime::Document& document);

} // namespace nembra::verify
