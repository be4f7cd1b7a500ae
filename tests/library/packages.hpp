// Signed tool packages made at test time from fixed seeds, and a catalogue that serves them from memory.
#pragma once

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "contract/catalogue_records.hpp"
#include "library/catalogue_source.hpp"
#include "library/index.hpp"
#include "library/installer.hpp"
#include "runtime/fixtures.hpp"
#include "verify/descriptor.hpp"
#include "verify/primitives.hpp"
#include "verify/records.hpp"
#include "verify/signing.hpp"
#include <stdlib.h>

namespace nembra::library::testing {

namespace fs = std::filesystem;
using nembra::testing::TestKey;

// Built once per process from a fixed seed. This key signs the list of signer keys, not the
// packages.
inline const TestKey& root_key() {
    static const TestKey key(90);
    return key;
}
inline const TestKey& signer_key() {
    static const TestKey key(91);
    return key;
}

// The chain a package is checked against: the root key, then a list signed by it that holds the
// signer key as "lib-1". make_tool writes the same id into its descriptors, so the two strings
// must change together.
inline verify::HostTrust host_trust() {
    return verify::HostTrust{
        nembra::testing::root_key(root_key()),
        nembra::testing::signed_keys(root_key(), {nembra::testing::trust_key(signer_key(), "lib-1")}), 1};
}

// Binary mode keeps the bytes exact on platforms that translate line ends. A file that cannot be
// opened gives an empty string, just as an empty file does.
inline std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// Creates missing parent folders and replaces an existing file. A folder that cannot be created
// throws, but a failed write is not reported.
inline void write_text(const fs::path& p, std::string_view bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One catalogue version of a tool: its record and its package.
struct ToolVersion {
    // The descriptor inside carries the hash of `package`, so changing the package bytes
    // afterwards makes the two disagree.
    contract::ToolDetail detail;
    std::string package;
};

// A signed package of the echo tool (or another built tool) under the given id and version.
inline ToolVersion make_tool(const std::string& id, const std::string& version,
                             std::vector<std::string> permissions = {}, const std::string& name = "",
                             const std::string& module = "echo") {
    core::VerifiedArtifact artifact =
        runtime::testing::make_artifact(runtime::testing::tool_bytes(module), permissions);
    // Id, version and name must be set before package_for runs, since the package is built from
    // this artifact and the hash and signature below derive from it.
    artifact.manifest.id = id;
    artifact.manifest.version = version;
    artifact.manifest.name = name.empty() ? "Outil " + id : name;
    artifact.contract.tool_id = id;
    auto bytes = runtime::testing::package_for(artifact, runtime::testing::tool_bytes(module));
    ToolVersion out;
    out.package.assign(bytes.begin(), bytes.end());
    // The hash covers the whole package. The signature starts empty because it is computed over
    // the text of this descriptor; a signed field changed later would no longer match it.
    verify::Descriptor d{1,       id, version, "1.0", verify::sha256_hex(std::string_view(out.package)),
                         "lib-1", ""};
    d.signature = signer_key().sign_b64(verify::artifact_text(d));
    contract::ToolSummary s{id,
                            version,
                            artifact.manifest.name,
                            artifact.manifest.summary,
                            artifact.manifest.category,
                            artifact.manifest.tags,
                            artifact.manifest.icon_path,
                            "1.0",
                            d.sha256,
                            1'700'000'000'000ULL};
    out.detail = contract::ToolDetail{s, artifact.manifest, artifact.contract, d};
    return out;
}

class MemoryDownload final : public Download {
public:
    // The announced length is separate from the bytes, so a test can announce a size that differs
    // from the body or none at all. `cancel` is borrowed and must outlive the download; null means
    // the reads ignore cancellation.
    MemoryDownload(std::string bytes, std::optional<std::uint64_t> length,
                   std::function<void(std::uint64_t)> on_chunk, std::size_t chunk,
                   const std::atomic<bool>* cancel = nullptr)
        : bytes_(std::move(bytes)), length_(length), on_chunk_(std::move(on_chunk)), chunk_(chunk),
          cancel_(cancel) {}
    std::optional<std::uint64_t> content_length() const override { return length_; }
    // A count of 0 is the end of the body and nullopt is a failed transfer. With 150,000 bytes, a
    // chunk of 65,536 and a buffer at least that large, the reads give 65,536, 65,536, 18,928 and
    // then 0.
    std::optional<std::size_t> read(std::span<char> out) override {
        // Called before the flag is checked, so a callback that sets the flag at a given offset
        // makes this same read fail.
        if (on_chunk_) on_chunk_(offset_);
        if (cancel_ != nullptr && cancel_->load()) return std::nullopt;
        // offset_ cannot pass the size of the body, so the subtraction does not wrap.
        const std::size_t n = std::min({out.size(), chunk_, bytes_.size() - offset_});
        std::memcpy(out.data(), bytes_.data() + offset_, n);
        offset_ += n;
        return n;
    }

private:
    std::string bytes_;
    std::optional<std::uint64_t> length_;
    std::function<void(std::uint64_t)> on_chunk_;
    std::size_t chunk_;
    const std::atomic<bool>* cancel_;
    std::size_t offset_ = 0;
};

// The catalogue: current detail per tool, packages per version, and switches for the failure cases.
class FakeCatalogue final : public Catalogue {
public:
    // Keyed by id alone, so publishing 1.1.0 replaces the detail of 1.0.0, while `packages` is
    // keyed by id and version and still serves both.
    std::map<std::string, contract::ToolDetail> details;
    std::map<std::pair<std::string, std::string>, std::string> packages;
    // A withdrawn version makes check_remote_fingerprint answer false, and a revoked one makes
    // check_artifact_revocation fail. Neither stops open_download from serving the package.
    std::set<std::pair<std::string, std::string>> withdrawn;
    std::set<std::pair<std::string, std::string>> revoked;
    // Fails the detail, download and fingerprint requests, but not the revocation check.
    bool offline = false;
    // Content-Length: the real size unless overridden; `no_length` sends none.
    std::optional<std::uint64_t> length_override;
    bool no_length = false;
    // Has its own switch below, so that an empty body can be served too.
    std::string body_override;
    bool use_body_override = false;
    std::function<void(std::uint64_t)> on_chunk;
    std::size_t chunk = 65'536;
    // As the real transport: a set cancel flag fails the request and the reads.
    bool cancel_fails_transfer = false;
    // Both counters rise before the failure checks, so refused requests count as well.
    int detail_requests = 0;
    int download_requests = 0;

    void publish(const ToolVersion& v) {
        details[v.detail.tool.id] = v.detail;
        packages[{v.detail.tool.id, v.detail.tool.version}] = v.package;
    }

    std::expected<contract::ToolDetail, ApiError> fetch_tool_detail(std::string_view tool_id) override {
        ++detail_requests;
        if (offline) return std::unexpected(ApiError::offline());
        auto it = details.find(std::string(tool_id));
        if (it == details.end()) return std::unexpected(ApiError::not_found());
        return it->second;
    }
    std::expected<std::unique_ptr<Download>, ApiError>
    open_download(const contract::Descriptor& d, const std::atomic<bool>& cancel) override {
        ++download_requests;
        if (offline || (cancel_fails_transfer && cancel.load())) return std::unexpected(ApiError::offline());
        auto it = packages.find({d.tool_id, d.version});
        if (it == packages.end()) return std::unexpected(ApiError::not_found());
        // The override replaces the body of a published version only; an unknown version has
        // already returned not_found. The default length is taken from the body actually served.
        std::string body = use_body_override ? body_override : it->second;
        std::optional<std::uint64_t> length =
            no_length ? std::nullopt : std::optional<std::uint64_t>(body.size());
        // Applied last, so it wins even when no_length is set.
        if (length_override) length = length_override;
        // Without cancel_fails_transfer the download gets no flag and runs to its end, which
        // leaves noticing the cancellation to the caller.
        return std::make_unique<MemoryDownload>(std::move(body), length, on_chunk, chunk,
                                                cancel_fails_transfer ? &cancel : nullptr);
    }
    std::expected<bool, ApiError> check_remote_fingerprint(const contract::Descriptor& d) override {
        if (offline) return std::unexpected(ApiError::offline());
        // Looks only at id and version, so a version that was not published also answers true.
        return !withdrawn.contains({d.tool_id, d.version});
    }
    std::expected<void, std::string> check_artifact_revocation(const platform::DesktopConfig&,
                                                               const contract::Descriptor& d) override {
        if (revoked.contains({d.tool_id, d.version})) return std::unexpected(std::string("REVOKED"));
        return {};
    }
};

} // namespace nembra::library::testing
