// Any bytes as the body of every catalogue and account answer: through get_json and the record readers
// of the catalogue requests, through the account request, and through the readers of the device session,
// the account metadata file and the sign-in callback.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "api/account.hpp"
#include "api/account_request.hpp"
#include "api/catalogue_client.hpp"
#include "api/session.hpp"
#include "api/sign_in.hpp"

namespace {

using namespace nembra;

// Serves one copied body in pieces. Each object starts at position 0, so every request of a run
// sees the whole input, however much of it an earlier request read.
class BodyResponse final : public api::HttpResponse {
public:
    explicit BodyResponse(std::string body) : body_(std::move(body)) { status = 200; }
    std::expected<std::size_t, api::ReadFailure> read(std::span<char> out) override {
        // Clamped to what is left: a 10-byte body read through a 4-byte span gives 4, 4, 2 and
        // then 0. pos_ never passes the size, so the subtraction can't wrap.
        const std::size_t n = std::min(out.size(), body_.size() - pos_);
        std::copy_n(body_.data() + pos_, n, out.data());
        pos_ += n;
        return n;
    }

private:
    std::string body_;
    std::size_t pos_ = 0;
};

class BodyTransport final : public api::HttpTransport {
public:
    std::string body;
    std::expected<std::unique_ptr<api::HttpResponse>, api::SendFailure>
    send(const api::HttpRequest&) override {
        return std::unique_ptr<api::HttpResponse>(std::make_unique<BodyResponse>(body));
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Lives across runs. factory hands out this same object each time, so replacing its body
    // changes the answer for the catalogue client and the account request alike.
    static auto transport = std::make_shared<BodyTransport>();
    static api::TransportFactory factory = [] {
        return std::expected<std::shared_ptr<api::HttpTransport>, std::string>(transport);
    };
    static api::ApiClient client = [] {
        api::ClientEnv env;
        env.transport = factory;
        return *api::ApiClient::create("https://staging-api.nembra.app", false, env);
    }();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Has to come before the first request, because send copies the body at the moment it is
    // called.
    transport->body.assign(text);

    (void)api::search_tools(client, {}, std::nullopt, true);
    (void)api::fetch_tool_detail(client, "text-tools");
    (void)api::fetch_tool_actions(client, "text-tools", "1.0.0");
    (void)api::fetch_revocations(client);
    (void)api::fetch_runtime_channels(client);

    api::AccountEnv env;
    env.transport = factory;
    platform::DesktopConfig config;
    config.api_origin = "https://staging-api.nembra.app";
    config.environment = "staging";
    // The two value readers below need parsed JSON, so they run only for bodies that
    // account_request accepts.
    if (auto value = api::account_request(config, std::nullopt, api::Method::Get, "/api/v1/me", std::nullopt,
                                          std::nullopt, env)) {
        (void)api::device_session_from_value(*value);
        (void)api::if_match_value("library-", *value);
    }

    // A session the reader accepts must survive writing and reading again unchanged; a difference
    // traps, which counts as a crash.
    if (auto session = api::parse_device_session(text)) {
        auto again = api::parse_device_session(*api::write_device_session(*session));
        if (!again || !(*again == *session)) __builtin_trap();
    }
    if (auto metadata = api::parse_account_metadata(text)) {
        // A refused write is a legal outcome and is passed over; text that was written must read
        // back equal.
        if (auto written = api::write_account_metadata(*metadata)) {
            auto again = api::parse_account_metadata(*written);
            if (!again || !(*again == *metadata)) __builtin_trap();
        }
    }
    (void)api::parse_sign_in_callback(text, std::string(43, 's'));
    return 0;
}
