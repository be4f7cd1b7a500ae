/*
 * Shows the program's version and, on request, checks whether a newer release is published. A
 * click runs the check as a job, whose result sets the message and, when there is one, the
 * release; render then draws the download link and checksum from that release. Nothing is
 * downloaded or installed here: the link opens the release's address.
 */
#include "desktop/store/runtime_update.hpp"

#include "api/client.hpp"
#include "api/trust_checks.hpp"
#include "desktop/store/texts.hpp"
#include "library/labels.hpp"

namespace nembra::desktop::store {

using view::DomEvent;
using view::Element;
namespace lt = library::text;

RuntimeCheckResult check_runtime_release(const platform::DesktopConfig& config) {
    // A client that cannot be built ends the check here, with the API error turned into a message
    // fit for display.
    auto client = TRY(common::map_error(api::ApiClient::from_config(config), api::catalogue_error_message));
    return api::check_runtime_channels(config, client);
}

// The check runs beside the window's other jobs: it has its own `checking` state, not the window's busy.
void RuntimeUpdate::runtime_check_clicked() {
    // Both the shared pointer and the function it holds may be empty; either case falls back to
    // check_runtime_release.
    RuntimeCheck check =
        props().check && *props().check ? *props().check : RuntimeCheck(check_runtime_release);
    // This guard comes before the release is cleared, so a second click during a check changes
    // nothing.
    if (checking_.peek()) return;
    // The earlier offer is withdrawn first, so no old download link stays on screen if this check
    // fails or finds nothing.
    release_.set(std::nullopt);
    run_job(
        checking_, [config = props().config, check] { return check(config); },
        [this](view::JobOutcome<RuntimeCheckResult> result) {
            // The result has three layers, tested from the outside in: the job's outcome, the
            // check's own error, then an optional release. A job that failed has no error text to
            // show, so it gets a fixed message, and an empty optional means up to date.
            if (!result) {
                message_.set(std::string(lt::runtime_check_unavailable));
            } else if (!*result) {
                message_.set(result->error());
            } else if (!**result) {
                message_.set(std::string(lt::runtime_up_to_date));
            } else {
                // The three dereferences pass those layers in turn and are valid only in this last
                // branch.
                const verify::Desktop& desktop = ***result;
                message_.set(std::string(lt::runtime_available_prefix) + desktop.version +
                             std::string(lt::runtime_available_suffix));
                release_.set(desktop);
            }
        });
}

view::Node RuntimeUpdate::render() {
    Element section = Element::html("section").attr("class", "tool-card");
    section.child(Element::html("h2").add_text(std::string(lt::runtime_title)));
    section.child(Element::html("p").add_text(std::string(lt::runtime_version_prefix) +
                                              std::string(text::program_version)));
    section.child(Element::html("button")
                      .attr("type", "button")
                      .prop("disabled", checking_.get())
                      .add_text(std::string(lt::runtime_check_button))
                      .on("click", [this](const DomEvent&) { runtime_check_clicked(); }));
    section.child(Element::html("p").attr("role", "status").add_text(message_.get()));
    // The link and checksum depend on the release alone, not on the message text, so they vanish
    // as soon as a new check clears it.
    if (const auto& release = release_.get()) {
        if (!release->code_signed)
            section.child(Element::html("p").add_text(std::string(lt::runtime_unsigned)));
        section.child(Element::html("a")
                          .attr("href", release->url)
                          .attr("rel", "noreferrer noopener")
                          .attr("target", "_blank")
                          .add_text(std::string(lt::runtime_download)));
        // The SHA-256 is shown for the user to compare with the downloaded file; no code here does
        // that comparison.
        section.child(Element::html("details")
                          .child(Element::html("summary").add_text(std::string(lt::runtime_verify_file)))
                          .child(Element::html("code").add_text(std::string(lt::runtime_sha_prefix) +
                                                                release->sha256)));
    }
    return section;
}

} // namespace nembra::desktop::store
