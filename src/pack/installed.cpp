/*
 * Loads a package, the descriptor beside it and a trust file, and turns them into a verified
 * artifact or a short French message. Each file is read once, with a size bound, and later steps
 * use those bytes, so a change on disk after the read has no effect on the result. The trust
 * file's shape picks the route: an object with "root" goes to host trust verification with the
 * current time, another object is read as a map of key ids to public keys.
 */
#include "pack/installed.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json.hpp"
#include "common/try.hpp"
#include "core/error.hpp"
#include "pack/package.hpp"
#include "platform/fd.hpp"
#include "verify/descriptor.hpp"
#include "verify/primitives.hpp"
#include "verify/records.hpp"

namespace nembra::pack {
namespace {

constexpr std::uint64_t kMaxTrustBytes = 1'048'576;

namespace text {
constexpr const char* Unreadable = "Fichier illisible";
constexpr const char* TooLarge = "Fichier trop volumineux";
constexpr const char* BadDescriptor = "Descripteur invalide";
constexpr const char* TrustMissing = "Clés publiques hôte manquantes";
constexpr const char* TrustUnreadable = "Clés illisibles";
constexpr const char* TrustChanged = "Configuration de confiance modifiée";
constexpr const char* TrustInvalid = "Clés invalides";
constexpr const char* HostTrustInvalid = "Confiance hôte invalide";
constexpr const char* KeyInvalid = "Clé invalide";
constexpr const char* DescriptorVersion = "Version de descripteur invalide";
constexpr const char* Refused = "Paquet refusé : ";
} // namespace text

// Reads at most `limit` + 1 bytes; nothing on a read error. The bytes go straight into the result, sized
// from the file's length when it has one, so a 25 MiB package is neither copied nor regrown on the way.
std::optional<Bytes> read_up_to(int fd, std::uint64_t limit) {
    std::uint64_t expected = 0;
    struct stat st {};
    // Only a regular file's length is used, and only as a first guess; for anything else the
    // buffer starts at 64 KiB, or at the limit plus one if that is smaller.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        expected = static_cast<std::uint64_t>(st.st_size);
    // One byte more than expected, so that the end of the file shows without growing.
    Bytes out(std::min<std::uint64_t>(std::max<std::uint64_t>(expected + 1, 65536), limit + 1));
    std::uint64_t length = 0;
    // Reading may go one byte past the limit so the caller can tell a full file from an oversized
    // one: with a limit of 10, a 10-byte file gives 10 bytes and a longer one gives 11.
    while (length <= limit) {
        // Inside the loop a full buffer is still shorter than limit + 1, so this always grows it.
        // Without free space, read would be asked for 0 bytes and its 0 would look like the end of
        // the file.
        if (length == out.size()) out.resize(std::min<std::uint64_t>(out.size() * 2, limit + 1));
        const ssize_t n = ::read(fd, out.data() + length, out.size() - length);
        if (n < 0) {
            // A signal interrupted the call before any data arrived, so the same read is tried
            // again.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        length += static_cast<std::uint64_t>(n);
    }
    out.resize(length);
    return out;
}

std::string_view text_of(const Bytes& b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Only the kind of the error reaches the message.
std::unexpected<InstalledMessage> refused(const core::CoreError& e) {
    return std::unexpected(std::string(text::Refused) + core::kind_name(e.kind()));
}

// Repeated members keep their last value in both the descriptor and the trust file. Nesting is bounded
// like every other JSON document (128), so a deeply nested key map value is a bad key, not an unreadable
// file.
std::expected<common::Json, common::JsonError> parse_value(const Bytes& bytes) {
    return common::parse_strict(text_of(bytes),
                                common::ReadOptions{.max_depth = 128, .last_duplicate_wins = true});
}

} // namespace

std::uint64_t system_wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives 0, since a negative count cast to unsigned would become a huge
    // time.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::expected<Bytes, InstalledMessage> read_bounded_file(const std::filesystem::path& path,
                                                         std::uint64_t limit) {
    platform::Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return std::unexpected(text::Unreadable);
    auto bytes = read_up_to(f.get(), limit);
    if (!bytes) return std::unexpected(text::Unreadable);
    if (bytes->size() > limit) return std::unexpected(text::TooLarge);
    return std::move(*bytes);
}

std::expected<core::VerifiedArtifact, InstalledMessage>
verify_installed_package(const std::filesystem::path& package_path, const std::filesystem::path& trust_path,
                         const std::optional<std::string>& expected_trust_sha256, const WallClock& clock) {
    auto package = TRY(read_bounded_file(package_path, kMaxPackageBytes));
    std::filesystem::path descriptor_path = package_path;
    // Appends to the whole name and does not replace the extension: "tool.zip" gives
    // "tool.zip.json".
    descriptor_path += ".json";
    auto descriptor_bytes = TRY(read_bounded_file(descriptor_path, verify::kMaxDescriptorBytes));
    auto descriptor_value = parse_value(descriptor_bytes);
    if (!descriptor_value) return std::unexpected(text::BadDescriptor);

    Bytes trust_bytes;
    {
        // Opened here and not through read_bounded_file because a failed open and a failed read
        // have their own messages for the trust file.
        platform::Fd f(::open(trust_path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!f) return std::unexpected(text::TrustMissing);
        auto bytes = read_up_to(f.get(), kMaxTrustBytes);
        if (!bytes) return std::unexpected(text::TrustUnreadable);
        trust_bytes = std::move(*bytes);
    }
    if (trust_bytes.size() > kMaxTrustBytes) return std::unexpected(text::TrustChanged);
    // The digest covers the raw bytes, before parsing, so even a change of whitespace in the file
    // counts as a change. Without an expected digest this comparison is skipped.
    if (expected_trust_sha256 && verify::sha256_hex(trust_bytes) != *expected_trust_sha256)
        return std::unexpected(text::TrustChanged);
    auto trust_value = parse_value(trust_bytes);
    if (!trust_value) return std::unexpected(text::TrustInvalid);

    // The descriptor is written out again from the parsed value, so parse_descriptor sees repeated
    // members already reduced to their last value, the same value from which schema_version is
    // read further down.
    auto compact = common::write_compact(*descriptor_value);
    if (!compact) return std::unexpected(text::BadDescriptor);
    auto descriptor = verify::parse_descriptor(*compact);
    if (!descriptor) return std::unexpected(text::BadDescriptor);

    // The presence of "root" alone decides, so a plain key map cannot use "root" as a key id. A
    // host trust that fails to load is an error and does not fall back to the key map.
    if (trust_value->is_object() && trust_value->contains("root")) {
        auto trust = verify::deserialize_host_trust(*trust_value);
        if (!trust) return std::unexpected(text::HostTrustInvalid);
        auto artifact = verify_package_with_host_trust(std::move(package), *descriptor, *trust, clock());
        if (!artifact) return refused(artifact.error());
        return std::move(*artifact);
    }

    if (!trust_value->is_object()) return std::unexpected(text::TrustInvalid);
    verify::PublicKeyMap keys;
    for (const auto& [id, value] : trust_value->items()) {
        // One bad entry refuses the whole file, even if the descriptor names another key.
        if (!value.is_string()) return std::unexpected(text::KeyInvalid);
        auto key = verify::decode_base64_strict(value.get_ref<const std::string&>());
        // The fixed-size public key takes exactly 32 bytes, so the length must be checked before
        // the copy.
        if (!key || key->size() != 32) return std::unexpected(text::KeyInvalid);
        verify::PublicKey public_key;
        std::copy(key->begin(), key->end(), public_key.begin());
        keys.insert_or_assign(id, public_key);
    }

    // The record comes from the file's own value: schema_version exactly as written (1.0 is refused here).
    const common::Json& sv = (*descriptor_value)["schema_version"];
    // The range is checked before the cast to 8 bits, where 256 would become 0. Negative numbers,
    // fractions and strings fail the type test.
    if (!sv.is_number_unsigned() || sv.get<std::uint64_t>() > 255)
        return std::unexpected(text::DescriptorVersion);
    auto signature = verify::decode_signature_text(descriptor->signature);
    if (!signature) return std::unexpected(text::BadDescriptor);
    verify::DecodedDescriptor decoded{descriptor->tool_id,
                                      descriptor->version,
                                      descriptor->abi_version,
                                      descriptor->sha256,
                                      descriptor->signing_key_id,
                                      *signature,
                                      static_cast<std::uint8_t>(sv.get<std::uint64_t>())};
    // The package buffer is given up here, so nothing after this call may read `package`.
    auto artifact = verify_package(std::move(package), decoded, keys);
    if (!artifact) return refused(artifact.error());
    return std::move(*artifact);
}

std::expected<core::VerifiedArtifact, std::string>
InstalledPackageVerifier::verify_installed_package(const std::filesystem::path& package_path,
                                                   const std::filesystem::path& trust_path,
                                                   const std::optional<std::string>& expected_trust_sha256) {
    // The pack:: qualifier is required: inside the class the unqualified name finds this
    // three-argument member first and hides the free function. The member's own contribution is
    // the clock it holds.
    return pack::verify_installed_package(package_path, trust_path, expected_trust_sha256, clock_);
}

} // namespace nembra::pack
