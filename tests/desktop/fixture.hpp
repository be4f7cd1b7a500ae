// A data folder with one installed tool, laid out as the library keeps it: the signed package and its
// descriptor under installed/<id>/<version>, library.json naming that version, and a trust file.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include <stdlib.h>

#include "pack/package_fixture.hpp"
#include "verify/primitives.hpp"

namespace nembra::desktop::testing {

namespace fs = std::filesystem;

inline const nembra::testing::TestKey kRoot(60), kSigner(61);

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

struct InstalledTool {
    fs::path package_path;
    fs::path trust_path;
};

// Installs tool `id` (version 1.0.0, named `name`) built from tools/<wasm>.c, declaring storage.read.
inline InstalledTool install_tool(const fs::path& data_dir, const std::string& id, const std::string& name,
                                  const std::string& wasm = "session") {
    nembra::testing::PackageSpec spec;
    spec.manifest["id"] = id;
    spec.manifest["version"] = "1.0.0";
    spec.manifest["name"] = name;
    spec.manifest["permissions"] = common::Json::array({"storage.read"});
    spec.contract["tool_id"] = id;
    common::Json action = contract::fixtures::action("count");
    action["input_schema"] = common::Json{{"type", "object"}};
    action["output_schema"] = common::Json{{"type", "object"}};
    spec.contract["actions"] = common::Json::array({action});
    spec.module = wasm_bytes(wasm);
    pack::Bytes package = nembra::testing::build_package(spec);
    auto descriptor = nembra::testing::descriptor_for(package, kSigner, "release-1", id, "1.0.0");
    fs::path folder = data_dir / "installed" / id / "1.0.0";
    write_file(folder / "package.tool", nembra::testing::text_of(package));
    write_file(folder / "package.tool.json", verify::write_descriptor_json(descriptor));
    fs::path trust = data_dir / "trust.json";
    verify::HostTrust host{
        nembra::testing::root_key(kRoot),
        nembra::testing::signed_keys(kRoot, {nembra::testing::trust_key(kSigner, "release-1")}), 1};
    write_file(trust, verify::write_host_trust_pretty(host));
    common::Json index = {{"schema_version", 1}, {"revision", 1}, {"tools", common::Json::object()}};
    index["tools"][id] = {
        {"current", "1.0.0"},
        {"previous", nullptr},
        {"versions",
         {{"1.0.0", {{"sha256", verify::sha256_hex(verify::ByteView(package))}, {"blocked", false}}}}},
        {"pending", nullptr}};
    write_file(data_dir / "library.json", common::write_compact(index).value_or(""));
    return {folder / "package.tool", trust};
}

} // namespace nembra::desktop::testing
