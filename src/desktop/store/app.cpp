#include "desktop/store/app.hpp"

#include <thread>
#include <utility>

#include "api/catalogue.hpp"
#include "desktop/api_catalogue.hpp"
#include "desktop/assistant/services.hpp"
#include "desktop/process.hpp"
#include "desktop/shortcut.hpp"
#include "desktop/store/confirm.hpp"
#include "desktop/store/runtime_update.hpp"
#include "desktop/store/texts.hpp"
#include "desktop/stylesheets.hpp"
#include "desktop/texts.hpp"
#include "desktop/tool/loader.hpp"
#include "desktop/tool/single_window.hpp"
#include "desktop/tool/tool_session.hpp"
#include "library/installed.hpp"
#include "library/labels.hpp"

namespace nembra::desktop::store {

using view::DomEvent;
using view::Element;
namespace lt = library::text;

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
    s->activate_existing = [](const DesktopConfig&, const std::string&) { return false; };
    s->session = default_session_services();
    s->account = account_services();
    s->assistant = ai::default_assistant_services();
    return s;
}

namespace {

Element button(std::string_view label, bool disabled) {
    return Element::html("button")
        .attr("type", "button")
        .prop("disabled", disabled)
        .add_text(std::string(label));
}

Element status(std::string_view text, std::string cls = {}) {
    Element p = Element::html("p").attr("role", "status");
    if (!cls.empty()) p.attr("class", std::move(cls));
    return std::move(p.add_text(std::string(text)));
}

template <class T> using Outcome = std::optional<T>; // absent: the job did not complete

std::string join(const std::vector<std::string>& list, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += sep;
        out += list[i];
    }
    return out;
}

} // namespace

void App::on_create() {
    services_ = props().services ? props().services : default_store_services();
    config_ = services_->config();
    if (config_) {
        auto client = services_->make_client(*config_);
        if (client)
            catalogue_client_ = std::move(*client);
        else
            catalogue_client_ = std::unexpected(api::catalogue_error_message(client.error()));
    } else {
        catalogue_client_ = std::unexpected(config_.error());
    }
    offline_.set(config_ ? config_->offline : false);
    on_started_ = view::Callback<std::optional<std::string>>(
        [this](std::optional<std::string> failure) { record_start_outcome(failure); });
    on_confirm_ = view::Callback<bool>([this](bool remove_data) { confirm_action(remove_data); });
    on_cancel_ = view::Callback<>([this] { pending_action_.set(nullptr); });

    start_timer(
        kProgressPoll,
        [this] {
            if (!busy_.peek()) return;
            ProgressView copy;
            {
                std::lock_guard lock(download_progress_->mutex);
                copy = {download_progress_->total, download_progress_->phase, download_progress_->done};
            }
            if (copy != progress_view_.peek()) progress_view_.set(std::move(copy));
        },
        true);
    load_store();
}

ConfigResult App::effective_config() const {
    if (!config_) return config_;
    DesktopConfig copy = *config_;
    copy.offline = offline_.peek();
    return copy;
}

ClientResult App::effective_client() const {
    if (!catalogue_client_) return catalogue_client_;
    api::ApiClient copy = *catalogue_client_;
    copy.offline = offline_.peek();
    return copy;
}

// The start-up load: the library, then the first page unless offline. A configuration error clears
// `busy` too, so the window stays usable.
void App::load_store() {
    busy_.set(true);
    if (!config_) {
        catalogue_message_.set(config_.error());
        busy_.set(false);
        return;
    }
    struct Loaded {
        Outcome<library::LibraryListing> listing;
        bool offline = false;
        bool searched = false;
        Outcome<std::expected<contract::ToolList, api::ApiError>> page;
    };
    DesktopConfig config = *config_;
    config.offline = offline_.peek();
    ClientResult client = effective_client();
    auto list = services_->list_library;
    spawn(
        [config, client, list] {
            Loaded loaded;
            try {
                loaded.listing = list(config);
            } catch (...) {
            }
            if (config.offline) {
                loaded.offline = true;
                return loaded;
            }
            if (!client) return loaded;
            loaded.searched = true;
            try {
                loaded.page = api::search_tools(*client, api::SearchQuery{}, std::nullopt);
            } catch (...) {
            }
            return loaded;
        },
        [this](Loaded loaded) {
            if (loaded.listing) library_.set(std::move(*loaded.listing));
            if (loaded.offline) {
                catalogue_message_.set(std::string(text::offline_catalogue));
            } else if (loaded.searched) {
                if (!loaded.page) {
                    catalogue_message_.set(std::string(text::catalogue_unavailable));
                } else if (!*loaded.page) {
                    catalogue_message_.set(api::catalogue_error_message(loaded.page->error()));
                } else {
                    std::optional<std::string> failure;
                    catalogue_.update(
                        [&](CatalogueState& s) { failure = append_catalogue_page(s, **loaded.page); });
                    if (failure) catalogue_message_.set(*failure);
                }
            }
            busy_.set(false);
        });
}

