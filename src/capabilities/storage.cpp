#include "capabilities/storage.hpp"

#include <cerrno>
#include <chrono>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "capabilities/files.hpp"
#include "capabilities/names.hpp"
#include "common/json.hpp"
#include "verify/primitives.hpp"

namespace nembra::capabilities {
namespace {

using common::Json;

std::unexpected<StorageError> fail(StorageError e) {
    return std::unexpected(e);
}

bool is_store_tool_id(std::string_view id) {
    if (id.size() < 3 || id.size() > 64) return false;
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

bool cancelled(const StorageRoot* root) {
    return root && root->cancel && root->cancel->load();
}

void append_values(std::string& out, const StoredValues& values) {
    out += '[';
    bool first_entry = true;
    for (const auto& [key, value] : values) {
        if (!first_entry) out += ',';
        first_entry = false;
        out += '[';
        out += std::to_string(key.first);
        out += ',';
        common::append_json_string(out, key.second);
        out += ",[";
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (i) out += ',';
            out += std::to_string(static_cast<unsigned char>(value[i]));
        }
        out += "]]";
    }
    out += ']';
}

std::string checksum_of(std::uint64_t revision, const std::string& values_text) {
    return verify::sha256_hex("[" + std::to_string(revision) + "," + values_text + "]");
}

const Json* as_unsigned(const Json* v) {
    return v && v->is_number_integer() && *v >= 0 ? v : nullptr;
}

} // namespace

std::expected<ToolStore, StorageError> ToolStore::make(std::string profile, std::string tool_id,
                                                       StorageRoot& root, std::uint32_t key_number) {
    if (profile.empty() || tool_id.empty() || key_number == 0) return fail(StorageError::AccessDenied);
    return ToolStore{std::move(profile), std::move(tool_id), &root, key_number};
}

std::expected<Path, StorageError> ensure_plain_dir(const Path& folder) {
    if (!reject_reparse_point(folder)) return fail(StorageError::AccessDenied);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(StorageError::Io);
    // A link made after the check would be resolved here: check the result once more.
    Path canonical = std::filesystem::canonical(folder, ec);
    if (ec) return fail(StorageError::Io);
    if (!reject_reparse_point(folder)) return fail(StorageError::AccessDenied);
    return canonical;
}

std::expected<Path, StorageError> tools_root_dir(const platform::Environment& env) {
    auto base = platform::local_data_folder(env);
    if (!base) return fail(StorageError::Io);
    return ensure_plain_dir(*base / "nembra" / "tools");
}

std::expected<Path, StorageError> store_file_path(const Path& root, const ToolStore& store) {
    if (!is_store_tool_id(store.tool_id)) return fail(StorageError::AccessDenied);
    if (store.profile.empty() || store.profile.size() > 256) return fail(StorageError::AccessDenied);
    Path folder = root / store.tool_id;
    if (!reject_reparse_point(folder)) return fail(StorageError::AccessDenied);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(StorageError::Io);
    return folder / (verify::sha256_hex(store.profile) + ".json");
}

std::string record_text(std::uint64_t revision, const StoredValues& values) {
    std::string values_text;
    append_values(values_text, values);
    std::string out = "{\"format\":1,\"revision\":" + std::to_string(revision) + ",\"values\":";
    out += values_text;
    out += ",\"checksum\":\"" + checksum_of(revision, values_text) + "\"}";
    return out;
}

std::expected<StoreRecord, StorageError> parse_record(std::string_view text) {
    if (text.size() > kMaxRecordBytes) return fail(StorageError::TooLarge);
    auto doc = common::parse_strict(text, {.max_depth = 4});
    if (!doc) return fail(StorageError::Invalid);
    static constexpr common::FieldSpec kFields[] = {{"format"}, {"revision"}, {"values"}, {"checksum"}};
    auto fields = common::read_record(*doc, kFields, {.allow_array = true, .min_array = 4});
    if (!fields) return fail(StorageError::Invalid);
    const Json* format = as_unsigned(fields->values[0]);
    const Json* revision = as_unsigned(fields->values[1]);
    const Json* values = fields->values[2];
    const Json* checksum = fields->values[3];
    if (!format || format->get<std::uint64_t>() > 255 || !revision || !values || !values->is_array() ||
        !checksum || !checksum->is_string())
        return fail(StorageError::Invalid);
    if (format->get<std::uint64_t>() != 1) return fail(StorageError::Invalid);

    // The entries in file order, checked and written back canonically for the checksum.
    std::vector<std::pair<std::pair<std::uint32_t, std::string>, std::string>> entries;
    entries.reserve(values->size());
    for (const Json& entry : *values) {
        if (!entry.is_array() || entry.size() != 3) return fail(StorageError::Invalid);
        const Json* number = as_unsigned(&entry[0]);
        if (!number || number->get<std::uint64_t>() > 0xffffffffULL || !entry[1].is_string() ||
            !entry[2].is_array())
            return fail(StorageError::Invalid);
        std::string bytes;
        bytes.reserve(entry[2].size());
        for (const Json& b : entry[2]) {
            const Json* byte = as_unsigned(&b);
            if (!byte || byte->get<std::uint64_t>() > 255) return fail(StorageError::Invalid);
            bytes.push_back(static_cast<char>(byte->get<std::uint64_t>()));
        }
        entries.push_back(
            {{static_cast<std::uint32_t>(number->get<std::uint64_t>()), entry[1].get<std::string>()},
             std::move(bytes)});
    }
    std::string values_text = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        StoredValues one{{entries[i].first, entries[i].second}};
        std::string piece;
        append_values(piece, one);
        if (i) values_text += ',';
        values_text.append(piece, 1, piece.size() - 2);
    }
    values_text += ']';
    std::uint64_t rev = revision->get<std::uint64_t>();
    if (checksum_of(rev, values_text) != checksum->get_ref<const std::string&>())
        return fail(StorageError::Invalid);

