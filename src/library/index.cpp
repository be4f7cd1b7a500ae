#include "library/index.hpp"

#include <set>
#include <sys/stat.h>

#include "common/json.hpp"
#include "library/installed.hpp"
#include "library/texts.hpp"
#include "library/versions.hpp"

namespace nembra::library {
namespace {

using common::Json;

std::unexpected<Text> fail(std::string_view t) {
    return std::unexpected(Text(t));
}

// Where a value sits in the file's record structure: records refuse repeated keys, the two maps keep the
// last value of a repeated key.
enum class Role { Index, ToolsMap, Entry, VersionsMap, Version, Pending, Other };

Role child_role(Role parent, std::string_view key, std::size_t index, bool in_array) {
    switch (parent) {
    case Role::Index:
        return (in_array ? index == 2 : key == "tools") ? Role::ToolsMap : Role::Other;
    case Role::ToolsMap:
        return in_array ? Role::Other : Role::Entry;
    case Role::Entry:
        if (in_array ? index == 2 : key == "versions") return Role::VersionsMap;
        if (in_array ? index == 3 : key == "pending") return Role::Pending;
        return Role::Other;
    case Role::VersionsMap:
        return in_array ? Role::Other : Role::Version;
    default:
        return Role::Other;
    }
}

// SAX pass that only looks for keys repeated inside one record.
class DuplicateScan : public nlohmann::json_sax<Json> {
public:
    bool duplicate = false;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        Frame& f = frames_.back();
        if (f.role != Role::ToolsMap && f.role != Role::VersionsMap && !f.keys.insert(k).second) {
            duplicate = true;
            return false;
        }
        f.key = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    struct Frame {
        Role role;
        bool array;
        std::set<std::string> keys;
        std::string key;
        std::size_t index = 0;
    };

    Role next_role() {
        if (frames_.empty()) return Role::Index;
        Frame& f = frames_.back();
        return child_role(f.role, f.key, f.array ? f.index++ : 0, f.array);
    }
    bool value() {
        next_role();
        return true;
    }
    bool open(bool array) {
        Role role = next_role();
        frames_.push_back(Frame{role, array, {}, {}, 0});
        return true;
    }
    bool close() {
        frames_.pop_back();
        return true;
    }

