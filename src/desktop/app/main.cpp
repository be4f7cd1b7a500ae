// The program's entry: a tool window with --tool and a tool id (raising the tool's existing window
// instead when it is open elsewhere), the store window otherwise.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "desktop/dev_write_point.hpp"
#include "desktop/store/app.hpp"
#include "desktop/stylesheets.hpp"
#include "desktop/tool/single_window.hpp"
#include "desktop/tool/tool_session.hpp"
#include "desktop/tool/tool_window.hpp"
#include "desktop/tool/x11_window.hpp"
#include "desktop/window_icon.hpp"
#include "desktop/workflow_host/host.hpp"
#include "desktop/workflow_view/view.hpp"
#include "library/recovery.hpp"
#include "platform/browser.hpp"
#include "view/assets.hpp"
#include "view/gtk/glib_handles.hpp"
#include "view/gtk/native_services.hpp"
#include "view/gtk/web_view_host.hpp"

namespace {

using namespace nembra;

void set_window_icon(GtkWidget* window) {
    const auto& rgba = desktop::window_icon_rgba();
    view::gtk::GBytesPtr bytes(g_bytes_new_static(rgba.data(), rgba.size()));
    view::gtk::GObjectPtr<GdkPixbuf> icon(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                                    desktop::kIconSize, desktop::kIconSize,
                                                                    desktop::kIconSize * 4));
    if (!icon) return; // the window opens without an icon
    gtk_window_set_icon(GTK_WINDOW(window), icon.get());
}

// The session's services with the window's file dialogs and clipboard.
std::shared_ptr<desktop::SessionServices> session_services() {
    auto services = desktop::default_session_services();
    auto dialog = [](view::gtk::DialogAnswer answer)
        -> std::expected<std::optional<std::filesystem::path>, capabilities::DialogFailed> {
        switch (answer.kind) {
        case view::gtk::DialogAnswer::NotShown:
            return std::unexpected(capabilities::DialogFailed{});
        case view::gtk::DialogAnswer::Dismissed:
            return std::nullopt;
        case view::gtk::DialogAnswer::Chosen:
            break;
        }
        return std::move(answer.chosen);
    };
    services->native->dialogs = std::make_shared<capabilities::FunctionDialogs>(
        [dialog] { return dialog(view::gtk::run_open_dialog()); },
        [dialog](std::string_view name) { return dialog(view::gtk::run_save_dialog(name)); });
    services->native->clipboard =
        std::make_shared<capabilities::FunctionClipboard>(view::gtk::set_clipboard_text);
    return services;
}

// The assistant's services with the window's open (several files) and save dialogs.
std::shared_ptr<const desktop::assistant_view::AssistantServices>
assistant_services(std::shared_ptr<const desktop::assistant_view::AssistantServices> base) {
    auto services = std::make_shared<desktop::assistant_view::AssistantServices>(*base);
    services->dialogs.pick_files = []() -> std::optional<std::vector<std::filesystem::path>> {
        auto answer = view::gtk::run_open_files_dialog();
        if (answer.kind != answer.Chosen) return std::nullopt;
        return std::move(answer.chosen);
    };
    services->dialogs.save_file = [](std::string_view name) -> std::optional<std::filesystem::path> {
        auto answer = view::gtk::run_save_dialog(name);
        if (answer.kind != answer.Chosen) return std::nullopt;
        return std::move(answer.chosen);
    };
    return services;
}

// The Workflows tab's runs with the window's file dialogs and clipboard, as a tool window has them: a
// step's file.pick, file.save and clipboard.write reach the user instead of failing.
std::shared_ptr<const desktop::workflow_view::WorkflowServices>
workflow_services(std::shared_ptr<capabilities::NativeServices> native) {
    auto run_services =
        std::make_shared<desktop::workflow_host::RunServices>(*desktop::workflow_host::system_run_services());
    run_services->native = std::move(native);
    auto services = std::make_shared<desktop::workflow_view::WorkflowServices>(
        *desktop::workflow_view::workflow_services());
    services->run = [run_services](desktop::workflow_host::RunJob job) {
        job.services = run_services;
        return desktop::workflow_host::run_workflow_job(std::move(job));
    };
    return services;
}

std::optional<desktop::WindowHandle> x11_handle(GtkWidget* window) {
    GdkWindow* gdk_window = gtk_widget_get_window(window);
    if (!gdk_window || !GDK_IS_X11_WINDOW(gdk_window)) return std::nullopt;
    return static_cast<desktop::WindowHandle>(gdk_x11_window_get_xid(gdk_window));
}

} // namespace

int main(int argc, char** argv) {
    desktop::stop_at_dev_write_point();
    const std::optional<std::string> tool_id = platform::parse_tool_argument();
    std::string start_notice;
    {
        auto config = platform::DesktopConfig::from_env();
        if (tool_id && config &&
            desktop::activate_existing_tool_window(*config, *tool_id, desktop::raise_x11_window))
            return 0;
        // Before the first listing or start check: what an interrupted install, update or removal left
        // on disk is settled under library.lock; when another process holds it, the next start tries again.
        // Damaged files are set aside and rebuilt there too; the window says so once.
        if (config) start_notice = library::recovery_notice(library::recover_library(*config));
    } // the start-up's copy of the configuration goes here; each root component reads its own

    // The window id in the handle file and the raising across processes are X11's.
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(&argc, &argv)) return 1;

    view::gtk::WindowOptions options;
    options.title = "Nembra";
    options.width = tool_id ? 1000 : 1360;
    options.height = tool_id ? 760 : 900;
    options.automation = view::gtk::automation_requested();
    // https links the user follows (a release's download, ...) go to the system browser. The opener only
    // starts xdg-open and returns; its exit is collected off the window's loop.
    options.open_external = [](std::string_view url) { (void)platform::system_url_opener()(url); };
    // The windows' style elements, admitted by their exact text.
    view::Assets assets;
    for (auto css : {desktop::STORE_STYLESHEET, desktop::TOOL_UI_STYLESHEET, desktop::SHELL_STYLESHEET})
        assets.allow_style_element(css);
    view::gtk::WebViewHost host(std::move(assets), std::move(options));
    set_window_icon(host.window());

    if (tool_id) {
        auto services = desktop::process_tool_window_services();
        services->session = session_services();
        GtkWidget* window = host.window();
        services->set_title = [window](const std::string& title) {
            gtk_window_set_title(GTK_WINDOW(window), title.c_str());
        };
        services->window_handle = [window] { return x11_handle(window); };
        services->start_notice = start_notice;
        host.mount(view::component<desktop::ToolWindow>({.services = services}));
    } else {
        auto services = desktop::store::default_store_services();
        services->session = session_services();
        services->assistant = assistant_services(services->assistant);
        services->workflows = workflow_services(services->session->native);
        GtkWidget* window = host.window();
        services->window_handle = [window] { return x11_handle(window); };
        services->raise = desktop::raise_x11_window;
        services->start_notice = start_notice;
        host.mount(view::component<desktop::store::App>({.services = services}));
    }
    host.run_until_closed();
    // Text a tool put on the clipboard lives in this process under X11: hand it over before leaving.
    view::gtk::store_clipboard();
    return 0;
}
