#include "library/uninstall.hpp"

#include <filesystem>

#include "common/json.hpp"
#include "common/try.hpp"
#include "library/installed.hpp"
#include "library/texts.hpp"

namespace nembra::library {
namespace {

std::unexpected<Text> fail(std::string_view t) {
    return std::unexpected(Text(t));
}

constexpr std::string_view kPackageItem = "package";
constexpr std::string_view kProfileItem = "profile.json";

std::string transaction_record(std::string_view tool_id, bool with_data) {
    std::string out = "{\"tool_id\":";
    common::append_json_string(out, tool_id);
    out += with_data ? R"(,"items":["package","profile.json"]})" : R"(,"items":["package"]})";
    return out;
}

// Deletes a transaction folder with its record last, so that a removal killed halfway is still recognised
// (and finished) at the next start.
bool remove_transaction(const Path& trash, const Path& folder) {
    for (const char* item : {kPackageItem.data(), kProfileItem.data()})
        if (!platform::remove_tree_within(trash, folder / item)) return false;
    return platform::remove_tree_within(trash, folder).has_value();
}

struct Flags {
    bool files_moved = false;
    bool data_moved = false;
};

std::expected<void, Text> move_tool_to_trash(const Path& installed, const Path& transaction,
                                             const std::optional<Path>& data_file, Flags& flags,
                                             const DesktopConfig& config, LibraryIndex& index) {
    if (path_exists(installed)) {
        if (!platform::move_no_replace(installed, transaction / std::string(kPackageItem)))
            return fail(text::files_busy);
        flags.files_moved = true;
    }
    if (data_file && path_exists(*data_file)) {
        TRY(platform::check_not_link(*data_file));
        if (!platform::move_no_replace(*data_file, transaction / std::string(kProfileItem)))
            return fail(text::data_busy);
        flags.data_moved = true;
    }
    platform::write_point("uninstall.commit");
    return save_library_index(config, index);
}

} // namespace

bool holds_only_temporary_files(const Path& folder) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
        if (ec || !is_atomic_write_temporary(it->path().filename().string())) return false;
    }
    return !ec;
}

bool is_atomic_write_temporary(std::string_view name) {
    return name.size() == 37 && name.front() == '.' && name.ends_with(".tmp") &&
           name.find_first_not_of("0123456789abcdef", 1) == 33;
}

std::expected<UninstallOutcome, Text> uninstall_tool(const DesktopConfig& config,
                                                     std::string_view tool_id_text, bool remove_data) {
    auto library_lock = TRY(lock_library(config));
    const auto tool_id = TRY(check_tool_id(tool_id_text));
    auto lease = TRY(acquire_tool_lease(config, tool_id, false));
    auto index = TRY(load_library_index(config));
    // An index that exists only in memory (rebuilt from the folders) is written first: once the tool's
    // folder is in the trash a rebuild would no longer see it, and recovery would take the removal as done.
    if (!path_exists(index_path(config))) TRY(save_library_index(config, index));
    // A removal that a crash interrupted (start-up recovery did not run, another process held the lock)
    // is settled first: its files are back in place, or gone with a removal that was saved.
    (void)recover_trash(config, index);
    auto entry = index.tools.find(tool_id.str());
    if (entry == index.tools.end()) return fail(text::not_installed);
    const bool pending = entry->second.pending.has_value();
    index.tools.erase(entry);
    if (pending) return fail(text::settle_update_first);
    const Path installed = config.data_dir / "installed" / tool_id.str();
    TRY(platform::check_not_link(installed));
    const Path trash = config.data_dir / "trash";
    TRY(platform::create_local_dir(trash));
    const Path transaction = trash / platform::random_hex_id();
    TRY(platform::create_local_dir(transaction));
    std::optional<Path> data_file;
    std::optional<FileLock> data_lock;
    if (remove_data) {
        auto path = TRY(tool_data_path(config, tool_id));
        auto lock = TRY(lock_tool_data(path));
        data_file = path;
        data_lock = std::move(lock);
    }
    TRY(platform::write_file_atomic(transaction / std::string(kTransactionRecord),
                                    transaction_record(tool_id.view(), remove_data)));

    Flags flags;
    auto moved = move_tool_to_trash(installed, transaction, data_file, flags, config, index);
    if (moved) {
        // The tool is uninstalled once the index is saved, whatever happens to the trash: a transaction
        // folder that cannot be deleted now is deleted by start-up recovery, and the outcome says so.
        platform::write_point("uninstall.clear");
        (void)recover_trash(config, index);
        return UninstallOutcome{.files_left = path_exists(transaction)};
    }
    if (flags.data_moved && !platform::move_no_replace(transaction / std::string(kProfileItem), *data_file))
        return fail(text::data_restore_failed);
    if (flags.files_moved && !platform::move_no_replace(transaction / std::string(kPackageItem), installed))
        return fail(text::files_restore_failed);
    (void)platform::remove_tree_within(trash, transaction);
    return std::unexpected(moved.error());
}

TrashRecovery recover_trash(const DesktopConfig& config, const LibraryIndex& index) {
    TrashRecovery out;
    const Path trash = config.data_dir / "trash";
    if (!path_exists(trash) || !platform::check_not_link(trash)) return out;
    std::error_code ec;
    std::vector<Path> folders;
    for (std::filesystem::directory_iterator it(trash, ec), end; !ec && it != end; it.increment(ec))
        folders.push_back(it->path());
    for (const Path& folder : folders) {
        const Path record_path = folder / std::string(kTransactionRecord);
        if (!path_exists(record_path)) {
            // A removal killed before its record was written has moved nothing yet.
            if (holds_only_temporary_files(folder) && platform::remove_tree_within(trash, folder))
                ++out.committed;
            continue;
        }
        auto bytes = platform::read_file_limited(record_path, 4096);
        std::optional<common::Json> record;
        if (bytes)
            if (auto v = common::parse_strict(*bytes); v && v->is_object()) record = std::move(*v);
        const common::Json* id = record ? &(*record)["tool_id"] : nullptr;
        const auto tool_id = id && id->is_string() ? ToolId::make(id->get<std::string>()) : std::nullopt;
        if (!tool_id) {
            ++out.kept;
            continue;
        }
        if (!index.tools.contains(tool_id->str())) {
            // The index no longer names the tool: the removal was committed before the crash.
            if (remove_transaction(trash, folder))
                ++out.committed;
            else
                ++out.kept;
            continue;
        }
        bool complete = true;
        const Path profile = folder / std::string(kProfileItem);
        if (path_exists(profile)) {
            auto data_file = tool_data_path(config, *tool_id);
            complete =
                data_file && !path_exists(*data_file) && platform::move_no_replace(profile, *data_file);
        }
        const Path package = folder / std::string(kPackageItem);
        if (complete && path_exists(package)) {
            const Path installed = config.data_dir / "installed" / tool_id->str();
            complete = platform::create_local_dir(installed.parent_path()) && !path_exists(installed) &&
                       platform::move_no_replace(package, installed);
        }
        if (complete && platform::remove_tree_within(trash, folder))
            ++out.restored;
        else
            ++out.kept;
    }
    return out;
}

} // namespace nembra::library
