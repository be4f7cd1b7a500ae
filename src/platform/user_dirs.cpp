/*
 * Works out folders from environment variables and the `user-dirs.dirs` text file.
 * `save_dialog_folder` tries its candidates in order and checks that each one exists, while
 * `xdg_user_dir` only reports what the file says, so its result may name a folder that is not
 * there.
 */
#include "platform/user_dirs.hpp"

#include <string>
#include <system_error>

#include "platform/files.hpp"

namespace nembra::platform {

namespace {

bool is_folder(const std::filesystem::path& path) {
    // The error_code overload keeps a missing or unreadable path from throwing; it simply counts
    // as no folder.
    std::error_code error;
    return std::filesystem::is_directory(path, error);
}

} // namespace

std::optional<std::filesystem::path> xdg_user_dir(const Environment& env, std::string_view name) {
    auto home = env("HOME");
    if (!home || home->empty() || (*home)[0] != '/') return std::nullopt;
    std::filesystem::path config = std::filesystem::path(*home) / ".config";
    if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && (*xdg)[0] == '/') config = *xdg;
    auto dirs = read_file_limited(config / "user-dirs.dirs", 65536);
    if (!dirs) return std::nullopt;
    // For `DOCUMENTS` the key is `XDG_DOCUMENTS_DIR="`, opening quote included, so the value
    // starts right after it.
    const std::string key = "XDG_" + std::string(name) + "_DIR=\"";
    std::string_view rest = *dirs;
    while (!rest.empty()) {
        auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        if (!line.starts_with(key) || !line.ends_with('"')) continue;
        std::string_view value = line.substr(key.size(), line.size() - key.size() - 1);
        std::string folder =
            value.starts_with("$HOME") ? *home + std::string(value.substr(5)) : std::string(value);
        // A relative or empty value does not end the search: a later line with the same key can
        // still supply the folder.
        if (!folder.empty() && folder[0] == '/') return std::filesystem::path(folder);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path>
save_dialog_folder(const std::optional<std::filesystem::path>& last_opened, const Environment& env) {
    if (last_opened && last_opened->has_parent_path() && is_folder(last_opened->parent_path()))
        return last_opened->parent_path();
    if (auto documents = xdg_user_dir(env, "DOCUMENTS"); documents && is_folder(*documents)) return documents;
    if (auto home = env("HOME"); home && !home->empty() && (*home)[0] == '/' && is_folder(*home))
        return std::filesystem::path(*home);
    return std::nullopt;
}

} // namespace nembra::platform
