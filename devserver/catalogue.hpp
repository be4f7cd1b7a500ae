// The development catalogue: tool packages built at start-up from the demo tools' sources and modules,
// signed with the development release key, and the search, detail and download views over them.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "contract/catalogue_records.hpp"
#include "devserver/zip_writer.hpp"
#include "verify/records.hpp"

namespace nembra::devserver {

using common::Json;

// One published version of one tool.
struct Package {
    contract::ToolDetail detail; // summary, manifest, contract, descriptor
    Bytes bytes;                 // the package file
    std::filesystem::path path;  // where it was written
};

// Where the sources come from, and where the built packages go.
struct CatalogueSources {
    std::filesystem::path listing;     // catalogue.json: the entries and their overrides
    std::filesystem::path tools_dir;   // <tool>/manifest.json, contract.json, assets/...
    std::filesystem::path modules_dir; // <tool>.wasm
    std::filesystem::path output_dir;  // <id>/<version>/<id>-<version>.tool and its descriptor
};

struct SearchParams {
    std::size_t limit = 24;
    std::string sort = "recent";
    std::string q;
    std::string category;
    std::optional<std::string> cursor;
};

class Catalogue {
public:
    // Builds, signs, writes and checks every package against the development trust; any failure stops the
    // start-up with a message naming the entry.
    static std::expected<Catalogue, std::string> build(const CatalogueSources& sources,
                                                       const verify::HostTrust& trust, std::uint64_t now);

    // The newest version of each tool, in listing order.
    const std::vector<const Package*>& latest() const { return latest_; }
    const Package* find_latest(std::string_view id) const;
    const Package* find(std::string_view id, std::string_view version) const;
    std::size_t package_count() const { return packages_.size(); }

    // A ToolList page, or a French/English reason for a 400 answer.
    std::expected<Json, std::string> search(const SearchParams& params) const;
    Json detail_value(const Package& package) const;
    Json actions_value(const Package& package) const;

private:
    std::map<std::pair<std::string, std::string>, Package> packages_; // (id, version)
    std::vector<const Package*> latest_;
};

} // namespace nembra::devserver
