#include "capabilities/storage.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "capabilities/files.hpp"
#include "capabilities/names.hpp"
#include "common/json.hpp"
#include "common/try.hpp"
#include "platform/files.hpp"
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

// "0," to "255,": every value byte as the record writes it, padded to four characters.
struct ByteText {
    std::array<char, 4> text;
    std::uint8_t length; // with the comma
};
constexpr std::array<ByteText, 256> kByteTexts = [] {
    std::array<ByteText, 256> table{};
    for (unsigned v = 0; v < 256; ++v) {
        auto& t = table[v];
        std::size_t n = 0;
        if (v >= 100) t.text[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) t.text[n++] = static_cast<char>('0' + v / 10 % 10);
        t.text[n++] = static_cast<char>('0' + v % 10);
        t.text[n++] = ',';
        t.length = static_cast<std::uint8_t>(n);
    }
    return table;
}();

// [b,b,...] for the value's bytes, through the table: a full store writes five million of them.
void append_byte_array(std::string& out, std::string_view value) {
    out += '[';
    if (!value.empty()) {
        const std::size_t at = out.size();
        out.resize_and_overwrite(at + 4 * value.size(), [&](char* buf, std::size_t) {
            char* p = buf + at;
            for (char c : value) {
                const ByteText& t = kByteTexts[static_cast<unsigned char>(c)];
                std::memcpy(p, t.text.data(), 4);
                p += t.length;
            }
            return static_cast<std::size_t>(p - buf) - 1; // the last comma
        });
    }
    out += ']';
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
        out += ',';
        append_byte_array(out, value);
        out += ']';
    }
    out += ']';
}

