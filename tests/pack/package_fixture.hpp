// Tool packages made at test time: the four files, zipped, with a descriptor signed by a seeded key.
#pragma once

#include <string>

#include "contract/fixtures.hpp"
#include "pack/archive.hpp"
#include "pack/wasm_fixtures.hpp"
#include "pack/zip_writer.hpp"
#include "verify/descriptor.hpp"
#include "verify/signing.hpp"

namespace nembra::testing {

inline std::string text_of(const pack::Bytes& b) {
    return {b.begin(), b.end()};
}

// The ingredients of one package, with defaults that form a valid one. A test changes a field and
// calls files() or build_package afterwards, since the entries are computed from the fields at
// that moment.
struct PackageSpec {
    common::Json manifest = contract::fixtures::manifest();
    common::Json contract = contract::fixtures::contract();
    pack::Bytes module = module_bytes();
    pack::Bytes icon = to_bytes("<svg xmlns=\"http://www.w3.org/2000/svg\"/>");

    // The package's entries: the four referenced files.
    pack::PackageFiles files() const {
        pack::PackageFiles f;
        // JSON that cannot be written becomes an empty entry, so the problem shows up in the code
        // under test and not here.
        f["manifest.json"] = to_bytes(common::write_compact(manifest).value_or(""));
        f["contract.json"] = to_bytes(common::write_compact(contract).value_or(""));
        f["module.wasm"] = module;
        // The icon is stored under the path the manifest names, so changing icon_path moves the
        // file along with it.
        f[manifest.value("icon_path", std::string("assets/icon.svg"))] = icon;
        return f;
    }
};

inline pack::Bytes zip_files(const pack::PackageFiles& files) {
    Zip zip;
    for (const auto& [name, bytes] : files) {
        ZipEntry e;
        e.name = name;
        e.data = bytes;
        // Method 0 stores the bytes as they are and 8 deflates them, so the module lies
        // uncompressed inside the package.
        e.method = name == "module.wasm" ? 0 : 8;
        zip.entries.push_back(std::move(e));
    }
    return zip.build();
}

inline pack::Bytes build_package(const PackageSpec& spec = {}) {
    return zip_files(spec.files());
}

inline verify::Descriptor descriptor_for(const pack::Bytes& package, const TestKey& key,
                                         std::string key_id = "release-1", std::string tool_id = "text-tools",
                                         std::string version = "1.2.3") {
    verify::Descriptor d{
        1, std::move(tool_id), std::move(version), "1.0", verify::sha256_hex(package), std::move(key_id), ""};
    // Signing comes last because the signed text includes the digest and the other fields set
    // above. Changing one of those afterwards requires a new signature.
    d.signature = key.sign_b64(verify::artifact_text(d));
    return d;
}

inline verify::DecodedDescriptor decoded(const verify::Descriptor& d) {
    // The schema version moves from first place in Descriptor to last here.
    return verify::DecodedDescriptor{
        d.tool_id,        d.version,
        d.abi_version,    d.sha256,
        d.signing_key_id, verify::decode_signature_text(d.signature).value_or(verify::SignatureBytes{}),
        d.schema_version};
}

} // namespace nembra::testing
