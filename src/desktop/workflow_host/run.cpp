// One workflow run from the view's button to its last-run record, and the recovery of a run that the
// closing of the program cut short.
#include <algorithm>
#include <array>
#include <set>

#include "common/utf8.hpp"
#include "core/host_hooks.hpp"
#include "desktop/library_catalogue.hpp"
#include "desktop/tool/launch.hpp"
#include "desktop/workflow_host/run_host.hpp"
#include "desktop/workflow_host/texts.hpp"
#include "pack/installed.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"
#include "runtime/guest_runtime.hpp"
#include "workflows/codes.hpp"
#include "workflows/document.hpp"

#include "capabilities/services.hpp"

namespace nembra::desktop::workflow_host {
namespace {

namespace wf = nembra::workflows;

// Takes a workflow document through its checks, its run and its stored record, and repairs that
// record after a run that was cut short. run_workflow_job fills in what the job left out and
// attaches the input file, start_workflow_run takes the lock and writes a record before and after,
// and checked_run verifies the packages and hands them to run_workflow_blocking. The lock file and
// the record file are shared with recover_interrupted_run: it takes the same lock, so a record it
// finds still marked running belongs to a run that is no longer going on.
constexpr std::string_view kLockName = "workflow-run.lock";
constexpr std::string_view kRecordName = "workflow.last-run.v1.json";
constexpr std::uint64_t kRecordMaxBytes = 131'072;
constexpr std::size_t kDocumentMaxBytes = 1'048'576;
constexpr std::size_t kMaxNodes = 50;
constexpr std::size_t kMaxEdges = 100;
constexpr std::size_t kMaxTools = 8;
// Five minutes, counted from the start of checked_run, so the time spent on verifying packages
// comes out of the same budget.
constexpr std::uint64_t kRunMs = 300'000;

std::unexpected<std::string> fail(std::string_view text) {
    return std::unexpected(std::string(text));
}

std::string new_run_id() {
    return platform::random_hex(16);
}

// History only: a failed write never fails the run.
void write_record(const platform::Path& path, Json journal, const std::string& run_id,
                  std::string_view status) {
    Json record = Json::object();
    record["journal"] = std::move(journal);
    record["run_id"] = run_id;
    record["status"] = std::string(status);
    // Serialising can fail as well as writing; then nothing is written and the earlier record
    // stays on disk.
    if (auto text = common::write_compact(record)) (void)platform::write_file_atomic(path, *text);
}

// The tool id of an action_ref: what comes before its first ".", or all of it.
std::string tool_of(const std::string& action_ref) {
    return action_ref.substr(0, action_ref.find('.'));
}

// Steps 6 to 14 of a run, once the lock is held and the "running" record written.
std::expected<RunOutcome, std::string> checked_run(const DesktopConfig& config, const Json& document,
                                                   const std::shared_ptr<RunCancel>& cancel,
                                                   const std::shared_ptr<RunProgressLog>& progress,
                                                   const ConsentSlotHandle& consent,
                                                   const RunServices& services) {
    // Taken before the first check, because the deadline below is counted from this moment.
    const std::uint64_t started = core::system_now_ms();
    // The compact form is measured, so the limit does not depend on how the document was laid out.
    // Exactly 1,048,576 bytes still pass, and a size that can't be worked out is refused with the
    // same text.
    auto size = common::compact_size(document);
    if (!size || *size > kDocumentMaxBytes) return fail(text::too_large);
    auto workflow = wf::workflow_from_value(document);
    if (!workflow) return fail(text::invalid_workflow);
    if (workflow->nodes.size() > kMaxNodes || workflow->edges.size() > kMaxEdges)
        return fail(text::limit_exceeded);
    if (workflow->nodes.empty()) return fail(text::add_a_step);

    if (!services.catalogue) return fail(text::engine_unavailable);
    auto catalogue = TRY(services.catalogue(config));

    // The set drops duplicates and sorts: steps "b.x", "a.y" and "a.z" give the two tools "a" and
    // "b", in that order. The limit of eight therefore counts distinct tools, not steps, and the
    // packages are later started in ascending id order.
    std::set<std::string> tool_ids;
    for (const auto& node : workflow->nodes)
        tool_ids.insert(tool_of(node.action_ref));
    if (tool_ids.size() > kMaxTools) return fail(text::eight_tools);
    const std::uint64_t deadline = started + kRunMs;

    // Each launch is held from its verification until the run has returned. An early return
    // releases them through the vector's destructor.
    std::vector<ToolLaunch> leases;
    std::vector<core::VerifiedArtifact> prepared;
    for (const auto& tool_id : tool_ids) {
        // Asked again before each tool, so a stop takes effect between two packages rather than
        // after the last one.
        if (wf::is_cancelled(*cancel)) return fail(text::run_stopped);
        auto launch = TRY(verify_installed_version(config, *catalogue, tool_id));
        leases.push_back(launch);
        const auto& installed = launch.installed_version;
        // Offline, the local verification alone decides. Otherwise both the version and the hash
        // must match the catalogue's entry, so a tool republished under the same version number
        // with other contents also stops the run.
        if (!config.offline) {
            auto detail = TRY(
                common::map_error(catalogue->fetch_tool_detail(tool_id), library::catalogue_error_message));
            if (detail.tool.version != installed.version || detail.descriptor.sha256 != installed.sha256)
                return fail(text::version_changed);
        }
        if (!common::is_valid_utf8(installed.package_path.native())) return fail(text::package_invalid);
        if (!common::is_valid_utf8(installed.trust_path.native())) return fail(text::keys_invalid);
        auto artifact = TRY(pack::verify_installed_package(installed.package_path, installed.trust_path,
                                                           installed.trust_sha256));
        prepared.push_back(std::move(artifact));
    }
    auto result = run_workflow_blocking(config, document, std::move(prepared), cancel, progress, consent,
                                        deadline, services);
    // Released only now: run_workflow_blocking has shut down or destroyed its cores by the time it
    // returns, so no started tool outlives its launch.
    leases.clear();
    return result;
}

} // namespace

// Built on the first call, which the language makes thread-safe for a local static. Later calls
// return the same object, so runs share one module cache and one set of native services.
std::shared_ptr<const RunServices> system_run_services() {
    static const std::shared_ptr<const RunServices> services = [] {
        auto s = std::make_shared<RunServices>();
        s->catalogue = [](const DesktopConfig& config)
            -> std::expected<std::unique_ptr<library::Catalogue>, std::string> {
            return TRY(common::map_error(catalogue_from_config(config), library::catalogue_error_message));
        };
        s->native = std::make_shared<capabilities::NativeServices>();
        s->native->now_ms = capabilities::wall_clock_ms;
        s->starter = std::make_shared<runtime::WasmGuestStarter>(runtime::user_module_cache());
        return s;
    }();
    return services;
}

std::expected<RunOutcome, std::string>
start_workflow_run(const DesktopConfig& config, const Json& document, bool approved,
                   const std::shared_ptr<RunCancel>& cancel, const std::shared_ptr<RunProgressLog>& progress,
                   const ConsentSlotHandle& consent, const RunServices& services) {
    // Held in a local until the function returns, so the final record is also written under the
    // lock. A refusal here or for missing approval leaves the previous run's record untouched.
    auto lock = TRY(platform::lock_file(config.data_dir, kLockName, false));
    // Done under the lock, so that a second start can't wipe the question of a run still in
    // progress, and before the run, so that it doesn't meet an old answer.
    clear_consent_slot(consent);
    if (!approved) return fail(text::not_approved);

    const std::string run_id = new_run_id();
    const platform::Path record = config.data_dir / kRecordName;
    // Written before the checks: if the program ends from here on, the record keeps saying
    // running, which is what recovery looks for.
    write_record(record, Json::array(), run_id, text::status_running);

    auto result = checked_run(config, document, cancel, progress, consent, services);

    std::string status;
    Json journal;
    if (!result) {
        // An error that comes back after a stop counts as cancelled, whatever its text says.
        // Without an outcome there is no journal, so an empty one is stored.
        status = wf::is_cancelled(*cancel) ? text::status_cancelled : text::status_failed;
        journal = Json::array();
    } else {
        status = wf::code_display_name(result->status);
        journal = std::move(wf::outcome_to_json(*result)["journal"]);
    }
    write_record(record, std::move(journal), run_id, status);
    // Takes away a question left unanswered when the run ended, so the view doesn't go on showing
    // it.
    clear_consent_slot(consent);
    return result;
}

std::expected<RunOutcome, std::string> run_workflow_job(RunJob job) {
    if (!job.cancel) job.cancel = std::make_shared<RunCancel>();
    if (!job.progress) job.progress = std::make_shared<RunProgressLog>();
    auto services = job.services ? job.services : system_run_services();
    Json document = std::move(job.document);
    // The file is read before the lock is taken and before any record is written, so a failed read
    // ends the job with the last-run record unchanged.
    if (job.input_file) {
        document = TRY(attach_input_file(document, job.input_file->step_id, job.input_file->path,
                                         job.input_file->read_approved, *job.cancel));
    }
    return start_workflow_run(job.config, document, true, job.cancel, job.progress, job.consent, *services);
}

// Tells three cases apart: no result at all means the job was interrupted, an error is shown as
// its own text, and an outcome gives the status name followed by its notices. Only the last case
// fills results_text.
RunEndTexts run_end_texts(const std::optional<std::expected<RunOutcome, std::string>>& result) {
    RunEndTexts texts;
    if (!result) {
        texts.status_line = text::job_interrupted;
        return texts;
    }
    if (!*result) {
        texts.status_line = result->error();
        return texts;
    }
    texts.status_line =
        std::string(text::status_prefix) + std::string(wf::code_display_name((*result)->status));
    for (const std::string& notice : (*result)->notices)
        texts.status_line += std::string(text::notice_separator) + notice;
    // dump throws on a string that isn't valid UTF-8. The status line is already built by then, so
    // only the results are left empty.
    try {
        texts.results_text = wf::outcome_to_json(**result).dump(2);
    } catch (const Json::exception&) {
        texts.results_text.clear();
    }
    return texts;
}

// Returns true only when a record was changed. A lock that can't be taken gives false rather than
// an error, since a run may be holding it and its running record must stay as it is.
std::expected<bool, std::string> recover_interrupted_run(const DesktopConfig& config) {
    auto lock = platform::lock_file(config.data_dir, kLockName, false);
    if (!lock) return false;
    const platform::Path path = config.data_dir / kRecordName;
    if (auto kind = platform::path_kind(path); !kind || *kind == platform::PathKind::Nothing) return false;
    auto bytes = TRY(platform::read_file_limited(path, kRecordMaxBytes));
    auto record = wf::read_run_record(bytes);
    if (!record || record->run_id.size() > wf::run_record_max_run_id_bytes ||
        record->journal.size() > wf::run_record_max_events)
        return fail(text::journal_invalid);
    // A finished record is left alone. For an interrupted one only the status changes; the run id
    // and the journal are written back as they were read.
    if (record->status != text::status_running) return false;
    record->status = text::status_cancelled;
    TRY(platform::write_file_atomic(path, wf::write_run_record(*record)));
    return true;
}

} // namespace nembra::desktop::workflow_host