std::string checksum_of(std::string_view revision_text, std::string_view values_text) {
    return verify::sha256_hex_of_parts({"[", revision_text, ",", values_text, "]"});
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
    const std::string revision_text = std::to_string(revision);
    std::string out = "{\"format\":1,\"revision\":" + revision_text + ",\"values\":";
    std::size_t bytes = 0;
    for (const auto& [key, value] : values)
        bytes += key.second.size() + value.size();
    out.reserve(out.size() + 4 * bytes + 32 * values.size() + 96);
    const std::size_t values_at = out.size();
    append_values(out, values);
    const std::string checksum =
        checksum_of(revision_text, std::string_view(out).substr(values_at, out.size() - values_at));
    out += ",\"checksum\":\"" + checksum + "\"}";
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

namespace {

// A record as this program writes it: {"format":1,"revision":N,"values":[[n,"key",[b,...]],...],
// "checksum":"..."} without whitespace, keys without escapes. Read by hand, since the generic parser
// spends most of a full store's read on its five million numbers. Anything else — other forms, other
// spellings, anything this reader is not sure of — is left to the generic reader (nothing returned).
struct WrittenForm {
    std::uint64_t revision = 0;
    std::string_view revision_text, values_text, checksum;
    std::vector<Entry> entries;
};

class WrittenFormReader {
public:
    explicit WrittenFormReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    std::optional<WrittenForm> read() {
        WrittenForm out;
        if (!literal(R"({"format":1,"revision":)")) return std::nullopt;
        const char* revision_at = p_;
        if (!number(UINT64_MAX, out.revision)) return std::nullopt;
        out.revision_text = {revision_at, static_cast<std::size_t>(p_ - revision_at)};
        if (!literal(R"(,"values":[)")) return std::nullopt;
        const char* values_at = p_ - 1;
        if (!literal("]")) {
            do {
                if (!entry(out.entries)) return std::nullopt;
            } while (literal(","));
            if (!literal("]")) return std::nullopt;
        }
        out.values_text = {values_at, static_cast<std::size_t>(p_ - values_at)};
        if (!literal(R"(,"checksum":")")) return std::nullopt;
        const char* checksum_at = p_;
        while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
               static_cast<unsigned char>(*p_) < 0x80)
            ++p_;
        out.checksum = {checksum_at, static_cast<std::size_t>(p_ - checksum_at)};
        if (!literal("\"}") || p_ != end_) return std::nullopt;
        return out;
    }

private:
    bool literal(std::string_view text) {
        if (static_cast<std::size_t>(end_ - p_) < text.size() ||
            std::memcmp(p_, text.data(), text.size()) != 0)
            return false;
        p_ += text.size();
        return true;
    }
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    // A JSON integer without sign, fraction or exponent, at most `max`.
    bool number(std::uint64_t max, std::uint64_t& value) {
        if (p_ == end_ || !digit(*p_)) return false;
        value = 0;
        const char* first = p_;
        while (p_ != end_ && digit(*p_)) {
            const unsigned d = static_cast<unsigned>(*p_ - '0');
            if (value > (max - d) / 10) return false;
            value = value * 10 + d;
            ++p_;
        }
        if (*first == '0' && p_ - first > 1) return false;
        return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
    }
    // [n,"key",[b,...]]
    bool entry(std::vector<Entry>& entries) {
        std::uint64_t key_number = 0;
        if (!literal("[") || !number(0xffffffffULL, key_number) || !literal(",\"")) return false;
        const char* key_at = p_;
        while (p_ != end_ && is_plain_key_char(*p_))
            ++p_;
        std::string_view key(key_at, static_cast<std::size_t>(p_ - key_at));
        if (!literal("\",[")) return false;
        auto& e = entries.emplace_back();
        e.first = {static_cast<std::uint32_t>(key_number), std::string(key)};
        if (!literal("]") && !(bytes(e.second) && literal("]"))) return false;
        return literal("]");
    }
    static bool is_plain_key_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || digit(c) || c == '-' || c == '.' ||
               c == '/' || c == '_';
    }
    // b,b,...] up to the closing bracket; each b from 0 to 255 without leading zeros.
    bool bytes(std::string& out) {
        const char* close =
            static_cast<const char*>(std::memchr(p_, ']', static_cast<std::size_t>(end_ - p_)));
        if (!close) return false;
        bool ok = false;
        // At most one byte per two characters ("b,"); written without zeroing first.
        out.resize_and_overwrite(static_cast<std::size_t>(close - p_ + 1) / 2, [&](char* o, std::size_t) {
            char* const first = o;
            for (;;) {
                unsigned v = static_cast<unsigned>(*p_ - '0');
                if (v > 9) return std::size_t{0};
                ++p_;
                if (unsigned d = static_cast<unsigned>(*p_ - '0'); d <= 9) {
                    if (v == 0) return std::size_t{0};
                    v = v * 10 + d;
                    ++p_;
                    if (d = static_cast<unsigned>(*p_ - '0'); d <= 9) {
                        v = v * 10 + d;
                        ++p_;
                        if (v > 255) return std::size_t{0};
                    }
                }
                *o++ = static_cast<char>(v);
                // `close` bounds every step: the digits above stop at it at the latest.
                if (*p_ == ']') break;
                if (*p_ != ',') return std::size_t{0};
                ++p_;
            }
            ok = true;
            return static_cast<std::size_t>(o - first);
        });
        // Three-digit values leave half the room unused.
        if (out.capacity() > out.size() + out.size() / 4) out.shrink_to_fit();
        return ok;
    }

    const char* p_;
    const char* end_;
};

// The checks after parsing, in the order of both readers: checksum over the entries in file order, no
// repeated (key number, key), quota.
std::expected<StoreRecord, StorageError> finish_record(std::uint64_t revision, std::string_view revision_text,
                                                       std::string_view values_text,
                                                       std::string_view checksum,
                                                       std::vector<Entry>& entries) {
    if (checksum_of(revision_text, values_text) != checksum) return fail(StorageError::Invalid);
    StoreRecord record{revision, {}};
    for (auto& [key, bytes] : entries)
        if (!record.values.emplace(std::move(key), std::move(bytes)).second)
            return fail(StorageError::Invalid);
    TRY(check_storage_quota(record.values));
    return record;
}

} // namespace

std::expected<StoreRecord, StorageError> parse_record(std::string_view text) {
    if (text.size() > kMaxRecordBytes) return fail(StorageError::TooLarge);
    if (auto written = WrittenFormReader(text).read())
        return finish_record(written->revision, written->revision_text, written->values_text,
                             written->checksum, written->entries);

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
    return finish_record(*reader.revision, std::to_string(*reader.revision), values_text, *reader.checksum,
                         reader.entries);
}

namespace {

// The whole file, at most one byte over the record limit.
std::expected<std::string, StorageError> read_text(int fd, std::uint64_t size_hint) {
    std::string text;
    std::size_t length = 0;
    bool failed = false;
    // One byte more than the hint, so that the end of the file shows without growing.
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size_hint, kMaxRecordBytes)) + 1;
    for (;;) {
        text.resize_and_overwrite(room, [&](char* buf, std::size_t n) {
            while (length < n) {
                ssize_t got = ::read(fd, buf + length, n - length);
                if (got < 0 && errno == EINTR) continue;
                if (got < 0) failed = true;
                if (got <= 0) break;
                length += static_cast<std::size_t>(got);
            }
            return length;
        });
        if (failed) return fail(StorageError::Io);
        if (length < room) break;
        if (room > kMaxRecordBytes) return fail(StorageError::TooLarge);
        room = std::min<std::size_t>(room * 2 + 65536, kMaxRecordBytes + 1);
    }
    return text;
}

