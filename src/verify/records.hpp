// Typed records of the trust layer (descriptor, root key, signing key, key list, host trust) with their
// strict JSON readers and their writers. Readers check shape and member types only; meaning is checked
// by the verification (keys.hpp, descriptor.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/record.hpp"
#include "contract/descriptor.hpp"

namespace nembra::verify {

// Why a record could not be read: the one reader error of the system (contract::ReadError is the same type).
using ReadError = common::JsonError;

// The package descriptor record is shared with the catalogue's tool detail.
using contract::Descriptor;

struct RootKey {
    std::string id;
    std::string public_key_base64;
    friend bool operator==(const RootKey&, const RootKey&) = default;
};

struct TrustKey {
    std::string id;
    std::string public_key_base64;
    std::uint64_t not_before = 0;
    std::uint64_t expires = 0;
    bool revoked = false;
    friend bool operator==(const TrustKey&, const TrustKey&) = default;
};

struct SignedKeys {
    std::uint8_t schema_version = 0;
    std::uint64_t version = 0;
    std::uint64_t issued_at = 0;
    std::uint64_t expires = 0;
    std::string root_key_id;
    std::vector<TrustKey> keys;
    std::string signature;
    friend bool operator==(const SignedKeys&, const SignedKeys&) = default;
};

struct HostTrust {
    RootKey root;
    SignedKeys document;
    std::uint64_t minimum_version = 0;
    friend bool operator==(const HostTrust&, const HostTrust&) = default;
};

// Readers of JSON text: exactly one value, only space, tab, line feed or carriage return around it
// (no byte-order mark), object or array form, repeated members refused.
std::expected<HostTrust, ReadError> parse_host_trust(std::string_view text);
std::expected<std::vector<HostTrust>, ReadError> parse_host_trust_list(std::string_view text);
std::expected<RootKey, ReadError> parse_root_key(std::string_view text);
std::expected<SignedKeys, ReadError> parse_signed_keys(std::string_view text);
std::expected<TrustKey, ReadError> parse_trust_key(std::string_view text);

// Readers of an already parsed value (its repeated members were folded by the parser, last one winning).
std::expected<HostTrust, ReadError> deserialize_host_trust(const common::Json& value);
std::expected<RootKey, ReadError> deserialize_root_key(const common::Json& value);
std::expected<SignedKeys, ReadError> deserialize_signed_keys(const common::Json& value);
std::expected<TrustKey, ReadError> deserialize_trust_key(const common::Json& value);
// The descriptor reader over a parsed value (also reached through parse_descriptor, descriptor.hpp).
std::expected<Descriptor, ReadError> descriptor_visit_map(const common::Json& value);

// Each record into a writer, declared member order (RecordWriter::field finds these for nested records).
void write_record(common::RecordWriter& w, const RootKey& key);
void write_record(common::RecordWriter& w, const TrustKey& key);
void write_record(common::RecordWriter& w, const SignedKeys& keys);
void write_record(common::RecordWriter& w, const HostTrust& trust);

// Compact writers: declared member order, no whitespace, no final line feed.
std::string write_descriptor_json(const Descriptor& descriptor);
std::string write_root_key_compact(const RootKey& key);
std::string write_trust_key_compact(const TrustKey& key);
std::string write_signed_keys_compact(const SignedKeys& keys);

// The descriptor as a JSON object value (keys sorted, like every object value the host builds).
using contract::descriptor_to_value;

// Two-space indented form, one member or element per line, no final line feed. Deterministic: trust
// pinning names its file after these bytes.
std::string write_host_trust_pretty(const HostTrust& trust);

} // namespace nembra::verify
