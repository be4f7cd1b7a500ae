// A data folder with one installed tool, laid out as the library keeps it: the signed package and its
// descriptor under installed/<id>/<version>, library.json naming that version, and a trust file.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

#include <chrono>

#include "api/trust_checks.hpp"
#include "pack/package_fixture.hpp"
#include "platform/config.hpp"
#include "verify/anchors.hpp"
#include "verify/documents.hpp"
#include "verify/primitives.hpp"

namespace nembra::desktop::testing {

namespace fs = std::filesystem;

inline const nembra::testing::TestKey kRoot(60), kSigner(61), kRevocationRoot(62);

inline void write_file(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline pack::Bytes wasm_bytes(const std::string& name) {
    std::string text = read_text(fs::path(NEMBRA_TOOLS_DIR) / (name + ".wasm"));
    return pack::Bytes(text.begin(), text.end());
}

inline fs::path make_temp_dir(const char* stem) {
    std::string pattern = (fs::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) return {};
    return pattern;
}

// A signed revocation list valid for the next 20 hours (a list spans at most a day), cached as an earlier
// online start leaves it, for the origins the tests use (the built-in production origin and
// https://api.example); its root lies beside the trust file. Offline starts check the installed version
// against it.
inline void cache_revocation_list(const fs::path& data_dir, const fs::path& trust) {
    const std::uint64_t now =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count());
    const verify::RootKey root{"rev-root", kRevocationRoot.public_b64()};
    write_file(trust.parent_path() / "revocation-root.json",
               verify::root_key_text(root.id, root.public_key_base64));
    auto list =
        nembra::testing::revocation_list(kRevocationRoot, 1, {}, {}, now - 3'600'000, now + 72'000'000);
    const std::string cache =
        verify::write_revocation_cache(verify::RevocationCache{list, now - 60'000}).value_or("");
    auto production =
        platform::DesktopConfig::from_env([&](std::string_view name) -> std::optional<std::string> {
            if (name == platform::kEnvDataDir) return data_dir.string();
            return std::nullopt;
        });
    for (std::string origin :
         {production ? production->api_origin : std::string(), std::string("https://api.example")}) {
        if (origin.empty()) continue;
        platform::DesktopConfig config;
        config.api_origin = origin;
        config.data_dir = data_dir;
        config.trust_path = trust;
        write_file(api::revocation_cache_path(config, root), cache);
    }
}

struct InstalledTool {
    fs::path package_path;
    fs::path trust_path;
};

// Signs the package with the test key and lays it out as the library does, with a trust file that
// vouches for that key and an index naming the version as current.
inline InstalledTool install_package(const fs::path& data_dir, const nembra::testing::PackageSpec& spec) {
    const std::string id = spec.manifest["id"].get<std::string>();
    const std::string version = spec.manifest["version"].get<std::string>();
    pack::Bytes package = nembra::testing::build_package(spec);
    auto descriptor = nembra::testing::descriptor_for(package, kSigner, "release-1", id, version);
    fs::path folder = data_dir / "installed" / id / version;
    write_file(folder / "package.tool", nembra::testing::text_of(package));
    write_file(folder / "package.tool.json", verify::write_descriptor_json(descriptor));
    fs::path trust = data_dir / "trust.json";
    verify::HostTrust host{
        nembra::testing::root_key(kRoot),
        nembra::testing::signed_keys(kRoot, {nembra::testing::trust_key(kSigner, "release-1")}), 1};
    write_file(trust, verify::write_host_trust_pretty(host));
    common::Json index = {{"schema_version", 1}, {"revision", 1}, {"tools", common::Json::object()}};
    if (auto existing = common::parse_strict(read_text(data_dir / "library.json"));
        existing && existing->is_object())
        index = *existing;
    index["tools"][id] = {
        {"current", version},
        {"previous", nullptr},
        {"versions",
         {{version, {{"sha256", verify::sha256_hex(verify::ByteView(package))}, {"blocked", false}}}}},
        {"pending", nullptr}};
    write_file(data_dir / "library.json", common::write_compact(index).value_or(""));
    cache_revocation_list(data_dir, trust);
    return {folder / "package.tool", trust};
}

// Tool `id` (version 1.0.0 unless told, named `name`) built from tools/<wasm>.c, declaring storage.read
// unless told, with one action "count". The index names only this version.
inline InstalledTool install_tool(const fs::path& data_dir, const std::string& id, const std::string& name,
                                  const std::string& wasm = "session", const std::string& version = "1.0.0",
                                  const std::vector<std::string>& permissions = {"storage.read"}) {
    nembra::testing::PackageSpec spec;
    spec.manifest["id"] = id;
    spec.manifest["version"] = version;
    spec.manifest["name"] = name;
    spec.manifest["permissions"] = permissions;
    spec.contract["tool_id"] = id;
    common::Json action = contract::fixtures::action("count");
    action["input_schema"] = common::Json{{"type", "object"}};
    action["output_schema"] = common::Json{{"type", "object"}};
    spec.contract["actions"] = common::Json::array({action});
    spec.module = wasm_bytes(wasm);
    return install_package(data_dir, spec);
}

// A demo tool of tools/<name>/ (its manifest, contract and icon) with its built module.
inline InstalledTool install_demo_tool(const fs::path& data_dir, const fs::path& tools_source,
                                       const std::string& name, const std::string& module) {
    nembra::testing::PackageSpec spec;
    spec.manifest = contract::fixtures::parse(read_text(tools_source / name / "manifest.json"));
    spec.contract = contract::fixtures::parse(read_text(tools_source / name / "contract.json"));
    std::string icon = read_text(tools_source / name / spec.manifest["icon_path"].get<std::string>());
    spec.icon = pack::Bytes(icon.begin(), icon.end());
    spec.module = wasm_bytes(module);
    return install_package(data_dir, spec);
}

} // namespace nembra::desktop::testing