std::optional<platform::FileStamp> stamp_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return platform::file_stamp(st);
}

// Tells whether a record file's bytes changed in place within one clock tick; no reader relies on it
// otherwise. Four independent multiply chains over 8-byte words: a change confined to one word always
// shows, any other with odds of 2^-64.
std::uint64_t fingerprint(std::string_view text) {
    constexpr std::uint64_t k = 0x9E3779B97F4A7C15ULL;
    std::uint64_t lanes[4] = {k, k + 1, k + 2, k + 3};
    const char* p = text.data();
    std::size_t i = 0;
    for (; i + 32 <= text.size(); i += 32)
        for (int l = 0; l < 4; ++l) {
            std::uint64_t w;
            std::memcpy(&w, p + i + 8 * l, 8);
            lanes[l] = (lanes[l] ^ w) * k;
            lanes[l] ^= lanes[l] >> 32;
        }
    for (; i < text.size(); ++i) {
        lanes[0] = (lanes[0] ^ static_cast<unsigned char>(p[i])) * k;
        lanes[0] ^= lanes[0] >> 32;
    }
    std::uint64_t h = text.size();
    for (std::uint64_t lane : lanes) {
        h = (h ^ lane) * k;
        h ^= h >> 32;
    }
    return h;
}

const StoreRecord kEmptyStore{};

// read_record through the root's cache: the kept record when the file is the one it was read from or
// written as, else a fresh read. The result lives until the next operation on the root.
std::expected<const StoreRecord*, StorageError> load_record(StorageRoot& root, const Path& path) {
    const std::int64_t now = platform::coarse_wall_clock_ns();
    auto file = open_no_reparse(path, false, false);
    if (!file) {
        root.cached.reset();
        if (file.error() == ENOENT) return &kEmptyStore;
        return fail(StorageError::AccessDenied);
    }
    auto stamp = stamp_of(file->get());
    if (!stamp) {
        root.cached.reset();
        return fail(StorageError::Io);
    }
    std::optional<CachedRecord>& cached = root.cached;
    const bool same_file = cached && cached->path == path && cached->stamp == *stamp;
    // A change made after checked_at has a later ctime; one made in the same tick may not.
    if (same_file && stamp->ctime_ns < cached->checked_at_ns) return &cached->record;
    auto text = read_text(file->get(), stamp->size);
    if (!text) {
        root.cached.reset();
        return std::unexpected(text.error());
    }
    if (same_file && fingerprint(*text) == cached->fingerprint) {
        cached->checked_at_ns = now;
        return &cached->record;
    }
    root.cached.reset();
    auto record = parse_record(*text);
    if (!record) return std::unexpected(record.error());
    // Only a file changed within the tick it was read in is ever compared by its bytes.
    const std::uint64_t bytes = stamp->ctime_ns < now ? 0 : fingerprint(*text);
    root.cached = CachedRecord{path, *stamp, now, bytes, std::move(*record)};
    return &root.cached->record;
}

} // namespace

std::expected<StoreRecord, StorageError> read_record(const Path& record_file) {
    auto file = open_no_reparse(record_file, false, false);
    if (!file) {
        if (file.error() == ENOENT) return StoreRecord{};
        return fail(StorageError::AccessDenied);
    }
    auto stamp = stamp_of(file->get());
    auto text = TRY(read_text(file->get(), stamp ? stamp->size : 0));
    return parse_record(text);
}

std::expected<StoreRecord, StorageError> open_tool_store(const Path& root, const ToolStore& store) {
    return read_record(TRY(store_file_path(root, store)));
}

