/*
 * Carries out one authorised request and turns its result into a NativeOutcome. A thread body
 * started through start_native_io_thread hands the request to perform_native_operation, which
 * checks that it is still valid and that the permission fits the scope, then sends a fetch to
 * fetch_once and the rest through the permission switch. Operations that can wait, on a dialog or
 * on the storage lock, check validity again afterwards, because the request may have been
 * cancelled, revoked or timed out meanwhile. Storage operations share one StorageRoot and run one
 * at a time under its mutex.
 */
#include "capabilities/native.hpp"

#include <chrono>
#include <pthread.h>
#include <thread>

#include "capabilities/fetch.hpp"
#include "capabilities/texts.hpp"
#include "verify/primitives.hpp"

namespace nembra::capabilities {
namespace {

inline constexpr std::size_t kMaxClipboardBytes = 1'048'000;
inline constexpr std::size_t kMaxSaveNameBytes = 256;
// A stored value is a payload member: one level below the deepest payload the core accepts.
inline constexpr std::size_t kMaxStoredValueDepth = 1'000;

// Null means no such member or a payload that is not an object; a member holding JSON null still
// gives a pointer. The pointer leads into the payload and lives only as long as it does.
const Json* member(const Json& payload, std::string_view name) {
    if (!payload.is_object()) return nullptr;
    auto it = payload.find(name);
    return it == payload.end() ? nullptr : &*it;
}

// A missing member gives the fallback and leaves bad alone, so one flag can collect the verdict of
// several calls. A string, a fraction such as 1.5 or a negative number such as -1 sets bad and
// returns nothing; the caller must test bad before it dereferences any result.
std::optional<std::uint64_t> unsigned_member(const Json& payload, std::string_view name,
                                             std::uint64_t fallback, bool& bad) {
    const Json* m = member(payload, name);
    if (!m) return fallback;
    if (!m->is_number_integer() ||
        (m->is_number_integer() && !m->is_number_unsigned() && m->get<std::int64_t>() < 0)) {
        bad = true;
        return std::nullopt;
    }
    return m->get<std::uint64_t>();
}

// No "/", "\", ":" or control character (U+0000..U+001F, U+007F..U+009F).
bool is_save_name(std::string_view name) {
    for (std::size_t i = 0; i < name.size(); ++i) {
        auto c = static_cast<unsigned char>(name[i]);
        if (c == '/' || c == '\\' || c == ':' || c < 0x20 || c == 0x7f) return false;
        // U+0080..U+009F are two bytes in UTF-8, C2 followed by 80..9F. So C2 85 is refused, while
        // C2 A0 (a no-break space) passes.
        if (c == 0xc2 && i + 1 < name.size()) {
            auto n = static_cast<unsigned char>(name[i + 1]);
            if (n >= 0x80 && n <= 0x9f) return false;
        }
    }
    return true;
}

// Only a size limit and refused access keep a meaning of their own for the tool; every other
// storage failure becomes Unavailable.
NativeError storage_code(StorageError e) {
    switch (e) {
    case StorageError::TooLarge:
        return NativeError::Quota;
    case StorageError::AccessDenied:
        return NativeError::Denied;
    default:
        return NativeError::Unavailable;
    }
}

// Reads the clock on each call, so the answer holds for that moment only and has to be asked for
// again after anything that can block.
bool valid(const NativeRequest& r) {
    return request_still_valid(*r.cancelled, *r.context.generation, r.generation, r.deadline,
                               r.context.now());
}

std::expected<Json, NativeError> storage_operation(const NativeRequest& r) {
    if (const Json* secret = member(r.payload, "secret");
        secret && secret->is_boolean() && secret->get<bool>())
        return std::unexpected(NativeError::Denied);
    StorageRoot& root = *r.context.storage;
    std::lock_guard lock(root.mutex);
    // Waiting for the mutex may have taken long enough for the request to be cancelled or to
    // expire, so it is checked again before the store is touched.
    if (!valid(r)) return std::unexpected(NativeError::Denied);
    root.cancel = r.cancelled;
    // The slot names the running request only: emptied again when this step ends.
    struct ClearSlot {
        StorageRoot& root;
        // Declared after the lock, so it is destroyed first: the slot is emptied while the mutex
        // is still held and cannot wipe the flag of the next request.
        ~ClearSlot() { root.cancel.reset(); }
    } clear{root};
    auto store = TRY(common::map_error(
        ToolStore::make(std::string(text::kLocalProfile), r.instance.tool_id, root, 1), storage_code));
    // Here, and not earlier in the host, so that only an allowed request sets a damaged record aside.
    set_aside_before_first_use(store);
    const std::string& key = r.scope.text;
    if (r.permission == Permission::StorageRead) {
        auto value = TRY(common::map_error(store_read(store, key), storage_code));
        // A key that was never written is not an error: the tool gets {"value": null}, the same
        // answer as for a stored null.
        if (!value) return Json{{"value", nullptr}};
        auto parsed = common::parse_strict(*value, {.max_depth = kMaxStoredValueDepth});
        if (!parsed) return std::unexpected(NativeError::Unavailable);
        return Json{{"value", std::move(*parsed)}};
    }
    const Json* operation = member(r.payload, "operation");
    std::expected<void, StorageError> done;
    // Only the exact string "delete" removes the key. A missing operation, or one of another type
    // or text, is a write.
    if (operation && operation->is_string() && operation->get_ref<const std::string&>() == "delete") {
        done = store_delete(store, key);
    } else {
        const Json* value = member(r.payload, "value");
        // A write without a value stores JSON null; it does not delete the key.
        auto text = common::write_compact(value ? *value : Json(nullptr));
        if (!text) return std::unexpected(NativeError::Unavailable);
        done = store_write(store, key, std::move(*text));
    }
    TRY(common::map_error(std::move(done), storage_code));
    return Json{{"written", true}};
}

std::expected<Json, NativeError> operation(const NativeRequest& r) {
    const NativeServices& services = *r.context.services;
    switch (r.permission.code) {
    case Permission::FilePick: {
        if (!services.dialogs) return std::unexpected(NativeError::Unavailable);
        auto chosen = services.dialogs->pick_file();
        if (!chosen) return std::unexpected(NativeError::Unavailable);
        // The dialog stays open as long as the user likes. Without this second check, a handle
        // could be opened for an instance revoked in the meantime.
        if (!valid(r)) return std::unexpected(NativeError::Denied);
        return open_picked_file(*r.context.open_files, r.instance, *chosen, r.context.now());
    }
    case Permission::FileRead: {
        if (!r.backend_id) return std::unexpected(NativeError::InvalidHandle);
        bool bad = false;
        // Without these members the read starts at byte 0 and asks for kMaxChunkBytes.
        auto offset = unsigned_member(r.payload, "offset", 0, bad);
        auto length = unsigned_member(r.payload, "length", kMaxChunkBytes, bad);
        if (bad) return std::unexpected(NativeError::InvalidInput);
        return read_file_chunk(*r.context.open_files, r.instance, *r.backend_id, *offset, *length,
                               r.context.now());
    }
    case Permission::FileSave: {
        const Json* data = member(r.payload, "data_base64");
        if (!data || !data->is_string()) return std::unexpected(NativeError::InvalidInput);
        // Data and name are checked before the dialog opens, so the user is never asked where to
        // save something that would then be refused.
        auto bytes = verify::decode_base64_strict(data->get_ref<const std::string&>());
        if (!bytes) return std::unexpected(NativeError::InvalidInput);
        std::string name(text::kDefaultSaveName);
        // A name that is not a string is ignored and the default stays; a string over 256 bytes
        // (bytes, not characters) is an error.
        if (const Json* n = member(r.payload, "name"); n && n->is_string()) {
            if (n->get_ref<const std::string&>().size() > kMaxSaveNameBytes)
                return std::unexpected(NativeError::InvalidInput);
            name = n->get<std::string>();
        }
        if (!is_save_name(name)) return std::unexpected(NativeError::InvalidInput);
        if (!services.dialogs) return std::unexpected(NativeError::Unavailable);
        auto chosen = services.dialogs->save_file(name);
        if (!chosen) return std::unexpected(NativeError::Unavailable);
        // Last point at which the save can still be stopped: once save_file has run, its result is
        // reported even if the request has expired.
        if (!valid(r)) return std::unexpected(NativeError::Denied);
        return save_file(*chosen,
                         std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }
    case Permission::StorageRead:
    case Permission::StorageWrite:
        return storage_operation(r);
    case Permission::ClipboardWrite: {
        const Json* text = member(r.payload, "text");
        if (!text || !text->is_string()) return std::unexpected(NativeError::InvalidInput);
        if (text->get_ref<const std::string&>().size() > kMaxClipboardBytes)
            return std::unexpected(NativeError::Quota);
        if (!valid(r)) return std::unexpected(NativeError::Denied);
        if (!services.clipboard || !services.clipboard->set_text(text->get_ref<const std::string&>()))
            return std::unexpected(NativeError::Unavailable);
        return Json{{"written", true}};
    }
    // perform_native_operation sends fetches elsewhere before this switch is reached; arriving
    // here ends in Unsupported.
    case Permission::NetworkFetch:
        break;
    }
    return std::unexpected(NativeError::Unsupported);
}

bool scope_fits(Permission p, RequestScope::Kind k) {
    return k == p.kind().scope;
}

} // namespace

bool request_still_valid(const std::atomic<bool>& cancelled, const std::atomic<std::uint64_t>& generation,
                         std::uint64_t expected_generation, std::uint64_t deadline, std::uint64_t now) {
    return !cancelled.load() && generation.load() == expected_generation && now < deadline;
}

NativeOutcome perform_native_operation(const NativeRequest& r) {
    if (!valid(r)) return NativeOutcome::failed(NativeError::Denied);
    if (!scope_fits(r.permission, r.scope.kind)) return NativeOutcome::failed(NativeError::Unsupported);
    if (r.permission == Permission::NetworkFetch) {
        std::uint64_t now = r.context.now();
        // The clock is read anew after the validity check and may have passed the deadline since.
        // With deadline 1000 and now 1005 the unsigned difference would wrap to a huge time limit,
        // so it becomes 0.
        std::uint64_t remaining = r.deadline > now ? r.deadline - now : 0;
        return fetch_once(*r.context.allowed_origins, r.scope.text, r.addresses, remaining,
                          *r.context.services);
    }
    auto result = operation(r);
    if (!result) return NativeOutcome::failed(result.error());
    // A result without side effect is withheld when the request became invalid while it ran. After
    // a side effect the true outcome is reported, since a Denied would claim that nothing
    // happened.
    if (!r.permission.has_side_effect() && !valid(r)) return NativeOutcome::failed(NativeError::Denied);
    auto text = common::write_compact(*result);
    if (!text) return NativeOutcome::failed(NativeError::Unavailable);
    return NativeOutcome::done(std::move(*text));
}

void run_native_operation(NativeRequest request, OutcomeChannel::Sender answer) {
    answer.send(perform_native_operation(request));
}

void resolve_fetch_host(std::string host, std::shared_ptr<NativeServices> services,
                        ResolveChannel::Sender answer) {
    answer.send(resolve_host(host, *services));
}

// The thread is detached and nobody joins it, so body must own or share whatever it uses. An
// exception leaving body would end the process; the catch covers only a failure to start the
// thread.
bool start_native_io_thread(std::move_only_function<void()> body) {
    try {
        std::thread([body = std::move(body)]() mutable {
            // Linux keeps 15 bytes of a thread name.
            std::string name(text::kNativeIoThread.substr(0, 15));
            // A longer name would make this call fail and leave the thread unnamed, not shorten
            // it.
            pthread_setname_np(pthread_self(), name.c_str());
            body();
        }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

} // namespace nembra::capabilities
