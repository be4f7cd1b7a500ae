// The run's optional local input file: read in bounded chunks through a private open-file table and
// bound, in base64, as a literal input of one step of a copy of the document.
#include "desktop/workflow_host/input_file.hpp"
#include "capabilities/files.hpp"
#include "capabilities/services.hpp"
#include "desktop/workflow_host/texts.hpp"
#include "verify/primitives.hpp"

namespace nembra::desktop::workflow_host {
namespace {

// The limit counts raw bytes; base64 makes 4 characters of 3 bytes, so a full file becomes
// 1,048,000 characters.
constexpr std::uint64_t kInputMaxBytes = 786'000;
constexpr std::uint64_t kChunkBytes = 262'144;
// Used whole as one key of input_bindings, slash included, not as a path into nested objects.
constexpr std::string_view kBindingPointer = "/data_base64";

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

// Owner of the entry: a pseudo tool that only keys it in the private table.
const capabilities::InstanceKey& input_owner() {
    // Opening, reading and closing must use this same key to reach the same entry.
    static const capabilities::InstanceKey owner{"nembra-workflow-input", "1.0.0", 1};
    return owner;
}

// Removes the owner's entry however the read ends.
struct TableEntries {
    capabilities::OpenFileTable& table;
    ~TableEntries() { capabilities::close_instance_files(table, input_owner()); }
};

} // namespace

// The empty function means that no hook runs before the reads.
std::expected<Json, std::string> attach_input_file(const Json& document, std::string_view step_id,
                                                   const std::filesystem::path& path, bool read_approved,
                                                   const RunCancel& cancel) {
    return attach_input_file(document, step_id, path, read_approved, cancel, {});
}

// Approval, cancellation and the document's shape are checked before the file is opened.
// before_read, when given, runs ahead of each chunk with the number of bytes read so far.
std::expected<Json, std::string> attach_input_file(const Json& document, std::string_view step_id,
                                                   const std::filesystem::path& path, bool read_approved,
                                                   const RunCancel& cancel,
                                                   const std::function<void(std::uint64_t)>& before_read) {
    if (!read_approved) return fail(text::read_not_approved);
    if (nembra::workflows::is_cancelled(cancel)) return fail(text::run_stopped);

    // Edits go to this copy, so a failure leaves the caller's document as it was. chosen points
    // into it.
    Json copy = document;
    if (!copy.is_object() || !copy.contains("nodes") || !copy["nodes"].is_array())
        return fail(text::file_step_not_found);
    Json* chosen = nullptr;
    // Malformed nodes are passed over, and the first match wins if an id occurs twice.
    for (Json& node : copy["nodes"]) {
        if (node.is_object() && node.contains("id") && node["id"].is_string() &&
            node["id"].get_ref<const std::string&>() == step_id) {
            chosen = &node;
            break;
        }
    }
    if (!chosen) return fail(text::file_step_not_found);
    // A node whose bindings are neither absent, null nor an object cannot take the binding; the typed
    // read of the run refuses such a document anyway.
    if (chosen->contains("input_bindings") && !(*chosen)["input_bindings"].is_null() &&
        !(*chosen)["input_bindings"].is_object())
        return fail(text::invalid_workflow);

    capabilities::OpenFileTable table;
    // Declared after table so that it is destroyed first, while the table still exists.
    TableEntries entries{table};
    auto opened = capabilities::open_picked_file(table, input_owner(), path, capabilities::wall_clock_ms());
    if (!opened || !opened->is_object() || opened->contains("cancelled"))
        return fail(text::local_file_refused);
    const Json& info = *opened;
    // A negative size must be refused before the unsigned conversion below, which would turn -1
    // into a huge number.
    if (!info.contains("size") || !info["size"].is_number_integer() ||
        (info["size"].is_number_integer() && !info["size"].is_number_unsigned() &&
         info["size"].get<std::int64_t>() < 0))
        return fail(text::file_invalid);
    const std::uint64_t size = info["size"].get<std::uint64_t>();
    // Checked before the reserve, which therefore never asks for more than the limit.
    if (size > kInputMaxBytes) return fail(text::file_over_limit);
    if (!info.contains("backend") || !info["backend"].is_string()) return fail(text::file_invalid);
    const std::string backend = info["backend"].get<std::string>();

    verify::Bytes buffer;
    buffer.reserve(size);
    // The buffer's size is also the next offset, so a short read simply continues where it
    // stopped. A file of 300,000 bytes takes 262,144 and then 37,856 if the reads come back full;
    // an empty file skips the loop and is bound as an empty text.
    while (buffer.size() < size) {
        if (nembra::workflows::is_cancelled(cancel)) return fail(text::run_stopped);
        if (before_read) before_read(buffer.size());
        const std::uint64_t length = std::min<std::uint64_t>(size - buffer.size(), kChunkBytes);
        auto chunk = capabilities::read_file_chunk(table, input_owner(), backend, buffer.size(), length,
                                                   capabilities::wall_clock_ms());
        if (!chunk) return fail(text::read_interrupted);
        if (!chunk->is_object() || !chunk->contains("data_base64") || !(*chunk)["data_base64"].is_string())
            return fail(text::read_invalid);
        auto bytes = verify::decode_base64_strict((*chunk)["data_base64"].get_ref<const std::string&>());
        if (!bytes) return fail(text::read_invalid);
        // An empty chunk before the announced size means the file has become shorter; without this
        // exit the loop would ask for the same offset forever.
        if (bytes->empty()) return fail(text::file_changed);
        buffer.insert(buffer.end(), bytes->begin(), bytes->end());
    }

    // Indexing creates a null entry when the key is absent, so absent and null both become an
    // object. Other bindings of the step are kept, and an earlier one under the same key is
    // replaced.
    Json& bindings = (*chosen)["input_bindings"];
    if (bindings.is_null()) bindings = Json::object();
    bindings[std::string(kBindingPointer)] = Json{{"value", verify::encode_base64(buffer)}};
    (*chosen)["requires_confirmation"] = true;
    return copy;
}

} // namespace nembra::desktop::workflow_host
