// Placeholders until each operation lands.
#include "desktop/workflows/host.hpp"

namespace nembra::desktop::workflows {
namespace {
// std::unexpected<std::string> converts to a std::expected of any value type with a string error,
// so this one helper serves the Json, string and void results below.
std::unexpected<std::string> pending() { return std::unexpected(std::string("Indisponible")); }
} // namespace

// Each call makes a new default-constructed set, so two callers do not share one.
std::shared_ptr<const RunServices> system_run_services() { return std::make_shared<RunServices>(); }
// The job is taken by value, so what it holds is released when the call returns its error.
std::expected<Json, std::string> run_workflow_job(RunJob) { return pending(); }
std::expected<Json, std::string> start_workflow_run(const DesktopConfig&, const Json&, bool,
                                                    const std::shared_ptr<RunCancel>&,
                                                    const std::shared_ptr<RunProgressLog>&,
                                                    const ConsentSlotHandle&, const RunServices&) {
    return pending();
}
// Ignores the outcome and returns value-initialized texts.
RunEndTexts run_end_texts(const std::optional<std::expected<Json, std::string>>&) { return {}; }
// This is a success holding false, not an error, so a caller that tests for an error first goes on
// to read the value.
std::expected<bool, std::string> recover_interrupted_run(const DesktopConfig&) { return false; }
std::expected<Json, std::string> attach_input_file(const Json&, std::string_view, const std::filesystem::path&,
                                                   bool, const RunCancel&) {
    return pending();
}
std::expected<std::string, std::string> check_workflow_for_save(const Json&) { return pending(); }
// Refuses every value at any depth or size argument, without looking at it.
bool is_shareable_value(const Json&, std::size_t) { return false; }
std::expected<void, std::string> save_local_workflow(const DesktopConfig&, const Json&) { return pending(); }
std::expected<Json, std::string> load_local_workflow(const DesktopConfig&) { return pending(); }
std::string editor_text(const Json&) { return {}; }
std::expected<Json, std::string> workflow_sync_request(const DesktopConfig&, SyncMethod,
                                                       const std::optional<std::string>&,
                                                       const std::optional<Json>&, std::optional<std::uint64_t>,
                                                       const std::optional<std::string>&, const api::AccountEnv&) {
    return pending();
}
// Returns a value-initialized outcome; the type has no separate error channel here, so callers
// have to look at its fields.
AccountListOutcome load_account_workflows(const DesktopConfig&, const api::AccountEnv&) { return {}; }
std::expected<Json, std::string> build_workflow_sync_item(const DesktopConfig&, const Json&, std::uint64_t,
                                                          const std::string&, const api::AccountEnv&) {
    return pending();
}
// A plain string cannot carry an error apart from its text, so callers see an empty status and not
// a failure.
std::string save_account_workflow(const DesktopConfig&, const Json&, const AccountSync&, const api::AccountEnv&) {
    return {};
}

} // namespace nembra::desktop::workflows
