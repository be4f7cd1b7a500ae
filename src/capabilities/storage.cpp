#include "capabilities/storage.hpp"

#include <cerrno>
#include <chrono>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

#include "capabilities/files.hpp"
#include "capabilities/names.hpp"
#include "common/json.hpp"
#include "common/try.hpp"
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

// The values as the checksum covers them: [[scope,"key",[byte,...]],...] in the order given (a store's
// sorted map, or a file's entries as read).
template <class Entries> void append_values(std::string& out, const Entries& values) {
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

namespace {

using Entry = std::pair<std::pair<std::uint32_t, std::string>, std::string>;

// Reads a record without building a JSON tree: a full store holds millions of byte values. The grammar
// is checked by the JSON parser; this handler accepts only the record's shape and refuses the rest.
class RecordReader final : public nlohmann::json_sax<Json> {
public:
    std::optional<std::uint64_t> format, revision;
    std::optional<std::string> checksum;
    bool have_values = false;
    std::vector<Entry> entries;

    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    bool number_integer(number_integer_t v) override {
        return v >= 0 && number(static_cast<std::uint64_t>(v));
    }
    bool number_unsigned(number_unsigned_t v) override { return number(v); }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool binary(binary_t&) override { return false; }
    bool string(string_t& v) override {
        if (where_ == Where::Top && field_ == Field::Checksum && !checksum) {
            checksum = std::move(v);
            return next_field();
        }
        if (where_ == Where::Entry && index_ == 1) {
            entries.back().first.second = std::move(v);
            ++index_;
            return true;
        }
        return false;
    }
    bool start_object(std::size_t) override {
        if (where_ != Where::Outside) return false;
        where_ = Where::Top;
        object_ = true;
        field_ = Field::None;
        return true;
    }
    bool key(string_t& k) override {
        if (where_ != Where::Top || !object_ || field_ != Field::None) return false;
        if (k == "format" && !format)
            field_ = Field::Format;
        else if (k == "revision" && !revision)
            field_ = Field::Revision;
        else if (k == "values" && !have_values)
            field_ = Field::Values;
        else if (k == "checksum" && !checksum)
            field_ = Field::Checksum;
        else
            return false;
        return true;
    }
    bool end_object() override { return where_ == Where::Top && object_ && (where_ = Where::Done, true); }
    bool start_array(std::size_t) override {
        switch (where_) {
        case Where::Outside:
            where_ = Where::Top;
            object_ = false;
            field_ = Field::Format;
            return true;
        case Where::Top:
            if (field_ != Field::Values) return false;
            have_values = true;
            where_ = Where::Values;
            return true;
        case Where::Values:
            where_ = Where::Entry;
            index_ = 0;
            entries.emplace_back();
            return true;
        case Where::Entry:
            if (index_ != 2) return false;
            where_ = Where::Bytes;
            return true;
        default:
            return false;
        }
    }
    bool end_array() override {
        switch (where_) {
        case Where::Top:
            if (object_ || field_ != Field::None) return false;
            where_ = Where::Done;
            return true;
        case Where::Values:
            where_ = Where::Top;
            return next_field();
        case Where::Entry:
            if (index_ != 3) return false;
            where_ = Where::Values;
            return true;
        case Where::Bytes:
            where_ = Where::Entry;
            index_ = 3;
            return true;
        default:
            return false;
        }
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    enum class Where { Outside, Top, Values, Entry, Bytes, Done };
    enum class Field { None, Format, Revision, Values, Checksum };

    // Object form: the next member names its field; array form: the fields come in declared order.
    bool next_field() {
        if (object_)
            field_ = Field::None;
        else
            field_ = field_ == Field::Format     ? Field::Revision
                     : field_ == Field::Revision ? Field::Values
                     : field_ == Field::Values   ? Field::Checksum
                                                 : Field::None;
        return true;
    }
    bool number(std::uint64_t v) {
        if (where_ == Where::Top && field_ == Field::Format && !format) {
            format = v;
            return next_field();
        }
        if (where_ == Where::Top && field_ == Field::Revision && !revision) {
            revision = v;
            return next_field();
        }
        if (where_ == Where::Entry && index_ == 0) {
            if (v > 0xffffffffULL) return false;
            entries.back().first.first = static_cast<std::uint32_t>(v);
            ++index_;
            return true;
        }
        if (where_ == Where::Bytes) {
            if (v > 255) return false;
            entries.back().second.push_back(static_cast<char>(v));
            return true;
        }
        return false;
    }

    Where where_ = Where::Outside;
    bool object_ = false;
    Field field_ = Field::None;
    std::size_t index_ = 0;
};

} // namespace

std::expected<StoreRecord, StorageError> parse_record(std::string_view text) {
    if (text.size() > kMaxRecordBytes) return fail(StorageError::TooLarge);
    // The parser would read a raw NUL as the end of input and skip a leading byte-order mark; neither
    // belongs in a record.
    if (text.find('\0') != std::string_view::npos || text.starts_with("\xEF\xBB\xBF"))
        return fail(StorageError::Invalid);
    RecordReader reader;
    if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader) || !reader.format || !reader.revision ||
        !reader.have_values || !reader.checksum)
        return fail(StorageError::Invalid);
    if (*reader.format > 255 || *reader.format != 1) return fail(StorageError::Invalid);

    // The checksum covers the entries in file order, written back canonically.
    std::string values_text;
    values_text.reserve(text.size());
    append_values(values_text, reader.entries);
    if (checksum_of(*reader.revision, values_text) != *reader.checksum) return fail(StorageError::Invalid);

    StoreRecord record{*reader.revision, {}};
    for (auto& [key, bytes] : reader.entries)
        if (!record.values.emplace(std::move(key), std::move(bytes)).second)
            return fail(StorageError::Invalid);
    TRY(check_storage_quota(record.values));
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
    return read_record(TRY(store_file_path(root, store)));
}

