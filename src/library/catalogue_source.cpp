/*
 * Puts the HTTP catalogue client behind the library's Catalogue and Download interfaces. Tool
 * details, downloads and fingerprint checks are passed to the client with their errors unchanged,
 * while revocation goes to the function handed to the constructor. An opened response is wrapped
 * so that its reader sees only a length and a stream of bytes.
 */
#include "library/catalogue_source.hpp"

#include "api/catalogue_client.hpp"
#include "api/texts.hpp"
#include "common/try.hpp"

namespace nembra::library {
namespace {

// Owns the response, so destroying the download also destroys the response behind it.
class HttpDownload final : public Download {
public:
    explicit HttpDownload(std::unique_ptr<api::HttpResponse> response) : response_(std::move(response)) {}
    std::optional<std::uint64_t> content_length() const override { return response_->content_length; }
    std::optional<std::size_t> read(std::span<char> out) override {
        auto n = response_->read(out);
        // The reason for a failed read is dropped. Nothing must stay distinct from 0, which marks
        // the end of the body.
        if (!n) return std::nullopt;
        return *n;
    }

private:
    std::unique_ptr<api::HttpResponse> response_;
};

} // namespace

std::expected<contract::ToolDetail, ApiError> ApiCatalogue::fetch_tool_detail(std::string_view tool_id) {
    return api::fetch_tool_detail(client_, tool_id);
}

std::expected<std::unique_ptr<Download>, ApiError>
ApiCatalogue::open_download(const contract::Descriptor& descriptor, const std::atomic<bool>& cancel) {
    // TRY returns early with the client's error. The flag is passed by address, so it has to
    // outlive the download and not just this call.
    auto response = TRY(api::open_download(client_, descriptor, &cancel));
    return std::make_unique<HttpDownload>(std::move(response));
}

std::expected<bool, ApiError> ApiCatalogue::check_remote_fingerprint(const contract::Descriptor& descriptor) {
    return api::check_remote_fingerprint(client_, descriptor);
}

std::expected<void, std::string>
ApiCatalogue::check_artifact_revocation(const platform::DesktopConfig& config,
                                        const contract::Descriptor& descriptor) {
    // Without a revocation check nothing is vouched for: refuse as when no signed list can be had.
    if (!revocation_) return std::unexpected(std::string(api::text::revocation_no_list));
    // An empty std::function would throw when called, which the test above rules out.
    return revocation_(config, client_, descriptor);
}

} // namespace nembra::library
