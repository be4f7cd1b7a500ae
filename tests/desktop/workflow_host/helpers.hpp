// Workflow documents and data folders for the Workflows tab's host tests.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/json.hpp"
#include "library/catalogue_source.hpp"
#include "platform/config.hpp"

namespace nembra::desktop::workflow_host::testing {

namespace fs = std::filesystem;
using common::Json;

// Confirmation starts out as false, so a test that later finds it true knows the code under test
// set it. Leaving out `bindings` gives an empty object, not null; a test that wants null has to
// assign it afterwards.
inline Json node(const std::string& id, const std::string& action_ref, Json bindings = Json::object()) {
    return Json{{"id", id},
                {"action_ref", action_ref},
                {"input_bindings", std::move(bindings)},
                {"requires_confirmation", false}};
}

// A valid document of `nodes` nodes ("n0", "n1", ...) on tool `tool` and `edges` edges n0 -> n0.
inline Json document(std::size_t nodes = 1, std::size_t edges = 0, const std::string& tool = "outil") {
    Json doc{{"workflow_version", "1.0"},
             {"id", "parcours-1"},
             {"name", "Parcours"},
             {"nodes", Json::array()},
             {"edges", Json::array()}};
    for (std::size_t i = 0; i < nodes; ++i)
        doc["nodes"].push_back(node("n" + std::to_string(i), tool + ".run"));
    // The edges are identical loops on n0, since the tests that use them care about their number
    // alone.
    for (std::size_t i = 0; i < edges; ++i)
        doc["edges"].push_back(Json{{"from", "n0"}, {"to", "n0"}});
    return doc;
}

// One literal binding on the first node.
inline Json with_literal(const std::string& pointer, Json value) {
    Json doc = document();
    // The pointer is used whole as one member name: "/text" becomes the key "/text" of the
    // bindings, not a path to walk.
    doc["nodes"][0]["input_bindings"][pointer] = Json{{"value", std::move(value)}};
    return doc;
}

// A catalogue out of reach: every request fails as unavailable. Its revocation check passes, or fails
// with `revocation_failure` when one is given.
class OfflineCatalogue final : public library::Catalogue {
public:
    explicit OfflineCatalogue(std::optional<std::string> revocation_failure = std::nullopt)
        : revocation_failure_(std::move(revocation_failure)) {}

    std::expected<contract::ToolDetail, library::ApiError> fetch_tool_detail(std::string_view) override {
        return std::unexpected(library::ApiError::unavailable());
    }
    std::expected<std::unique_ptr<library::Download>, library::ApiError>
    open_download(const contract::Descriptor&, const std::atomic<bool>&) override {
        return std::unexpected(library::ApiError::unavailable());
    }
    std::expected<bool, library::ApiError> check_remote_fingerprint(const contract::Descriptor&) override {
        return std::unexpected(library::ApiError::unavailable());
    }
    std::expected<void, std::string> check_artifact_revocation(const platform::DesktopConfig&,
                                                               const contract::Descriptor&) override {
        // The text is copied out rather than moved, so a second call fails with the same words.
        if (revocation_failure_) return std::unexpected(*revocation_failure_);
        return {};
    }

private:
    std::optional<std::string> revocation_failure_;
};

// A value that cannot be written counts as 0, a size no written value has, as even an empty object
// takes two bytes.
inline std::size_t compact_size(const Json& value) {
    return common::write_compact(value).value_or("").size();
}

// A private folder removed at the end of the test.
class TempDir {
public:
    TempDir() {
        // mkdtemp replaces the X's inside the string itself, so the pattern must be a writable
        // string, and it holds the folder's real name only after the call succeeds.
        std::string pattern = (fs::temp_directory_path() / "nembra-wf-XXXXXX").string();
        if (mkdtemp(pattern.data())) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        // The overload taking an error code keeps a failed removal from throwing out of the
        // destructor.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The trust file is placed inside the test's own data folder, so both paths go away with the
// TempDir that holds them.
inline platform::DesktopConfig config_for(const fs::path& data_dir) {
    platform::DesktopConfig config;
    config.api_origin = "https://api.example";
    config.environment = "production";
    config.data_dir = data_dir;
    config.trust_path = data_dir / "trust.json";
    config.offline = true;
    return config;
}

inline void write_bytes(const fs::path& p, std::string_view bytes) {
    // An output stream creates the file but not its folders. A file already there is cut to
    // nothing first, so the new bytes replace the old ones.
    fs::create_directories(p.parent_path());
    // The stream is a temporary: it is flushed and closed at the end of this statement, so a
    // reader opened after the call sees all the bytes.
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // A file that cannot be opened reads as an empty string, just like an empty file.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace nembra::desktop::workflow_host::testing
