// The run state shared between a run and the view: the consent slot's view side, the progress log, the
// holder of the latest run's cancellation, and the chosen input file's path.
#include "desktop/workflow_host/host.hpp"

namespace nembra::desktop::workflow_host {

// Holds what a run and the view exchange while the run goes on. The run appends progress lines and
// puts its question in the consent slot; the view polls both through snapshot and replies through
// answer. Each piece has its own mutex, and readers receive copies, so no reference to shared data
// leaves a lock. begin_run must come before a run starts, as it supplies the cancellation that
// cancel_latest then acts on.
void clear_consent_slot(const ConsentSlotHandle& handle) {
    nembra::workflows::clear_consent_slot(*handle.slot());
}

std::optional<ConsentRequest> read_consent_request(const ConsentSlotHandle& handle) {
    auto& slot = *handle.slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.request) return std::nullopt;
    const auto& q = *slot.request;
    return ConsentRequest{q.id, q.step_id, q.tool_id, q.version, q.capability, q.label, q.editable};
}

void answer_consent(const ConsentSlotHandle& handle, std::string_view request_id, bool allow,
                    std::string scope) {
    auto& slot = *handle.slot();
    std::lock_guard lock(slot.mutex);
    // Only the first answer to the question now open is kept. A late click carrying the id of an
    // earlier question, or a second click on the same one, is ignored.
    if (!slot.request || slot.request->id != request_id || slot.answer) return;
    slot.answer = nembra::workflows::ConsentAnswer{std::string(request_id), allow, std::move(scope)};
}

void RunProgressLog::append(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
}

std::vector<std::string> RunProgressLog::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

void RunProgressLog::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

RunControl::RunControl() : cancel_(std::make_shared<RunCancel>()) {}

// Each run gets a fresh cancellation, so a stop meant for the previous run can't end the new one,
// and the earlier run keeps its own object through its shared pointer.
std::shared_ptr<RunCancel> RunControl::begin_run() {
    auto cancel = std::make_shared<RunCancel>();
    {
        std::lock_guard lock(cancel_mutex_);
        cancel_ = cancel;
    }
    progress_->clear();
    return cancel;
}

void RunControl::cancel_latest() {
    // Holder first, then the RunCancel's own lock inside cancel_run: the one order both locks are taken in.
    std::lock_guard lock(cancel_mutex_);
    nembra::workflows::cancel_run(*cancel_);
}

std::shared_ptr<RunCancel> RunControl::latest_cancel() const {
    std::lock_guard lock(cancel_mutex_);
    return cancel_;
}

RunSnapshot RunControl::snapshot() const {
    return RunSnapshot{progress_->lines(), read_consent_request(consent_)};
}

void RunControl::answer(std::string_view request_id, bool allow, std::string scope) const {
    answer_consent(consent_, request_id, allow, std::move(scope));
}

std::string InputFileChoices::record(std::filesystem::path path) {
    // Taken before the path is moved from. The view gets only this name, and path_for exchanges it
    // for the full path while that choice is still the latest.
    std::string name = path.filename().string();
    std::lock_guard lock(mutex_);
    latest_ = std::move(path);
    return name;
}

std::optional<std::filesystem::path> InputFileChoices::path_for(std::string_view name) const {
    std::lock_guard lock(mutex_);
    if (!latest_ || latest_->filename().string() != name) return std::nullopt;
    return latest_;
}

void InputFileChoices::clear() {
    std::lock_guard lock(mutex_);
    latest_.reset();
}

} // namespace nembra::desktop::workflow_host