namespace {

// The new values and revision of a write, from the record found under the lock.
using Change = std::function<std::expected<StoreRecord, StorageError>(const StoreRecord& current)>;

// The tool's lock file, locked exclusively; the lock lasts as long as the descriptor.
std::expected<platform::Fd, StorageError> lock_store(const Path& path, const ToolStore& store) {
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
    return std::move(*lock);
}

// A record the program could not have written: not a valid record, over the limits, or a link or a
// folder in its place. A record that merely cannot be opened or read now (permissions, I/O) is not.
bool is_damaged_record(StorageError error, const Path& path) {
    if (error == StorageError::Invalid || error == StorageError::TooLarge) return true;
    if (error != StorageError::AccessDenied) return false;
    auto kind = platform::path_kind(path);
    return kind && *kind != platform::PathKind::Nothing && *kind != platform::PathKind::File;
}

// Takes the tool's lock file, reads the record once under it, and writes what `change` makes of it.
std::expected<void, StorageError> write_locked(const Path& root, const ToolStore& store,
                                               const Change& change) {
    if (cancelled(store.root)) return fail(StorageError::Cancelled);
    Path path = TRY(store_file_path(root, store));
    // The lock is released when `lock` is closed, on every way out from here.
    platform::Fd lock = TRY(lock_store(path, store));
    std::optional<StoreRecord> uncached;
    const StoreRecord* current = nullptr;
    if (store.root && store.root->root == root) {
        current = TRY(load_record(*store.root, path));
    } else {
        uncached = TRY(read_record(path));
        current = &*uncached;
    }
    StoreRecord next = TRY(change(*current));
    std::string text = record_text(next.revision, next.values);
    if (text.size() > kMaxRecordBytes) return fail(StorageError::TooLarge);
    if (cancelled(store.root)) return fail(StorageError::Cancelled);
    if (store.root) store.root->cached.reset();
    const std::int64_t written_at = platform::coarse_wall_clock_ns();
    if (!replace_file_atomic(path, text)) return fail(StorageError::Io);
    // Keep what was written, stamped with the file now in place; its ctime is never before written_at, so
    // its bytes are compared once before the kept record is trusted.
    if (store.root && !uncached) {
        if (auto file = open_no_reparse(path, false, false))
            if (auto stamp = stamp_of(file->get()))
                store.root->cached =
                    CachedRecord{path, *stamp, written_at, fingerprint(text), std::move(next)};
    }
    return {};
}

} // namespace

std::expected<void, StorageError> write_record(const Path& root, const ToolStore& store,
                                               std::uint64_t base_revision, std::uint64_t new_revision,
                                               const StoredValues& values) {
    TRY(check_storage_quota(values));
    if (base_revision == UINT64_MAX || new_revision != base_revision + 1) return fail(StorageError::Conflict);
    return write_locked(root, store,
                        [&](const StoreRecord& current) -> std::expected<StoreRecord, StorageError> {
                            if (current.revision != base_revision) return fail(StorageError::Conflict);
                            return StoreRecord{new_revision, values};
                        });
}

namespace {

// Insert or replace (value), or remove (nothing); the record is read once, under the lock.
std::expected<void, StorageError> modify(const ToolStore& store, std::string_view key,
                                         std::optional<std::string> value) {
    TRY(validate_storage_key(key));
    return write_locked(store.root->root, store,
                        [&](const StoreRecord& current) -> std::expected<StoreRecord, StorageError> {
                            StoreRecord next{current.revision, current.values};
                            std::pair<std::uint32_t, std::string> map_key{store.key_number, std::string(key)};
                            if (value)
                                next.values[map_key] = std::move(*value);
                            else
                                next.values.erase(map_key);
                            TRY(check_storage_quota(next.values));
                            if (current.revision == UINT64_MAX) return fail(StorageError::Io);
                            ++next.revision;
                            return next;
                        });
}

} // namespace

std::expected<std::optional<std::string>, StorageError> store_read(const ToolStore& store,
                                                                   std::string_view key) {
    TRY(validate_storage_key(key));
    Path path = TRY(store_file_path(store.root->root, store));
    const StoreRecord* record = TRY(load_record(*store.root, path));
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

std::expected<std::optional<Path>, StorageError> set_aside_damaged_record(const ToolStore& store) {
    Path path = TRY(store_file_path(store.root->root, store));
    auto seen = read_record(path);
    if (seen || !is_damaged_record(seen.error(), path)) return std::optional<Path>();
    // Decided again under the tool's lock, so a record another process has just replaced is never taken
    // for damage.
    platform::Fd lock = TRY(lock_store(path, store));
    auto record = read_record(path);
    if (record || !is_damaged_record(record.error(), path)) return std::optional<Path>();
    auto aside = platform::set_aside(path);
    if (!aside) return fail(StorageError::Io);
    store.root->cached.reset();
    return std::optional<Path>(std::move(*aside));
}

void set_aside_before_first_use(const ToolStore& store) {
    StorageRoot& root = *store.root;
    if (root.checked_tools.contains(store.tool_id)) return;
    auto aside = set_aside_damaged_record(store);
    if (!aside) return;
    root.checked_tools.insert(store.tool_id);
    if (*aside) root.set_aside_untold = true;
}

bool take_set_aside_notice(StorageRoot& root) {
    std::lock_guard lock(root.mutex);
    return std::exchange(root.set_aside_untold, false);
}

} // namespace nembra::capabilities