void App::start_catalogue_search(SearchKey key, std::optional<std::string> cursor, bool reset) {
    ClientResult client = effective_client();
    if (!client || busy_.peek()) return;
    std::uint64_t generation = search_generation_.peek() + 1;
    search_generation_.set(generation);
    busy_.set(true);
    catalogue_message_.set(std::string());
    if (reset) catalogue_.update([&](CatalogueState& s) { s.reset(key); });
    api::SearchQuery query{key.q, key.category, key.sort};
    spawn(
        [client = *client, query, cursor]() -> Outcome<std::expected<contract::ToolList, api::ApiError>> {
            try {
                return api::search_tools(client, query, cursor);
            } catch (...) {
                return std::nullopt;
            }
        },
        [this, generation](Outcome<std::expected<contract::ToolList, api::ApiError>> result) {
            if (search_generation_.peek() != generation) return; // a newer search owns the window
            std::string message;
            if (!result)
                message = text::catalogue_unavailable;
            else if (!*result)
                message = api::catalogue_error_message(result->error());
            else
                catalogue_.update([&](CatalogueState& s) {
                    if (auto failure = append_catalogue_page(s, **result)) message = *failure;
                });
            catalogue_message_.set(std::move(message));
            busy_.set(false);
        });
}

void App::open_tool_detail(const std::string& tool_id) {
    ClientResult client = effective_client();
    if (!client || busy_.peek()) return;
    busy_.set(true);
    catalogue_message_.set(std::string());
    spawn(
        [client = *client, tool_id]() -> Outcome<std::expected<contract::ToolDetail, api::ApiError>> {
            try {
                return tool_detail_job(client, tool_id);
            } catch (...) {
                return std::nullopt;
            }
        },
        [this](Outcome<std::expected<contract::ToolDetail, api::ApiError>> result) {
            if (!result)
                catalogue_message_.set(std::string(text::sheet_unavailable));
            else if (!*result)
                catalogue_message_.set(api::catalogue_error_message(result->error()));
            else
                tool_detail_.set(std::move(**result));
            busy_.set(false);
        });
}

void App::reload_library_then(std::function<void()> after) {
    ConfigResult config = effective_config();
    if (!config) {
        after();
        return;
    }
    auto list = services_->list_library;
    spawn(
        [config = *config, list]() -> Outcome<library::LibraryListing> {
            try {
                return list(config);
            } catch (...) {
                return std::nullopt;
            }
        },
        [this, after = std::move(after)](Outcome<library::LibraryListing> listing) {
            if (listing) library_.set(std::move(*listing));
            after();
        });
}

