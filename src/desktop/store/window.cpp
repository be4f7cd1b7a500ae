/*
 * Connects the store window to its real services and prepares the context its tabs share. The
 * context is built once from the services, keeping either a configuration and client or the text
 * of the failure. The tabs then ask it for copies that carry the current offline choice. Two small
 * builders give buttons and status lines a common form.
 */
#include "desktop/store/window.hpp"

#include "api/catalogue_client.hpp"
#include "desktop/assistant_view/services.hpp"
#include "desktop/library_catalogue.hpp"
#include "desktop/process.hpp"
#include "desktop/shortcut.hpp"
#include "desktop/shown_text.hpp"
#include "desktop/tool/tool_session.hpp"
#include "library/installed.hpp"

namespace nembra::desktop::store {

using view::Element;

std::shared_ptr<StoreServices> default_store_services() {
    auto s = std::make_shared<StoreServices>();
    s->config = [] { return DesktopConfig::from_env(); };
    s->make_client = [](const DesktopConfig& config) { return api::ApiClient::from_config(config); };
    s->catalogue = [](const api::ApiClient& client) -> std::unique_ptr<library::Catalogue> {
        return std::make_unique<library::ApiCatalogue>(client, signed_revocation_check());
    };
    s->list_library = [](const DesktopConfig& config) { return library::list_library(config); };
    s->spawn = spawn_self;
    s->shortcut = [](const std::string& id, const std::string& name) {
        return create_shortcut_blocking(id, name, platform::process_environment());
    };
    // Does nothing by default, but the slot is filled so that calling it is valid.
    s->raise = [](WindowHandle) {};
    s->session = default_session_services();
    s->account = account_services();
    s->assistant = assistant_view::default_assistant_services();
    return s;
}

std::shared_ptr<const StoreContext> StoreContext::build(std::shared_ptr<StoreServices> services) {
    auto context = std::make_shared<StoreContext>();
    context->services = std::move(services);
    // Read through the context, because the services argument has just been moved from and is
    // empty.
    context->config = context->services->config();
    if (!context->config) {
        // A configuration error becomes the client's error too, so code that only asks for a
        // client still gets the reason.
        context->catalogue_client = std::unexpected(context->config.error());
    } else if (auto client = context->services->make_client(*context->config)) {
        context->catalogue_client = std::move(*client);
    } else {
        context->catalogue_client = std::unexpected(api::catalogue_error_message(client.error()));
    }
    return context;
}

ConfigResult StoreContext::effective_config(bool offline) const {
    if (!config) return config;
    // The offline flag is set on a copy, so the shared context stays unchanged and going back
    // online needs no rebuild.
    DesktopConfig copy = *config;
    copy.offline = offline;
    return copy;
}

ClientResult StoreContext::effective_client(bool offline) const {
    if (!catalogue_client) return catalogue_client;
    api::ApiClient copy = *catalogue_client;
    copy.offline = offline;
    return copy;
}

Element store_button(std::string_view label, bool disabled) {
    // The explicit type matters inside a form, where a button submits by default.
    return Element::html("button")
        .attr("type", "button")
        .prop("disabled", disabled)
        .add_text(std::string(label));
}

Element status_line(std::string_view text, std::string cls) {
    Element p = Element::html("p").attr("role", "status");
    if (!cls.empty()) p.attr("class", std::move(cls));
    // add_text gives back the element it was called on, so the move avoids copying it into the
    // return value.
    return std::move(p.add_text(shown_text(text)));
}

} // namespace nembra::desktop::store
