// Any bytes through the readers of descriptors and host trust documents, and the key-list rules.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "verify/descriptor.hpp"
#include "verify/keys.hpp"
#include "verify/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)nembra::verify::parse_descriptor(text);
    (void)nembra::verify::parse_host_trust_list(text);
    // Signing text and verification need a parsed document. Their results are dropped because a
    // refusal is as good an outcome as a success here.
    if (auto trust = nembra::verify::parse_host_trust(text)) {
        (void)nembra::verify::signed_keys_text(trust->document);
        (void)nembra::verify::verify_signed_keys(trust->document, trust->root, trust->minimum_version, 1000);
        // Writer and reader must agree: a document that was accepted has to come back equal from
        // its own pretty text.
        auto again = nembra::verify::parse_host_trust(nembra::verify::write_host_trust_pretty(*trust));
        if (!again || !(*again == *trust)) __builtin_trap();
    }
    return 0;
}