void App::spawn_open_tool_task(const std::string& tool_id) {
    ConfigResult config = effective_config();
    ClientResult client = effective_client();
    if (!config || !client) return;
    inline_ready_.set(false);
    if (busy_.peek()) return;
    busy_.set(true);
    status_message_.set(std::string());
    struct Opened {
        bool raised = false;
        Outcome<std::expected<ToolLaunch, std::string>> launch;
    };
    std::optional<WindowHandle> handle = services_->window_handle ? services_->window_handle() : std::nullopt;
    auto services = services_;
    spawn(
        [config = *config, client = *client, tool_id, handle, services] {
            Opened opened;
            try {
                if (services->activate_existing && services->activate_existing(config, tool_id)) {
                    opened.raised = true;
                    return opened;
                }
                auto catalogue = services->catalogue(client);
                auto launch = prepare_tool_launch(config, *catalogue, tool_id);
                if (launch && handle) store_window_handle(config, tool_id, *handle);
                opened.launch = std::move(launch);
            } catch (...) {
                opened.launch.reset();
            }
            return opened;
        },
        [this](Opened opened) {
            if (!opened.raised) {
                if (!opened.launch)
                    status_message_.set(std::string(desktop::text::open_impossible));
                else if (!*opened.launch)
                    status_message_.set(opened.launch->error());
                else
                    inline_session_.set(std::move(**opened.launch));
            }
            reload_library_then([this] { busy_.set(false); });
        });
}

void App::open_in_window(const std::string& tool_id) {
    if (!services_->spawn || !services_->spawn({"--tool", tool_id}))
        status_message_.set(std::string(desktop::text::window_open_impossible));
}

void App::make_shortcut(const std::string& tool_id, const std::string& name) {
    auto shortcut = services_->shortcut;
    spawn(
        [shortcut, tool_id, name]() -> std::string {
            try {
                return shortcut(tool_id, name);
            } catch (...) {
                return std::string(desktop::text::shortcut_impossible);
            }
        },
        [this](std::string message) { status_message_.set(std::move(message)); });
}

void App::check_updates_clicked() {
    ConfigResult config = effective_config();
    ClientResult client = effective_client();
    if (!config || !client || busy_.peek()) return;
    busy_.set(true);
    status_message_.set(std::string());
    auto make = services_->catalogue;
    spawn(
        [config = *config, client = *client,
         make]() -> Outcome<std::expected<std::vector<library::UpdateOffer>, std::string>> {
            try {
                auto catalogue = make(client);
                return library::check_tool_update(config, *catalogue);
            } catch (...) {
                return std::nullopt;
            }
        },
        [this](Outcome<std::expected<std::vector<library::UpdateOffer>, std::string>> result) {
            if (!result) {
                status_message_.set(std::string(lt::check_impossible));
            } else if (!*result) {
                status_message_.set(result->error());
            } else {
                if ((*result)->empty()) status_message_.set(std::string(lt::no_update));
                updates_.set(std::move(**result));
            }
            busy_.set(false);
        });
}

// The confirmed action runs under `busy`. A client that could not be built is shown rather than dropped
// silently (uninstall and roll-back included).
void App::confirm_action(bool remove_data) {
    auto job = pending_action_.peek();
    pending_action_.set(nullptr);
    ConfigResult config = effective_config();
    ClientResult client = effective_client();
    if (!config || !job) return;
    if (!client) {
        status_message_.set(client.error());
        return;
    }
    if (busy_.peek()) return;
    busy_.set(true);
    download_cancel_->store(false);
    {
        std::lock_guard lock(download_progress_->mutex);
        download_progress_->total.reset();
        download_progress_->phase.clear();
        download_progress_->done = 0;
    }
    status_message_.set(std::string());
    struct Done {
        std::string text;
        Outcome<library::LibraryListing> listing;
    };
    auto services = services_;
    auto cancel = download_cancel_;
    auto progress = download_progress_;
    spawn(
        [config = *config, client = *client, job, remove_data, services, cancel, progress] {
            Done done;
            try {
                auto catalogue = services->catalogue(client);
                done.text = library::run_manager_job(config, *catalogue, *job, *cancel, *progress,
                                                     remove_data, services->probe)
                                .text;
            } catch (...) {
                done.text = lt::operation_interrupted;
            }
            {
                std::lock_guard lock(progress->mutex);
                progress->phase.clear();
            }
            try {
                done.listing = services->list_library(config);
            } catch (...) {
            }
            return done;
        },
        [this](Done done) {
            status_message_.set(std::move(done.text));
            if (done.listing) library_.set(std::move(*done.listing));
            updates_.set({});
            busy_.set(false);
        });
}

