/*
 * Puts a launcher for one tool on the user's desktop. create_shortcut_blocking finds the
 * executable and the desktop folder, has the entry written under a file name made from the tool's
 * name, and turns the outcome into a text to show. The command line passes through two layers, the
 * quoting of Exec arguments and then the escaping of entry values, and their order matters.
 */
#include "desktop/shortcut.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <vector>

#include "common/utf8.hpp"
#include "desktop/process.hpp"
#include "desktop/texts.hpp"
#include "platform/user_dirs.hpp"

namespace nembra::desktop {

namespace {

struct CodePoint {
    char32_t value;
    std::string_view bytes;
};

// Splits valid UTF-8 into code points; an invalid byte stands alone as U+FFFD.
std::vector<CodePoint> code_points(std::string_view s) {
    std::vector<CodePoint> out;
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length, and 0 marks a byte that cannot start a sequence. For é,
        // bytes C3 A9: C3 >> 5 is 6, so two bytes; the payload 3 shifted by 6 and joined with hex
        // 29 gives E9.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) {
            out.push_back({U'\uFFFD', s.substr(i, 1)});
            ++i;
            continue;
        }
        char32_t v = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
        bool ok = true;
        for (std::size_t k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xc0) != 0x80) ok = false;
            v = (v << 6) | (c & 0x3f);
        }
        if (!ok) {
            // Steps over one byte, so what follows a broken lead is read again: C3 41 gives
            // U+FFFD, then the letter A.
            out.push_back({U'\uFFFD', s.substr(i, 1)});
            ++i;
            continue;
        }
        out.push_back({v, s.substr(i, len)});
        i += len;
    }
    return out;
}

bool is_dropped(char32_t c) {
    if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
    // A range over the literal also visits its terminating zero, which the test skips.
    for (char32_t f : U"<>:\"/\\|?*")
        if (f != 0 && c == f) return true;
    return false;
}

// A desktop entry string value: backslash, line ends and tabs escaped; a leading space kept as \s.
std::string escape_value(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case ' ':
            out += i == 0 ? "\\s" : " ";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
                break; // no other control character survives
            out += c;
        }
    }
    return out;
}

// One Exec argument in double quotes, with the characters the Exec rules reserve escaped; "%" doubled.
std::string quote_exec_argument(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out + "\"";
}

} // namespace

// HOME has to be an absolute path even when the user directories name a desktop; without it there
// is no result.
std::optional<platform::Path> desktop_folder(const platform::Environment& env) {
    auto home = env("HOME");
    if (!home || home->empty() || (*home)[0] != '/') return std::nullopt;
    if (auto named = platform::xdg_user_dir(env, "DESKTOP")) return named;
    return platform::Path(*home) / "Desktop";
}

platform::Path sanitize_file_name(const platform::Path& desktop, std::string_view name,
                                  std::string_view tool_id) {
    // “Calc: A/B. ” loses the colon and the slash, then the outer space, then the final dot, and
    // becomes “Calc AB.desktop”. If the slash stayed, the name would point into a subfolder.
    std::vector<CodePoint> kept;
    for (const auto& cp : code_points(name))
        if (!is_dropped(cp.value)) kept.push_back(cp);
    std::size_t begin = 0, end = kept.size();
    while (begin < end && common::is_white_space(kept[begin].value))
        ++begin;
    while (end > begin && common::is_white_space(kept[end - 1].value))
        --end;
    while (end > begin && (kept[end - 1].value == U'.' || kept[end - 1].value == U' '))
        --end;
    std::string text;
    for (std::size_t i = begin; i < end; ++i)
        text += kept[i].bytes;
    // A name made wholly of dropped or trimmed characters falls back to the tool id.
    if (text.empty()) text = tool_id;
    return desktop / (text + ".desktop");
}

// Outside developer builds the list is empty, so Exec starts the program directly, without env.
std::vector<LaunchSetting> shortcut_launch_settings([[maybe_unused]] const platform::Environment& env) {
    std::vector<LaunchSetting> settings;
#ifdef NEMBRA_DEVELOPER_BUILD
    // The offline switch and the test hooks stay out: the shortcut is for everyday starts.
    for (std::string_view name :
         {"NEMBRA_DESKTOP_DATA_DIR", "NEMBRA_DESKTOP_TRUST", "NEMBRA_DESKTOP_API_ORIGIN",
          "NEMBRA_DEV_API_PORT", "NEMBRA_DEV_CA_FILE", "NEMBRA_DEV_WEB_ORIGIN"})
        if (auto value = env(name)) settings.emplace_back(std::string(name), std::move(*value));
#endif
    return settings;
}

std::string desktop_entry_text(const platform::Path& executable, std::string_view tool_id,
                               std::string_view name, const std::vector<LaunchSetting>& settings) {
    std::string exec;
    if (!settings.empty()) {
        // env sets the variables for the program it starts: one setting gives env "KEY=value"
        // "/opt/app" --tool id.
        exec = "env ";
        for (const auto& [key, value] : settings)
            exec += quote_exec_argument(key + "=" + value) + " ";
    }
    exec += quote_exec_argument(executable.string()) + " --tool " + std::string(tool_id);
    std::string out = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
    out += "Name=" + escape_value(name) + "\n";
    out += "Comment=" + escape_value(name) + "\n";
    // Quoted first, escaped second, as a reader undoes them in the reverse order: a $ in a path
    // becomes \$ by quoting and \\$ in the file.
    out += "Exec=" + escape_value(exec) + "\n";
    if (executable.has_parent_path()) out += "Path=" + escape_value(executable.parent_path().string()) + "\n";
    out += "Terminal=false\n";
    return out;
}

std::expected<bool, std::string> create_desktop_shortcut(const platform::Path& desktop,
                                                         const platform::Path& executable,
                                                         std::string_view tool_id, std::string_view name,
                                                         const std::vector<LaunchSetting>& settings) {
    // The id goes into Exec without quotes and may serve as the file name, so its form is checked
    // before either use.
    if (!platform::is_tool_id(tool_id)) return std::unexpected(std::string(text::invalid_id));
    platform::Path path = sanitize_file_name(desktop, name, tool_id);
    struct stat st {};
    // False means the name is taken; the existing file is left untouched.
    if (::stat(path.c_str(), &st) == 0) return false;
    if (!platform::write_file_atomic(path, desktop_entry_text(executable, tool_id, name, settings)))
        return std::unexpected(std::string(text::shortcut_impossible));
    // Desktop environments launch only entries marked executable.
    ::chmod(path.c_str(), 0755);
    return true;
}

// The result is a text in each case; an existing shortcut is an ordinary outcome with its own
// text, not an error.
std::string create_shortcut_blocking(std::string_view tool_id, std::string_view name,
                                     const platform::Environment& env) {
    auto exe = self_executable_path();
    if (!exe) return std::string(text::app_not_found);
    auto desktop = desktop_folder(env);
    if (!desktop) return std::string(text::desktop_not_found);
    auto created = create_desktop_shortcut(*desktop, *exe, tool_id, name, shortcut_launch_settings(env));
    if (!created) return created.error();
    return std::string(*created ? text::shortcut_added : text::shortcut_exists);
}

} // namespace nembra::desktop
