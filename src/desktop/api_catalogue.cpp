#include "desktop/api_catalogue.hpp"

#include "api/catalogue.hpp"

namespace nembra::desktop {

library::ApiError to_library_error(const api::ApiError& error) {
    switch (error.kind) {
    case api::ApiErrorKind::Offline:
        return {library::ApiError::Offline, {}};
    case api::ApiErrorKind::NotFound:
        return {library::ApiError::NotFound, {}};
    case api::ApiErrorKind::Unavailable:
        return {library::ApiError::Request, {}};
    case api::ApiErrorKind::Message:
        return {library::ApiError::Message, error.message};
    }
    return {library::ApiError::Request, {}};
}

std::expected<std::unique_ptr<library::Catalogue>, library::ApiError>
catalogue_from_config(const platform::DesktopConfig& config) {
    auto client = api::ApiClient::from_config(config);
    if (!client) return std::unexpected(to_library_error(client.error()));
    return std::make_unique<ApiCatalogue>(std::move(*client));
}

namespace {

class ResponseDownload final : public library::Download {
public:
    explicit ResponseDownload(std::unique_ptr<api::HttpResponse> response) : response_(std::move(response)) {}
    std::optional<std::uint64_t> content_length() const override { return response_->content_length; }
    std::optional<std::size_t> read(std::span<char> out) override {
        auto n = response_->read(out);
        if (!n) return std::nullopt;
        return *n;
    }

private:
    std::unique_ptr<api::HttpResponse> response_;
};

} // namespace

std::expected<contract::ToolDetail, library::ApiError>
ApiCatalogue::fetch_tool_detail(std::string_view tool_id) {
    auto detail = api::fetch_tool_detail(client_, tool_id);
    if (!detail) return std::unexpected(to_library_error(detail.error()));
    return std::move(*detail);
}

std::expected<std::unique_ptr<library::Download>, library::ApiError>
ApiCatalogue::open_download(const contract::Descriptor& descriptor) {
    auto response = api::open_download(client_, descriptor);
    if (!response) return std::unexpected(to_library_error(response.error()));
    return std::make_unique<ResponseDownload>(std::move(*response));
}

std::expected<bool, library::ApiError>
ApiCatalogue::check_remote_fingerprint(const contract::Descriptor& descriptor) {
    auto available = api::check_remote_fingerprint(client_, descriptor);
    if (!available) return std::unexpected(to_library_error(available.error()));
    return *available;
}

std::expected<void, std::string> ApiCatalogue::check_artifact_revocation(const platform::DesktopConfig&,
                                                                         const contract::Descriptor&) {
    return {};
}

} // namespace nembra::desktop