std::expected<void, StorageError> write_record(const Path& root, const ToolStore& store,
                                               std::uint64_t base_revision, std::uint64_t new_revision,
                                               const StoredValues& values) {
    TRY(check_storage_quota(values));
    if (base_revision == UINT64_MAX || new_revision != base_revision + 1) return fail(StorageError::Conflict);
    if (cancelled(store.root)) return fail(StorageError::Cancelled);
    Path path = TRY(store_file_path(root, store));
    Path lock_path = path;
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
    StoreRecord current = TRY(read_record(path));
    if (current.revision != base_revision) return fail(StorageError::Conflict);
    std::string text = record_text(new_revision, values);
    if (text.size() > kMaxRecordBytes) return fail(StorageError::TooLarge);
    if (cancelled(store.root)) return fail(StorageError::Cancelled);
    if (!replace_file_atomic(path, text)) return fail(StorageError::Io);
    return {};
}

namespace {

std::expected<void, StorageError> modify(const ToolStore& store, std::string_view key,
                                         const std::optional<std::string>& value) {
    TRY(validate_storage_key(key));
    StoreRecord record = TRY(open_tool_store(store.root->root, store));
    std::pair<std::uint32_t, std::string> map_key{store.key_number, std::string(key)};
    if (value)
        record.values[map_key] = *value;
    else
        record.values.erase(map_key);
    TRY(check_storage_quota(record.values));
    if (record.revision == UINT64_MAX) return fail(StorageError::Io);
    return write_record(store.root->root, store, record.revision, record.revision + 1, record.values);
}

} // namespace

std::expected<std::optional<std::string>, StorageError> store_read(const ToolStore& store,
                                                                   std::string_view key) {
    TRY(validate_storage_key(key));
    StoreRecord record = TRY(open_tool_store(store.root->root, store));
    auto it = record.values.find({store.key_number, std::string(key)});
    if (it == record.values.end()) return std::optional<std::string>();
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
