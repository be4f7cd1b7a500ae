// Revocation lists as records: the signed list, its entries and the cache file that keeps the last
// verified list. Readers check shape and member types only; the rules and the signature are
// revocation.hpp's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "verify/record_io.hpp"
#include "verify/records.hpp"

namespace nembra::verify {
namespace revocation {

// One revoked package version.
struct Artifact {
    std::string tool_id;
    std::string version;
    std::string sha256;
    friend bool operator==(const Artifact&, const Artifact&) = default;
};

// A revocation list signed by a root key. Equality compares the lists element by element in stored order.
struct Document {
    std::uint8_t schema_version = 0;
    std::uint64_t version = 0;
    std::uint64_t issued_at = 0;
    std::uint64_t valid_until = 0; // exclusive
    std::string root_key_id;
    std::vector<std::string> revoked_keys;
    std::vector<Artifact> revoked_artifacts;
    std::string signature;
    friend bool operator==(const Document&, const Document&) = default;
};

} // namespace revocation

using revocation::Artifact;

// The revocation cache file: the last list the client verified, and when it last stored the file.
struct RevocationCache {
    revocation::Document document;
    std::uint64_t seen = 0;
    friend bool operator==(const RevocationCache&, const RevocationCache&) = default;
};

// The cache file is read with this limit, so no longer text is ever written.
inline constexpr std::size_t kRevocationCacheMaxBytes = 1'048'576;

// Reader over a parsed value (the web API body; its repeated members were already folded, last wins).
std::expected<revocation::Document, ReadError> deserialize_revocation_document(const common::Json& value);

// Readers of JSON text: object or array form at every level, repeated members refused, only white space
// after the value.
std::expected<revocation::Document, ReadError> parse_revocation_document(std::string_view text);
std::expected<RevocationCache, ReadError> parse_revocation_cache(std::string_view text);

// Compact text in declared member order, no whitespace, no final line feed.
std::string write_revocation_document_compact(const revocation::Document& document);

// The cache file's text: {"document":…,"seen":…}. Refused when it would not be valid UTF-8 or would
// exceed kRevocationCacheMaxBytes (a list can pass its checks yet grow past the limit once written in
// object form), so a stored cache always reads back.
std::expected<std::string, CacheWriteError> write_revocation_cache(const RevocationCache& cache);

} // namespace nembra::verify
