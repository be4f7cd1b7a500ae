// A temporary folder removed with its content at the end of a test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace nembra::capabilities::testing {

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "nembra-caps-XXXXXX").string();
        // mkdtemp replaces the X's in place, so the pattern must be a writable string.
        path_ = ::mkdtemp(pattern.data());
        // Resolves symbolic links in the temporary folder's own path, so tests can compare against
        // resolved paths.
        path_ = std::filesystem::canonical(path_);
    }
    ~TempDir() {
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path write(std::string_view name, std::string_view bytes) const {
        auto p = path_ / name;
        // The temporary stream closes at the end of this statement, before the path is returned.
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }

private:
    std::filesystem::path path_;
};

inline std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace nembra::capabilities::testing
