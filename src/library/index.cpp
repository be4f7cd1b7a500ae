#include "library/index.hpp"

#include <array>
#include <cerrno>
#include <set>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/try.hpp"
#include "library/installed.hpp"
#include "library/texts.hpp"
#include "library/versions.hpp"
#include "platform/texts.hpp"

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

// Merges in listing order: the highest version current. A version `revoked` names is recorded blocked and
// made current only when the tool has nothing else, so the tool stays listed (as unavailable) and
// removable instead of its folders turning into unrecorded ones.
void merge_rebuilt(LibraryIndex& index, const std::vector<InstalledVersion>& records,
                   const std::function<bool(const InstalledVersion&)>& revoked) {
    auto higher = [](const std::string& a, const std::string& b) {
        auto c = compare_versions(a, b, true);
        return c && *c == std::strong_ordering::greater;
    };
    for (const auto& r : records) {
        LibraryEntry& entry = index.tools[r.tool_id];
        const bool blocked = revoked && revoked(r);
        entry.versions[r.version] = VersionRecord{r.sha256, blocked};
        if (entry.current.empty()) {
            entry.current = r.version;
            continue;
        }
        const bool current_blocked = entry.versions.at(entry.current).blocked;
        if (blocked ? current_blocked && higher(r.version, entry.current)
                    : current_blocked || higher(r.version, entry.current))
            entry.current = r.version;
    }
}

std::unexpected<Text> unreachable() {
    return std::unexpected(Text(platform::text::folder_unavailable));
}

// Whether a version folder that did not verify could be read whole: its listing and its two files (a
// missing file or a link in its place is the folder's own damage). A disk that answered EACCES or EIO
// says nothing of what the files hold.
bool readable_whole(const Path& folder) {
    if (!platform::list_folder(folder)) return false;
    for (const char* name : {"package.tool.json", "package.tool"}) {
        auto kind = platform::path_kind(folder / name);
        if (!kind) return false;
        if (*kind != platform::PathKind::File) continue;
        auto bytes = platform::read_file_limited(folder / name, kPackageMaxBytes);
        if (!bytes && bytes.error().error_number() != EFBIG) return false;
    }
    return true;
}

// The walk of rebuild_library_index: at most kMaxTools tool folders of kMaxVersions version folders each,
// in listing order. A listing that fails, or a version folder that cannot be read, fails the whole walk;
// a link at a tool or version folder is skipped, or with `refuse_links` fails it too (as one at
// `installed` does then).
std::expected<RebuildResult, Text> scan_version_folders(const DesktopConfig& config, bool refuse_links) {
    using platform::PathKind;
    RebuildResult result;
    const Path installed = config.data_dir / "installed";
    auto kind = platform::path_kind(installed, true);
    if (!kind) return unreachable();
    if (*kind == PathKind::Nothing) return result;
    if (!platform::check_not_link(installed)) {
        if (refuse_links) return std::unexpected(Text(platform::text::link_refused));
        result.skipped = 1;
        return result;
    }
    if (*kind != PathKind::Folder) return result;
    auto tools = platform::list_folder(installed);
    if (!tools) return unreachable();
    if (tools->size() > kMaxTools) tools->resize(kMaxTools);
    for (const std::string& name : *tools) {
        const Path tool_folder = installed / name;
        auto tool_kind = platform::path_kind(tool_folder);
        if (!tool_kind) return unreachable();
        if (*tool_kind == PathKind::Link) {
            if (refuse_links) return std::unexpected(Text(platform::text::link_refused));
            ++result.skipped;
            continue;
        }
        if (*tool_kind != PathKind::Folder) continue; // cannot be listed: passed over
        // Every version of a folder whose name is no tool id counts as skipped.
        const auto tool_id = ToolId::make(name);
        auto versions = platform::list_folder(tool_folder);
        if (!versions) return unreachable();
        if (versions->size() > kMaxVersions) versions->resize(kMaxVersions);
        for (const std::string& version : *versions) {
            const Path folder = tool_folder / version;
            auto version_kind = platform::path_kind(folder);
            if (!version_kind) return unreachable();
            if (refuse_links && *version_kind == PathKind::Link)
                return std::unexpected(Text(platform::text::link_refused));
            std::expected<InstalledVersion, Text> record = std::unexpected(Text());
            if (tool_id) record = verify_version_files(config, *tool_id, version);
            if (record) {
                result.versions.push_back(std::move(*record));
                continue;
            }
            if (*version_kind == PathKind::Folder && !readable_whole(folder)) return unreachable();
            ++result.skipped;
        }
    }
    return result;
}

// A library.json that does not read as an index holds the only copy of what the user had installed: a
// save sets it aside (library.json.damaged-<16 hex>) instead of writing over it. One that cannot be read at
// all (a link, a folder, too large) is not written over either: the save fails.
std::expected<bool, platform::Message> holds_no_index(const Path& path) {
    auto bytes = TRY(platform::read_file_limited(path, kIndexMaxBytes));
    return !parse_library_index(bytes).has_value();
}

} // namespace