// A failed start closes the inline session at once; the settling (confirm or roll back a pending update)
// first waits, bounded, for the session to let go of the tool's lease.
void App::record_start_outcome(const std::optional<std::string>& failure) {
    inline_ready_.set(true);
    ConfigResult config = effective_config();
    if (!config) return;
    const auto& session = inline_session_.peek();
    if (!session) return;
    std::string tool_id = session->installed_version.tool_id;
    std::string version = session->installed_version.version;
    if (failure) inline_session_.set(std::nullopt);
    auto wait = services_->lease_wait;
    spawn(
        [config = *config, tool_id, version, failure, wait]() -> std::expected<std::string, std::string> {
            try {
                if (failure) {
                    auto deadline = std::chrono::steady_clock::now() + wait;
                    while (!library::acquire_tool_lease(config, tool_id, false) &&
                           std::chrono::steady_clock::now() < deadline)
                        std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                return library::settle_start_outcome(config, tool_id, version, failure);
            } catch (...) {
                return std::unexpected(std::string(lt::start_record_impossible));
            }
        },
        [this](std::expected<std::string, std::string> settled) {
            if (!settled)
                status_message_.set(settled.error());
            else if (!settled->empty())
                status_message_.set(*settled);
            reload_library_then([] {});
        });
}

// ---- Drawing ----

view::Node App::frame_nav(Tab tab, bool busy) {
    Element nav = Element::html("nav").attr("aria-label", std::string(text::main_navigation));
    for (Tab t : kTabs) {
        bool current = t == tab;
        nav.child(Element::html("button")
                      .attr("type", "button")
                      .attr("class", current ? "nav-item selected" : "nav-item")
                      .attr("aria-current", current ? "page" : "false")
                      .prop("disabled", busy)
                      .on("click",
                          [this, t](const DomEvent&) {
                              tab_.set(t);
                              tool_detail_.set(std::nullopt);
                              inline_session_.set(std::nullopt);
                              // An outcome belongs to the page it was given on.
                              status_message_.set(std::string());
                          })
                      .child(icon_svg(tab_icon(t), 18))
                      .child(Element::html("span").add_text(std::string(tab_label(t)))));
    }
    return nav;
}

view::Node App::store_view(bool busy) {
    const CatalogueState& catalogue = catalogue_.get();
    const std::string& message = catalogue_message_.get();
    static const std::vector<contract::ToolSummary> kNone;
    const auto& items = catalogue.page ? catalogue.page->items : kNone;
    Element view = Element::html("div").attr("class", "store-view");

    Element intro = Element::html("div");
    if (!items.empty()) {
        const auto& featured = items.front();
        intro.child(
            Element::html("span").attr("class", "hero-tag").add_text(std::string(text::featured_tag)));
        intro.child(Element::html("h1").add_text(featured.name));
        intro.child(Element::html("p").attr("class", "subtitle").add_text(featured.summary));
        intro.child(button(text::open_sheet, busy)
                        .attr("class", "hero-open")
                        .on("click", [this, id = featured.id](const DomEvent&) { open_tool_detail(id); }));
    } else {
        intro.child(Element::html("span").attr("class", "hero-tag").add_text(std::string(text::app_name)));
        intro.child(Element::html("h1").add_text(std::string(text::default_hero_title)));
        intro.child(
            Element::html("p").attr("class", "subtitle").add_text(std::string(text::default_hero_subtitle)));
    }
    Element hero_tools = Element::html("div").attr("class", "hero-tools");
    for (std::size_t i = 1; i < items.size() && i < 5; ++i) {
        const auto& tool = items[i];
        hero_tools.child(button({}, busy)
                             .attr("class", "hero-tool")
                             .attr("aria-label", std::string(text::sheet_of) + tool.name)
                             .on("click", [this, id = tool.id](const DomEvent&) { open_tool_detail(id); })
                             .child(Element::html("span")
                                        .attr("class", std::string(category_tile_class(tool.category)))
                                        .child(icon_svg(category_icon_path(tool.category), 18)))
                             .child(Element::html("span").add_text(tool.name)));
    }
    view.child(Element::html("section")
                   .attr("class", "store-hero")
                   .child(std::move(intro))
                   .child(std::move(hero_tools)));

    view.child(Element::html("form")
                   .attr("class", "search")
                   .prevent_default_for("submit")
                   .on("submit",
                       [this](const DomEvent&) {
                           start_catalogue_search(
                               {search_query_.peek(), search_category_.peek(), search_sort_.peek()},
                               std::nullopt, true);
                       })
                   .child(Element::html("input")
                              .attr("type", "search")
                              .attr("aria-label", std::string(text::search_label))
                              .attr("placeholder", std::string(text::search_placeholder))
                              .attr("maxlength", "200")
                              .prop("value", search_query_.get())
                              .on("input",
                                  [this](const DomEvent& e) {
                                      search_query_.set(e.value.is_string() ? e.value.get<std::string>()
                                                                            : std::string());
                                  }))
                   .child(Element::html("button")
                              .attr("type", "submit")
                              .prop("disabled", busy)
                              .add_text(std::string(text::search_button))));

    Element category =
        Element::html("select")
            .attr("id", "category")
            .prop("disabled", busy)
            .on("change", [this](const DomEvent& e) {
                std::string v = e.value.is_string() ? e.value.get<std::string>() : std::string();
                search_category_.set(v);
                start_catalogue_search({search_query_.peek(), v, search_sort_.peek()}, std::nullopt, true);
            });
    category.child(Element::html("option").attr("value", "").add_text(std::string(text::all_categories)));
    for (const auto& slug : catalogue.categories)
        category.child(Element::html("option").attr("value", slug).add_text(category_label(slug)));
    category.prop("value", search_category_.get());
    Element sort = Element::html("select")
                       .attr("id", "sort")
                       .prop("disabled", busy)
                       .on("change", [this](const DomEvent& e) {
                           std::string v = e.value.is_string() ? e.value.get<std::string>() : std::string();
                           search_sort_.set(v);
                           start_catalogue_search({search_query_.peek(), search_category_.peek(), v},
                                                  std::nullopt, true);
                       });
    sort.child(Element::html("option").attr("value", "recent").add_text(std::string(text::sort_recent)));
    sort.child(Element::html("option").attr("value", "name").add_text(std::string(text::sort_name)));
    sort.prop("value", search_sort_.get());
    view.child(
        Element::html("div")
            .attr("class", "filters")
            .child(Element::html("label").attr("for", "category").add_text(std::string(text::category_label)))
            .child(std::move(category))
            .child(Element::html("label").attr("for", "sort").add_text(std::string(text::sort_label)))
            .child(std::move(sort))
            .child(
                button(text::reset, busy).attr("class", "filters-reset").on("click", [this](const DomEvent&) {
                    search_query_.set(std::string());
                    search_category_.set(std::string());
                    search_sort_.set(std::string("recent"));
                    start_catalogue_search({"", "", "recent"}, std::nullopt, true);
                })));

    if (busy) view.child(status(text::loading));
    if (!message.empty()) view.child(status(message, "message"));
    if (!busy && items.empty() && message.empty())
        view.child(Element::html("p").attr("class", "empty").add_text(std::string(text::no_result)));
    if (!items.empty())
        view.child(Element::html("div")
                       .attr("class", "tools-head")
                       .child(Element::html("h2").add_text(std::string(text::all_tools)))
                       .child(Element::html("small").add_text(std::to_string(items.size()) +
                                                              std::string(text::tools_count_suffix))));
    Element grid = Element::html("div").attr("class", "tool-grid");
    for (const auto& tool : items) {
        grid.child(
            button({}, busy)
                .with_key(tool.id)
                .attr("class", "tool-card")
                .on("click", [this, id = tool.id](const DomEvent&) { open_tool_detail(id); })
                .child(Element::html("span")
                           .attr("class", "card-top")
                           .child(Element::html("span")
                                      .attr("class", std::string(category_tile_class(tool.category)))
                                      .child(icon_svg(category_icon_path(tool.category), 24)))
                           .child(Element::html("span")
                                      .attr("class", "card-name")
                                      .child(Element::html("h2").add_text(tool.name))
                                      .child(Element::html("small")
                                                 .attr("class", "category")
                                                 .add_text(category_label(tool.category) + " · v" +
                                                           tool.version))))
                .child(Element::html("p").add_text(tool.summary))
                .child(
                    Element::html("span").attr("class", "version").add_text(std::string(text::see_sheet))));
    }
    view.child(std::move(grid));
    if (catalogue.page && catalogue.page->next_cursor) {
        view.child(button(text::next_page, busy)
                       .attr("class", "next")
                       .on("click", [this, key = catalogue.key, cursor = *catalogue.page->next_cursor](
                                        const DomEvent&) { start_catalogue_search(key, cursor, false); }));
    }
    return view;
}

view::Node App::tool_detail_dialog(const contract::ToolDetail& detail, bool busy) {
    Element section = Element::html("section")
                          .attr("role", "dialog")
                          .attr("aria-label", std::string(text::detail_label))
                          .attr("class", "detail");
    section.child(Element::html("h2").add_text(detail.tool.name));
    section.child(Element::html("p").add_text(detail.manifest.description));
    section.child(Element::html("p")
                      .attr("class", "muted")
                      .add_text(std::string(text::version_prefix) + detail.tool.version));
    section.child(Element::html("h3").add_text(std::string(text::permissions)));
    if (detail.manifest.permissions.empty()) {
        section.child(Element::html("p").add_text(std::string(text::no_sensitive_permission)));
    } else {
        Element list = Element::html("ul");
        for (const auto& p : detail.manifest.permissions)
            list.child(Element::html("li").add_text(p));
        section.child(std::move(list));
    }
    section.child(Element::html("h3").add_text(std::string(text::what_it_does)));
    Element actions = Element::html("ul");
    for (const auto& a : detail.contract.actions)
        actions.child(Element::html("li").add_text(a.description));
    section.child(std::move(actions));
    bool installed = false;
    for (const auto& t : library_.get().tools)
        if (t.tool_id == detail.tool.id) installed = true;
    section.child(button(installed ? text::already_installed : text::install, installed || busy)
                      .attr("class", "primary")
                      .on("click", [this](const DomEvent&) {
                          auto shown = tool_detail_.peek();
                          if (!shown) return;
                          tool_detail_.set(std::nullopt);
                          pending_action_.set(std::make_shared<const library::ManagerJob>(
                              library::InstallJob{std::move(*shown)}));
                      }));
    section.child(button(text::close_sheet, false).on("click", [this](const DomEvent&) {
        tool_detail_.set(std::nullopt);
    }));
    return section;
}

view::Node App::library_view(bool busy) {
    const auto& listing = library_.get();
    Element view = Element::html("div").attr("class", "library-view");
    view.child(Element::html("h1").add_text(std::string(text::library_title)));
    view.child(Element::html("p").attr("class", "subtitle").add_text(std::string(text::library_subtitle)));
    if (listing.problems != 0) view.child(status(text::library_banner, "banner"));
    if (listing.tools.empty() && listing.unavailable.empty())
        view.child(Element::html("div")
                       .attr("class", "empty")
                       .child(Element::html("h2").add_text(std::string(text::library_empty_title)))
                       .child(Element::html("p").add_text(std::string(text::library_empty_text))));
    Element grid = Element::html("div").attr("class", "tool-grid");
    for (const auto& tool : listing.tools) {
        Element card = Element::html("article").with_key(tool.tool_id).attr("class", "tool-card");
        card.child(Element::html("span").attr("class", "tile").child(icon_svg(kPackageIcon, 24)));
        card.child(Element::html("h2").add_text(tool.name));
        card.child(Element::html("p").add_text(std::string(text::version_prefix) + tool.version));
        card.child(Element::html("details")
                       .child(Element::html("summary").add_text(std::string(text::kept_versions)))
                       .child(Element::html("p").add_text(join(tool.versions, ", "))));
        card.child(button(text::open, busy).on("click", [this, id = tool.tool_id](const DomEvent&) {
            spawn_open_tool_task(id);
        }));
        card.child(button(text::open_in_window, busy).on("click", [this, id = tool.tool_id](const DomEvent&) {
            open_in_window(id);
        }));
        card.child(button(text::desktop_shortcut, busy)
                       .on("click", [this, id = tool.tool_id, name = tool.name](const DomEvent&) {
                           make_shortcut(id, name);
                       }));
        card.child(button(text::uninstall, busy)
                       .on("click", [this, id = tool.tool_id, name = tool.name](const DomEvent&) {
                           pending_action_.set(
                               std::make_shared<const library::ManagerJob>(library::UninstallJob{id, name}));
                       }));
        if (tool.previous)
            card.child(button(text::previous_version, busy).on("click", [this, tool](const DomEvent&) {
                pending_action_.set(std::make_shared<const library::ManagerJob>(library::RollbackJob{tool}));
            }));
        grid.child(std::move(card));
    }
    view.child(std::move(grid));
    return view;
}

view::Node App::updates_view(bool busy) {
    Element view = Element::html("div").attr("class", "updates-view");
    view.child(Element::html("h1").add_text(std::string(text::updates_title)));
    if (ConfigResult config = effective_config())
        view.child(view::keyed_component<RuntimeUpdate>(
            "runtime-update", RuntimeUpdateProps{*config, services_->runtime_check}));
    view.child(
        button(text::check_updates, busy).on("click", [this](const DomEvent&) { check_updates_clicked(); }));
    for (const auto& offer : updates_.get()) {
        view.child(Element::html("article")
                       .with_key(offer.installed_version.tool_id)
                       .attr("class", "tool-card")
                       .child(Element::html("h2").add_text(offer.detail.tool.name))
                       .child(Element::html("p").add_text(offer.installed_version.version +
                                                          std::string(text::update_arrow) +
                                                          offer.detail.tool.version))
                       .child(Element::html("p").add_text(offer.detail.manifest.description))
                       .child(button(text::update_button, busy).on("click", [this, offer](const DomEvent&) {
                           pending_action_.set(
                               std::make_shared<const library::ManagerJob>(library::UpdateJob{offer}));
                       })));
    }
    return view;
}

view::Node App::account_panel() {
    std::vector<std::pair<std::string, std::string>> tools;
    if (const auto& page = catalogue_.get().page)
        for (const auto& tool : page->items)
            tools.emplace_back(tool.id, tool.name);
    return view::keyed_component<AccountPanel>(
        "account",
        AccountPanelProps{*effective_config(), std::move(tools), preferences_, services_->account});
}

view::Node App::assistant_panel() {
    std::vector<std::string> ids;
    if (const auto& page = catalogue_.get().page)
        for (const auto& tool : page->items)
            ids.push_back(tool.id);
    return view::keyed_component<ai::AiView>(
        "assistant", ai::AiViewProps{*effective_config(), std::move(ids), services_->assistant});
}

view::Node App::tab_view(Tab tab, bool busy) {
    bool configured = effective_config().has_value();
    auto placeholder = [](std::string_view text) {
        return Element::html("p").attr("class", "empty").add_text(std::string(text));
    };
    switch (tab) {
    case Tab::Store:
        return store_view(busy);
    case Tab::Library:
        return library_view(busy);
    case Tab::Updates:
        return updates_view(busy);
    // Mount points of the account, assistant and workflows views.
    case Tab::Account:
        return configured ? account_panel() : Element::html("div");
    case Tab::Assistant:
        return configured ? assistant_panel() : Element::html("div");
    case Tab::Workflows:
        return configured ? view::keyed_component<workflow_view::WorkflowView>(
                                "workflows",
                                workflow_view::WorkflowViewProps{*effective_config(), services_->workflows})
                          : Element::html("div");
    }
    return Element::html("div");
}

view::Node App::render() {
    Tab tab = tab_.get();
    bool busy = busy_.get();
    bool offline_flag = offline_.get();
    bool offline = config_.has_value() && offline_flag;
    const auto& session = inline_session_.get();
    const std::string& status_message = status_message_.get();

    Element header =
        Element::html("header")
            .attr("class", "app-bar")
            .child(Element::html("span").attr("class", "logo"))
            .child(Element::html("strong").add_text(std::string(text::app_name)))
            .child(Element::html("small").add_text(std::string(app_subtitle(
                config_ ? std::optional<std::string>(config_->environment) : std::nullopt, tab))))
            .child(Element::html("span").attr("class", "app-spacer"))
            .child(Element::html("span")
                       .attr("class", "local-badge")
                       .add_text(std::string(text::platform_badge)));

    Element aside =
        Element::html("aside")
            .attr("class", "sidebar")
            .child(frame_nav(tab, busy))
            .child(
                Element::html("div")
                    .attr("class", "sidebar-bottom")
                    .child(Element::html("div")
                               .attr("class", "connection")
                               .child(Element::html("span").attr("class", offline ? "dot offline" : "dot"))
                               .child(Element::html("strong").add_text(
                                   std::string(offline ? text::offline_title : text::online_title)))
                               .child(Element::html("p").add_text(std::string(text::files_stay_local)))
                               .child(button(offline ? text::go_online : text::go_offline,
                                             busy || session.has_value())
                                          .on("click",
                                              [this](const DomEvent&) { offline_.set(!offline_.peek()); })))
                    .child(
                        Element::html("p")
                            .attr("class", "muted")
                            .add_text(std::string(text::version_line) + std::string(text::program_version))));

    Element content = Element::html("div").attr("class", "content").with_key("content");
    if (offline) content.child(status(text::offline_banner, "banner"));
    if (!status_message.empty()) content.child(status(status_message, "message"));
    const ProgressView& progress = progress_view_.get();
    if (busy && !progress.phase.empty()) {
        content.child(status(progress.phase));
        content.child(Element::html("progress")
                          .prop("value", static_cast<double>(progress.received))
                          .attr("max", std::to_string(progress.total.value_or(kPackageSizeLimit))));
        content.child(button(text::cancel_download, false).on("click", [this](const DomEvent&) {
            (void)download_cancel_->exchange(true);
        }));
    }
    if (session) {
        const InstalledVersion& installed = session->installed_version;
        ConfigResult config = effective_config();
        content.child(Element::html("div")
                          .attr("class", "section-title")
                          .child(Element::html("p")
                                     .attr("class", "muted")
                                     .add_text(installed.name + " · " + installed.version))
                          .child(button(text::back_to_library, false).on("click", [this](const DomEvent&) {
                              inline_session_.set(std::nullopt);
                          })));
        content.child(view::keyed_component<ToolSession>(
            "inline-" + installed.tool_id,
            ToolSessionProps{
                .package_path = installed.package_path.string(),
                .trust_path = installed.trust_path.string(),
                .embedded = true,
                .storage_root =
                    config ? std::optional<std::string>((config->data_dir / "tools").string()) : std::nullopt,
                .trust_sha256 = installed.trust_sha256,
                .launch_guard = session->lease,
                .on_started = on_started_,
                .services = services_->session,
            }));
    } else {
        content.child(tab_view(tab, busy));
    }
    if (tab == Tab::Library) {
        for (const auto& id : library_.get().unavailable) {
            content.child(Element::html("div")
                              .with_key("unavailable-" + id)
                              .attr("class", "empty")
                              .child(Element::html("p").add_text(std::string(text::unavailable_prefix) + id))
                              .child(button(text::uninstall, busy).on("click", [this, id](const DomEvent&) {
                                  pending_action_.set(std::make_shared<const library::ManagerJob>(
                                      library::UninstallJob{id, id}));
                              })));
        }
    }
    if (const auto& detail = tool_detail_.get()) content.child(tool_detail_dialog(*detail, busy));
    if (const auto& job = pending_action_.get())
        content.child(view::keyed_component<Confirm>("confirm", ConfirmProps{job, on_confirm_, on_cancel_}));

    Element panel = Element::html("main").attr("class", "main-panel");
    if (session) {
        panel.child(view::keyed_component<Loader>(
            "loader", LoaderProps{.name = session->installed_version.name,
                                  .text = std::string(desktop::text::checking_and_starting),
                                  .done = inline_ready_.get()}));
    }
    panel.child(std::move(content));

    return Element::html("div")
        .attr("class", "nembra-store")
        .child(Element::html("style").add_text(std::string(STORE_STYLESHEET)))
        .child(Element::html("div")
                   .attr("class", workspace_class(preferences_.get()))
                   .child(std::move(header))
                   .child(std::move(aside))
                   .child(std::move(panel)));
}

} // namespace nembra::desktop::store
