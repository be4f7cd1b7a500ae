// Capability payloads from a tool: scopes, resource keys, consent labels, the operations' payload
// readers (run without dialogs or clipboard, so nothing leaves the process), allowed-origin lists and
// per-tool storage records.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "capabilities/names.hpp"
#include "capabilities/native.hpp"
#include "capabilities/storage.hpp"
#include "common/json.hpp"

using namespace nembra;
using namespace nembra::capabilities;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte chooses the operation name, so an empty input has none. Both data + 1 and
    // size - 1 below rely on this check.
    if (size < 1) return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    static const char* kNames[] = {"file.pick",     "file.read",     "file.save",       "storage.read",
                                   "storage.write", "network.fetch", "clipboard.write", "unknown"};
    // The mask keeps the index inside the eight names: a first byte of 0x0D gives 13 & 7 = 5,
    // which is network.fetch.
    std::string_view name = kNames[data[0] & 7];

    (void)parse_record(text);
    auto doc = common::parse_strict(text, {.max_depth = 64});
    if (!doc) return 0;

    CapabilityRequest request{"00000000-0000-4000-8000-000000000001", std::string(name), *doc};
    auto scope = scope_from_payload(request);
    if (auto p = Permission::parse(name)) {
        (void)permission_scope_label(*p, *doc);
        // A resource key needs a scope, and the payload may not have yielded one; the label above
        // is tried either way.
        if (scope) (void)resource_key(*scope, *p);
        if (doc->is_string()) (void)step_request_scope(*p, doc->get_ref<const std::string&>());
        // Operations that read their payload before any effect: no dialog, clipboard or handle is there.
        if (*p == Permission::FileSave || *p == Permission::ClipboardWrite || *p == Permission::FileRead) {
            // Built on first use and shared by later runs. The clock always answers 1, so real
            // time can't make the same input behave differently on a replay.
            static NativeContext context = [] {
                NativeContext c;
                c.services->now_ms = [] { return std::uint64_t(1); };
                return c;
            }();
            // When the payload gives no scope, the file dialog scope stands in, so that the
            // operation still gets to read the payload instead of the run ending here.
            NativeRequest native{*p,
                                 scope ? *scope : RequestScope::file_dialog(),
                                 InstanceKey{"fuzz-tool", "1.0.0", 1},
                                 {},
                                 std::nullopt,
                                 *doc,
                                 context,
                                 0,
                                 1000,
                                 std::make_shared<std::atomic<bool>>(false)};
            (void)perform_native_operation(native);
        }
    }
    // Elements that aren't strings are dropped one by one, so a mixed list such as ["a", 1, "b"]
    // still reaches the origin parser with two entries.
    if (doc->is_array()) {
        std::vector<std::string> entries;
        for (const auto& e : *doc)
            if (e.is_string()) entries.push_back(e.get<std::string>());
        (void)parse_network_origins(entries);
    }
    return 0;
}