bool path_exists(const Path& path) {
    auto kind = platform::path_kind(path, true);
    return kind && *kind != platform::PathKind::Nothing;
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

namespace {

std::unexpected<IndexFailure> failure(IndexFailureKind kind, std::string_view t) {
    return std::unexpected(IndexFailure{kind, Text(t)});
}

// The file's own content: every failure is damage, save another schema version and a refusal on the way
// to a version folder.
std::expected<LibraryIndex, IndexFailure> check_index(const DesktopConfig& config, std::string_view bytes) {
    using enum IndexFailureKind;
    auto parsed = parse_library_index(bytes);
    if (!parsed) return failure(Damaged, parsed.error());
    LibraryIndex& index = *parsed;
    if (index.schema_version != 1 || index.tools.size() > kMaxTools)
        return failure(Incompatible, text::index_incompatible);
    for (const auto& [key, entry] : index.tools) {
        const auto id = ToolId::make(key);
        if (!id) return failure(Damaged, text::index_inconsistent);
        if (entry.versions.empty() || entry.versions.size() > kMaxVersions)
            return failure(Damaged, text::index_inconsistent);
        if (!entry.versions.contains(entry.current)) return failure(Damaged, text::index_inconsistent);
        if (entry.previous && !entry.versions.contains(*entry.previous))
            return failure(Damaged, text::index_inconsistent);
        for (const auto& [version, record] : entry.versions) {
            // A version that is no version is the file's; a refusal on the way to its folder is the disk's.
            if (!platform::is_semantic_version(version))
                return failure(Damaged, platform::text::invalid_tool_identity);
            if (auto folder = platform::check_tool_identity(config.data_dir, *id, version); !folder)
                return failure(Unreachable, folder.error());
            if (!is_hex(record.sha256, 64)) return failure(Damaged, text::local_digest_invalid);
        }
        if (entry.pending) {
            const PendingUpdate& p = *entry.pending;
            if (!is_hex(p.backup, 32) || p.candidate != entry.current || !entry.versions.contains(p.previous))
                return failure(Damaged, text::transaction_inconsistent_local);
        }
    }
    return std::move(*parsed);
}

} // namespace

std::expected<LibraryIndex, IndexFailure> read_library_index(const DesktopConfig& config) {
    using enum IndexFailureKind;
    using platform::PathKind;
    const Path path = index_path(config);
    auto target = platform::path_kind(path, true);
    if (!target) return failure(Unreachable, platform::text::folder_unavailable);
    if (*target == PathKind::Nothing) {
        auto marker = platform::path_kind(marker_path(config), true);
        if (!marker) return failure(Unreachable, platform::text::folder_unavailable);
        if (*marker != PathKind::Nothing) {
            // A link to nowhere in its place is the entry's own damage; nothing at all is an index lost.
            auto own = platform::path_kind(path);
            if (!own) return failure(Unreachable, platform::text::folder_unavailable);
            return failure(*own == PathKind::Link ? Damaged : Missing, text::index_missing);
        }
        auto rebuilt = rebuild_library_index(config);
        if (!rebuilt) return failure(Unreachable, rebuilt.error());
        LibraryIndex index;
        merge_rebuilt(index, rebuilt->versions, {});
        return index;
    }
    auto own = platform::path_kind(path);
    if (!own) return failure(Unreachable, platform::text::folder_unavailable);
    auto bytes = platform::read_file_limited(path, kIndexMaxBytes);
    if (!bytes) {
        // A link, a folder or an oversized file in its place is the entry's own damage; a plain file that
        // cannot be read (EACCES, EIO, a link higher up) is the disk's.
        const bool own_damage = *own != PathKind::File || bytes.error().error_number() == EFBIG;
        return failure(own_damage ? Damaged : Unreachable, bytes.error());
    }
    return check_index(config, *bytes);
}

std::expected<LibraryIndex, Text> load_library_index(const DesktopConfig& config) {
    auto index = read_library_index(config);
    if (!index) return std::unexpected(std::move(index.error().text));
    return std::move(*index);
}

std::expected<LibraryIndex, Text>
index_from_version_folders(const DesktopConfig& config,
                           const std::function<bool(const InstalledVersion&)>& revoked) {
    auto scan = TRY(scan_version_folders(config, true));
    LibraryIndex index;
    merge_rebuilt(index, scan.versions, revoked);
    return index;
}

std::expected<void, Text> save_library_index(const DesktopConfig& config, LibraryIndex& index) {
    if (index.revision == UINT64_MAX) return fail(text::index_saturated);
    ++index.revision;
    const std::string bytes = write_library_index(index);
    if (bytes.size() > kIndexMaxBytes) return fail(text::library_too_large);
    TRY(platform::write_file_after_set_aside(index_path(config), bytes, holds_no_index));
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

std::expected<RebuildResult, Text> rebuild_library_index(const DesktopConfig& config) {
    return scan_version_folders(config, false);
}

} // namespace nembra::library