    std::vector<Frame> frames_;
};

bool is_null(const Json* v) {
    return v == nullptr || v->is_null();
}

std::optional<std::string> read_string(const Json* v) {
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<bool> read_bool(const Json* v) {
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

constexpr common::FieldSpec kIndexFields[] = {{"schema_version"}, {"revision"}, {"tools"}};
constexpr common::FieldSpec kEntryFields[] = {
    {"current"}, {"previous", false}, {"versions"}, {"pending", false}};
constexpr common::FieldSpec kVersionFields[] = {{"sha256"}, {"blocked"}};
constexpr common::FieldSpec kPendingFields[] = {{"previous"}, {"candidate"}, {"backup"}, {"had_data"}};

template <std::size_t N>
std::optional<common::RecordFields> record(const Json& value, const common::FieldSpec (&fields)[N]) {
    auto r = common::read_record(value, fields, common::RecordForm{.allow_array = true, .min_array = N});
    if (!r) return std::nullopt;
    return std::move(*r);
}

std::optional<VersionRecord> read_version(const Json& value) {
    auto f = record(value, kVersionFields);
    if (!f) return std::nullopt;
    auto sha = read_string((*f)[0]);
    auto blocked = read_bool((*f)[1]);
    if (!sha || !blocked) return std::nullopt;
    return VersionRecord{std::move(*sha), *blocked};
}

std::optional<PendingUpdate> read_pending(const Json& value) {
    auto f = record(value, kPendingFields);
    if (!f) return std::nullopt;
    auto previous = read_string((*f)[0]), candidate = read_string((*f)[1]), backup = read_string((*f)[2]);
    auto had_data = read_bool((*f)[3]);
    if (!previous || !candidate || !backup || !had_data) return std::nullopt;
    return PendingUpdate{std::move(*previous), std::move(*candidate), std::move(*backup), *had_data};
}

std::optional<LibraryEntry> read_entry(const Json& value) {
    auto f = record(value, kEntryFields);
    if (!f) return std::nullopt;
    LibraryEntry entry;
    auto current = read_string((*f)[0]);
    if (!current) return std::nullopt;
    entry.current = std::move(*current);
    if (!is_null((*f)[1])) {
        auto previous = read_string((*f)[1]);
        if (!previous) return std::nullopt;
        entry.previous = std::move(*previous);
    }
    const Json* versions = (*f)[2];
    if (!versions || !versions->is_object()) return std::nullopt;
    for (const auto& [version, item] : versions->items()) {
        auto v = read_version(item);
        if (!v) return std::nullopt;
        entry.versions.emplace(version, std::move(*v));
    }
    if (!is_null((*f)[3])) {
        auto pending = read_pending(*(*f)[3]);
        if (!pending) return std::nullopt;
        entry.pending = std::move(*pending);
    }
    return entry;
}

bool is_hex(std::string_view s, std::size_t size) {
    if (s.size() != size) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

void put_string(std::string& out, std::string_view s) {
    common::append_json_string(out, s);
}

void put_optional(std::string& out, const std::optional<std::string>& s) {
    if (s)
        put_string(out, *s);
    else
        out += "null";
}

void merge_rebuilt(LibraryIndex& index, const std::vector<InstalledVersion>& records) {
    for (const auto& r : records) {
        LibraryEntry& entry = index.tools[r.tool_id];
        entry.versions[r.version] = VersionRecord{r.sha256, false};
        if (entry.current.empty()) {
            entry.current = r.version;
        } else if (auto c = compare_versions(r.version, entry.current, true);
                   c && *c == std::strong_ordering::greater) {
            entry.current = r.version;
        }
    }
}

} // namespace

bool path_exists(const Path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Path index_path(const DesktopConfig& config) {
    return config.data_dir / "library.json";
}
Path marker_path(const DesktopConfig& config) {
    return config.data_dir / "library-managed";
}

std::expected<LibraryIndex, Text> parse_library_index(std::string_view text_in) {
    common::ReadOptions options;
    options.max_depth = 128;
    options.last_duplicate_wins = true;
    auto value = common::parse_strict(text_in, options);
    if (!value) return fail(text::index_damaged);
    {
        DuplicateScan scan;
        if (!Json::sax_parse(text_in, &scan) || scan.duplicate) return fail(text::index_damaged);
    }
    auto f = record(*value, kIndexFields);
    if (!f) return fail(text::index_damaged);
    LibraryIndex index;
    const Json* schema = (*f)[0];
    const Json* revision = (*f)[1];
    const Json* tools = (*f)[2];
    if (!schema->is_number_unsigned() || schema->get<std::uint64_t>() > 255) return fail(text::index_damaged);
    if (!revision->is_number_unsigned()) return fail(text::index_damaged);
    if (!tools->is_object()) return fail(text::index_damaged);
    index.schema_version = static_cast<std::uint8_t>(schema->get<std::uint64_t>());
    index.revision = revision->get<std::uint64_t>();
    for (const auto& [id, item] : tools->items()) {
        auto entry = read_entry(item);
        if (!entry) return fail(text::index_damaged);
        index.tools.emplace(id, std::move(*entry));
    }
    return index;
}

std::string write_library_index(const LibraryIndex& index) {
    std::string out = "{\"schema_version\":" + std::to_string(index.schema_version) +
                      ",\"revision\":" + std::to_string(index.revision) + ",\"tools\":{";
    bool first_tool = true;
    for (const auto& [id, entry] : index.tools) {
        if (!first_tool) out += ',';
        first_tool = false;
        put_string(out, id);
        out += ":{\"current\":";
        put_string(out, entry.current);
        out += ",\"previous\":";
        put_optional(out, entry.previous);
        out += ",\"versions\":{";
        bool first_version = true;
        for (const auto& [version, record] : entry.versions) {
            if (!first_version) out += ',';
            first_version = false;
            put_string(out, version);
            out += ":{\"sha256\":";
            put_string(out, record.sha256);
            out += record.blocked ? ",\"blocked\":true}" : ",\"blocked\":false}";
        }
        out += "},\"pending\":";
        if (entry.pending) {
            out += "{\"previous\":";
            put_string(out, entry.pending->previous);
            out += ",\"candidate\":";
            put_string(out, entry.pending->candidate);
            out += ",\"backup\":";
            put_string(out, entry.pending->backup);
            out += entry.pending->had_data ? ",\"had_data\":true}" : ",\"had_data\":false}";
        } else {
            out += "null";
        }
        out += '}';
    }
    out += "}}";
    return out;
}

std::expected<LibraryIndex, Text> load_library_index(const DesktopConfig& config) {
    if (!path_exists(index_path(config))) {
        if (path_exists(marker_path(config))) return fail(text::index_missing);
        LibraryIndex index;
        merge_rebuilt(index, rebuild_library_index(config).versions);
        return index;
    }
    auto bytes = platform::read_file_limited(index_path(config), kIndexMaxBytes);
    if (!bytes) return std::unexpected(bytes.error());
    auto parsed = parse_library_index(*bytes);
    if (!parsed) return parsed;
    LibraryIndex& index = *parsed;
    if (index.schema_version != 1 || index.tools.size() > kMaxTools) return fail(text::index_incompatible);
    for (const auto& [id, entry] : index.tools) {
        if (!platform::is_tool_id(id)) return fail(text::index_inconsistent);
        if (entry.versions.empty() || entry.versions.size() > kMaxVersions)
            return fail(text::index_inconsistent);
        if (!entry.versions.contains(entry.current)) return fail(text::index_inconsistent);
        if (entry.previous && !entry.versions.contains(*entry.previous))
            return fail(text::index_inconsistent);
        for (const auto& [version, record] : entry.versions) {
            if (auto folder = platform::check_tool_identity(config.data_dir, id, version); !folder)
                return std::unexpected(folder.error());
            if (!is_hex(record.sha256, 64)) return fail(text::local_digest_invalid);
        }
        if (entry.pending) {
            const PendingUpdate& p = *entry.pending;
            if (!is_hex(p.backup, 32) || p.candidate != entry.current || !entry.versions.contains(p.previous))
                return fail(text::transaction_inconsistent_local);
        }
    }
    return parsed;
}

std::expected<void, Text> save_library_index(const DesktopConfig& config, LibraryIndex& index) {
    if (index.revision == UINT64_MAX) return fail(text::index_saturated);
    ++index.revision;
    const std::string bytes = write_library_index(index);
    if (bytes.size() > kIndexMaxBytes) return fail(text::library_too_large);
    if (auto r = platform::write_file_atomic(index_path(config), bytes); !r)
        return std::unexpected(r.error());
    // The index is replaced: the save is done. A marker that cannot be written now is written by the next
    // save, which looks for it again.
    if (!path_exists(marker_path(config))) (void)platform::write_file_atomic(marker_path(config), "1");
    return {};
}

std::expected<FileLock, Text> lock_library(const DesktopConfig& config) {
    return platform::lock_file(config.data_dir, "library.lock", false);
}

std::expected<void, Text> mark_version_blocked(const DesktopConfig& config, std::string_view tool_id,
                                               std::string_view version) {
    auto lock = lock_library(config);
    if (!lock) return std::unexpected(lock.error());
    auto index = load_library_index(config);
    if (!index) return std::unexpected(index.error());
    auto tool = index->tools.find(std::string(tool_id));
    if (tool == index->tools.end()) return {};
    auto record = tool->second.versions.find(std::string(version));
    if (record == tool->second.versions.end()) return {};
    record->second.blocked = true;
    return save_library_index(config, *index);
}

RebuildResult rebuild_library_index(const DesktopConfig& config) {
    RebuildResult result;
    const Path installed = config.data_dir / "installed";
    if (!path_exists(installed)) return result;
    if (!platform::check_not_link(installed)) {
        result.skipped = 1;
        return result;
    }
    std::error_code ec;
    std::filesystem::directory_iterator tools(installed, ec);
    if (ec) return result;
    std::size_t tool_count = 0;
    for (auto it = tools; it != std::filesystem::directory_iterator() && tool_count < kMaxTools;
         it.increment(ec)) {
        if (ec) break;
        ++tool_count;
        const Path tool_folder = it->path();
        const std::string tool_id = tool_folder.filename().string();
        if (!platform::check_not_link(tool_folder)) {
            ++result.skipped;
            continue;
        }
        std::error_code ec2;
        std::filesystem::directory_iterator versions(tool_folder, ec2);
        if (ec2) continue;
        std::size_t version_count = 0;
        for (auto v = versions; v != std::filesystem::directory_iterator() && version_count < kMaxVersions;
             v.increment(ec2)) {
            if (ec2) break;
            ++version_count;
            auto record = verify_version_files(config, tool_id, v->path().filename().string());
            if (record)
                result.versions.push_back(std::move(*record));
            else
                ++result.skipped;
        }
    }
    return result;
}

} // namespace nembra::library
