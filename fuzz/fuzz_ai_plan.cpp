// An AI plan or a step result as the service or a tool could send it: the plan check, the redaction of
// results (whose output must hold no path below the depth bound and nothing deeper than it), the payload
// size test and the binary outputs; none of them may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "assistant/plan.hpp"
#include "common/json.hpp"

namespace {

using nembra::common::Json;

bool sensitive(std::string_view name) {
    return name == "path" || name == "bytes" || name == "handle" || name == "file_path" ||
           name == "file_handle" || (name.size() >= 7 && name.substr(name.size() - 7) == "_base64");
}

// What redaction promises of its output; any breach aborts.
void check_redacted(const Json& value, std::uint64_t depth) {
    if (depth > nembra::assistant::kRedactionDepth) {
        if (!value.is_null()) std::abort();
        return;
    }
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.find(":\\") != std::string::npos || text.starts_with("/home/") ||
            text.starts_with("/Users/"))
            std::abort();
    } else if (value.is_array()) {
        for (const Json& element : value)
            check_redacted(element, depth + 1);
    } else if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            if (sensitive(name)) {
                if (member != Json("[masqué]")) std::abort();
            } else {
                check_redacted(member, depth + 1);
            }
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nembra::common::ReadOptions options;
    options.max_bytes = 1 << 20;
    auto value =
        nembra::common::parse_strict(std::string_view(reinterpret_cast<const char*>(data), size), options);
    if (!value) return 0;
    (void)nembra::assistant::is_valid_ai_plan(*value);
    (void)nembra::assistant::base64_outputs(*value);

    Json redacted = *value;
    nembra::assistant::redact_paths(redacted, 0);
    check_redacted(redacted, 0);
    if (nembra::common::json_depth(redacted) > nembra::assistant::kRedactionDepth + 2) std::abort();

    auto shown = nembra::assistant::prepare_ai_payload(*value);
    if (shown && *shown != redacted) std::abort();
    return 0;
}
