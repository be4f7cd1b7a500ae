#include "library/index.hpp"

#include <array>
#include <set>
#include <sys/stat.h>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/try.hpp"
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

using common::Fields;
using common::JsonError;
using common::RecordWriter;

constexpr std::array<common::FieldSpec, 3> kIndexFields{{{"schema_version"}, {"revision"}, {"tools"}}};
constexpr std::array<common::FieldSpec, 4> kEntryFields{
    {{"current"}, {"previous", false}, {"versions"}, {"pending", false}}};
constexpr std::array<common::FieldSpec, 2> kVersionFields{{{"sha256"}, {"blocked"}}};
constexpr std::array<common::FieldSpec, 4> kPendingFields{
    {{"previous"}, {"candidate"}, {"backup"}, {"had_data"}}};

// Every record of the file may be an array of all its values, optional ones included.
template <std::size_t N>
std::expected<Fields, JsonError> record(const Json& value, const std::array<common::FieldSpec, N>& fields) {
    return Fields::read(value, fields, common::RecordForm{.allow_array = true, .min_array = N});
}

const Json* object_member(const Fields& f, std::string_view name) {
    const Json* v = f.get(name);
    return v != nullptr && v->is_object() ? v : nullptr;
}

std::expected<VersionRecord, JsonError> read_version(const Json& value) {
    auto f = TRY(record(value, kVersionFields));
    VersionRecord r;
    r.sha256 = TRY(f.string("sha256"));
    r.blocked = TRY(f.boolean("blocked"));
    return r;
}

std::expected<PendingUpdate, JsonError> read_pending(const Json& value) {
    auto f = TRY(record(value, kPendingFields));
    PendingUpdate p;
    p.previous = TRY(f.string("previous"));
    p.candidate = TRY(f.string("candidate"));
    p.backup = TRY(f.string("backup"));
    p.had_data = TRY(f.boolean("had_data"));
    return p;
}

std::expected<LibraryEntry, JsonError> read_entry(const Json& value) {
    auto f = TRY(record(value, kEntryFields));
    LibraryEntry entry;
    entry.current = TRY(f.string("current"));
    if (!f.absent("previous")) entry.previous = TRY(f.string("previous"));
    const Json* versions = object_member(f, "versions");
    if (versions == nullptr) return std::unexpected(Fields::type_error("versions", "an object"));
    for (const auto& [version, item] : versions->items())
        entry.versions.emplace(version, TRY(read_version(item)));
    entry.pending = TRY(f.optional("pending", read_pending));
    return entry;
}

std::expected<LibraryIndex, JsonError> read_index(const Json& value) {
    auto f = TRY(record(value, kIndexFields));
    LibraryIndex index;
    index.schema_version = TRY(f.u8("schema_version"));
    index.revision = TRY(f.u64("revision"));
    const Json* tools = object_member(f, "tools");
    if (tools == nullptr) return std::unexpected(Fields::type_error("tools", "an object"));
    for (const auto& [id, item] : tools->items())
        index.tools.emplace(id, TRY(read_entry(item)));
    return index;
}

