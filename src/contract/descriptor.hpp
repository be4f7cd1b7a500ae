// The signed descriptor of a package file as a record (the catalogue's tool detail embeds one).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "common/record.hpp"
#include "contract/records.hpp"

namespace nembra::contract {

struct Descriptor {
    std::uint8_t schema_version = 0;
    std::string tool_id;
    std::string version;
    std::string abi_version;
    std::string sha256;
    std::string signing_key_id;
    std::string signature;
    friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

// Reads an object with exactly the seven members, or an array of exactly seven values in declared order.
// `schema_version` must be a plain integer 0..255 (1.0 is refused); the others JSON strings. Nothing
// else is checked here: the artifact schema and the signature checks belong to the caller.
std::expected<Descriptor, ReadError> descriptor_from_value(Json&& value);
std::expected<Descriptor, ReadError> descriptor_from_value(const Json& value);

// All seven members, keys sorted.
Json descriptor_to_value(const Descriptor& descriptor);

// All seven members in declared order, compact.
void write_record(common::RecordWriter& w, const Descriptor& descriptor);
std::string write_descriptor_compact(const Descriptor& descriptor);

} // namespace nembra::contract