    StoreRecord record{rev, {}};
    for (auto& [key, bytes] : entries)
        if (!record.values.emplace(std::move(key), std::move(bytes)).second)
            return fail(StorageError::Invalid);
    if (auto quota = check_storage_quota(record.values); !quota) return std::unexpected(quota.error());
    return record;
}

std::expected<StoreRecord, StorageError> read_record(const Path& record_file) {
    auto file = open_no_reparse(record_file, false, false);
    if (!file) {
        if (file.error() == ENOENT) return StoreRecord{};
        return fail(StorageError::AccessDenied);
    }
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(file->get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(StorageError::Io);
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > kMaxRecordBytes) return fail(StorageError::TooLarge);
    }
    return parse_record(text);
}

std::expected<StoreRecord, StorageError> open_tool_store(const Path& root, const ToolStore& store) {
    auto path = store_file_path(root, store);
    if (!path) return std::unexpected(path.error());
    return read_record(*path);
}

std::expected<void, StorageError> write_record(const Path& root, const ToolStore& store,
                                               std::uint64_t base_revision, std::uint64_t new_revision,
                                               const StoredValues& values) {
    if (auto quota = check_storage_quota(values); !quota) return quota;
    if (base_revision == UINT64_MAX || new_revision != base_revision + 1) return fail(StorageError::Conflict);
    if (cancelled(store.root)) return fail(StorageError::Cancelled);
    auto path = store_file_path(root, store);
    if (!path) return std::unexpected(path.error());
    Path lock_path = *path;
    lock_path.replace_extension("lock");
    auto lock = open_no_reparse(lock_path, true, true);
    if (!lock) return fail(StorageError::AccessDenied);

    auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (cancelled(store.root)) return fail(StorageError::Cancelled);
        if (::flock(lock->get(), LOCK_EX | LOCK_NB) == 0) break;
        if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(kLockWaitMs))
            return fail(StorageError::Conflict);
        if (store.root && store.root->sleep_ms)
            store.root->sleep_ms(kLockRetryMs);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(kLockRetryMs));
    }
    // The lock is released when `lock` is closed, on every way out from here.
    auto current = read_record(*path);
    if (!current) return std::unexpected(current.error());
    if (current->revision != base_revision) return fail(StorageError::Conflict);
    std::string text = record_text(new_revision, values);
    if (text.size() > kMaxRecordBytes) return fail(StorageError::TooLarge);
    if (cancelled(store.root)) return fail(StorageError::Cancelled);
    if (!replace_file_atomic(*path, text)) return fail(StorageError::Io);
    return {};
}

namespace {

std::expected<void, StorageError> modify(const ToolStore& store, std::string_view key,
                                         const std::optional<std::string>& value) {
    if (auto valid = validate_storage_key(key); !valid) return valid;
    auto record = open_tool_store(store.root->root, store);
    if (!record) return std::unexpected(record.error());
    std::pair<std::uint32_t, std::string> map_key{store.key_number, std::string(key)};
    if (value)
        record->values[map_key] = *value;
    else
        record->values.erase(map_key);
    if (auto quota = check_storage_quota(record->values); !quota) return quota;
    if (record->revision == UINT64_MAX) return fail(StorageError::Io);
    return write_record(store.root->root, store, record->revision, record->revision + 1, record->values);
}

} // namespace

std::expected<std::optional<std::string>, StorageError> store_read(const ToolStore& store,
                                                                   std::string_view key) {
    if (auto valid = validate_storage_key(key); !valid) return std::unexpected(valid.error());
    auto record = open_tool_store(store.root->root, store);
    if (!record) return std::unexpected(record.error());
    auto it = record->values.find({store.key_number, std::string(key)});
    if (it == record->values.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
}

std::expected<void, StorageError> store_write(const ToolStore& store, std::string_view key,
                                              std::string value) {
    return modify(store, key, std::move(value));
}

std::expected<void, StorageError> store_delete(const ToolStore& store, std::string_view key) {
    return modify(store, key, std::nullopt);
}

} // namespace nembra::capabilities