bool is_hex(std::string_view s, std::size_t size) {
    if (s.size() != size) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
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

// A library.json that does not read as an index holds the only copy of what the user had installed: a
// save moves it aside as library.json.damaged-<n> (the first free n) instead of writing over it.
std::expected<void, Text> set_aside_damaged_index(const DesktopConfig& config) {
    const Path path = index_path(config);
    if (!path_exists(path)) return {};
    // A file that cannot be read at all (a link, too large) is not written over either: the save fails.
    auto bytes = TRY(platform::read_file_limited(path, kIndexMaxBytes));
    if (parse_library_index(bytes)) return {};
    for (unsigned n = 1; n < 1000; ++n) {
        Path aside = path;
        aside += ".damaged-" + std::to_string(n);
        if (path_exists(aside)) continue;
        TRY(platform::move_no_replace(path, aside));
        return {};
    }
    return fail(text::index_damaged);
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
    auto index = read_index(*value);
    if (!index) return fail(text::index_damaged);
    return std::move(*index);
}

void write_record(RecordWriter& w, const VersionRecord& r) {
    w.begin_object().field("sha256", r.sha256).field("blocked", r.blocked).end_object();
}

void write_record(RecordWriter& w, const PendingUpdate& p) {
    w.begin_object().field("previous", p.previous).field("candidate", p.candidate);
    w.field("backup", p.backup).field("had_data", p.had_data).end_object();
}

void write_record(RecordWriter& w, const LibraryEntry& e) {
    w.begin_object().field("current", e.current).field("previous", e.previous);
    w.key("versions").begin_object();
    for (const auto& [version, record] : e.versions)
        w.field(version, record);
    w.end_object().field("pending", e.pending).end_object();
}

std::string write_library_index(const LibraryIndex& index) {
    RecordWriter w;
    w.begin_object().field("schema_version", index.schema_version).field("revision", index.revision);
    w.key("tools").begin_object();
    for (const auto& [id, entry] : index.tools)
        w.field(id, entry);
    w.end_object().end_object();
    return w.take();
}

LibraryIndex index_from_version_folders(const DesktopConfig& config) {
    LibraryIndex index;
    merge_rebuilt(index, rebuild_library_index(config).versions);
    return index;
}

std::expected<LibraryIndex, Text> load_library_index(const DesktopConfig& config) {
    if (!path_exists(index_path(config))) {
        if (path_exists(marker_path(config))) return fail(text::index_missing);
        return index_from_version_folders(config);
    }
    auto bytes = TRY(platform::read_file_limited(index_path(config), kIndexMaxBytes));
    auto parsed = parse_library_index(bytes);
    if (!parsed) return parsed;
    LibraryIndex& index = *parsed;
    if (index.schema_version != 1 || index.tools.size() > kMaxTools) return fail(text::index_incompatible);
    for (const auto& [key, entry] : index.tools) {
        const auto id = ToolId::make(key);
        if (!id) return fail(text::index_inconsistent);
        if (entry.versions.empty() || entry.versions.size() > kMaxVersions)
            return fail(text::index_inconsistent);
        if (!entry.versions.contains(entry.current)) return fail(text::index_inconsistent);
        if (entry.previous && !entry.versions.contains(*entry.previous))
            return fail(text::index_inconsistent);
        for (const auto& [version, record] : entry.versions) {
            TRY(platform::check_tool_identity(config.data_dir, *id, version));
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
    TRY(set_aside_damaged_index(config));
    TRY(platform::write_file_atomic(index_path(config), bytes));
    // The index is replaced: the save is done. A marker that cannot be written now is written by the next
    // save, which looks for it again.
    if (!path_exists(marker_path(config))) (void)platform::write_file_atomic(marker_path(config), "1");
    return {};
}

std::expected<ToolId, Text> check_tool_id(std::string_view tool_id) {
    auto id = ToolId::make(tool_id);
    if (!id) return fail(text::invalid_id);
    return std::move(*id);
}

std::expected<FileLock, Text> lock_library(const DesktopConfig& config) {
    return platform::lock_file(config.data_dir, "library.lock", false);
}

std::expected<void, Text> mark_version_blocked(const DesktopConfig& config, std::string_view tool_id,
                                               std::string_view version) {
    auto lock = TRY(lock_library(config));
    auto index = TRY(load_library_index(config));
    auto tool = index.tools.find(std::string(tool_id));
    if (tool == index.tools.end()) return {};
    auto record = tool->second.versions.find(std::string(version));
    if (record == tool->second.versions.end()) return {};
    record->second.blocked = true;
    return save_library_index(config, index);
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
        // Every version of a folder whose name is no tool id counts as skipped.
        const auto tool_id = ToolId::make(tool_folder.filename().string());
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
            std::expected<InstalledVersion, Text> record = std::unexpected(Text());
            if (tool_id) record = verify_version_files(config, *tool_id, v->path().filename().string());
            if (record)
                result.versions.push_back(std::move(*record));
            else
                ++result.skipped;
        }
    }
    return result;
}

} // namespace nembra::library
