/*
 * Builds the plain records a conversation is made of: a plan with its per-step progress, the kind
 * word of a file, and the contents taken out of attachments. Time comes from one millisecond wall
 * clock, which a developer build shifts by a number read again from a file at each call. Nothing
 * is kept between calls, so the functions can run in any order.
 */
#include "desktop/assistant_view/conversation.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace nembra::desktop::assistant_view {

std::int64_t dev_clock_skew_ms() {
#ifdef NEMBRA_DEVELOPER_BUILD
    const char* file = std::getenv("NEMBRA_DEV_CLOCK_SKEW_FILE");
    if (!file || !*file) return 0;
    std::ifstream in(file, std::ios::binary);
    std::string text(std::istreambuf_iterator<char>(in), {});
    // from_chars stops at a trailing newline, and the end check below would then refuse an
    // otherwise good number.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    std::int64_t skew = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), skew);
    // The whole text must be one number: "1500" shifts by 1500 ms, while "1500ms", an empty file
    // or an overflowing value gives no shift.
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return skew;
#else
    return 0;
#endif
}

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    const std::int64_t skewed = ms + dev_clock_skew_ms();
    // A negative sum cast to unsigned would wrap to a time in the far future.
    return skewed < 0 ? 0 : static_cast<std::uint64_t>(skewed);
}

PlanRun new_plan_run(std::vector<Json> steps, std::vector<std::string> attachment_contents,
                     std::optional<std::string> account_user_id, bool local_example, const Clock& clock) {
    PlanRun plan;
    // Counted before the steps are moved out below; the per-step lists are sized from it.
    const std::size_t n = steps.size();
    plan.step_status.assign(n, std::string(kStepToRun));
    plan.step_output.assign(n, std::string());
    plan.step_files.assign(n, {});
    plan.steps = std::move(steps);
    plan.attachment_contents = std::move(attachment_contents);
    plan.account_user_id = std::move(account_user_id);
    plan.local_example = local_example;
    plan.received_at = clock();
    return plan;
}

AttachmentKind attachment_kind(std::string_view name) {
    // Every suffix below is ASCII, and full Unicode lower-casing maps no other character onto the
    // letters they use, so lower-casing the ASCII letters decides the same way.
    std::string lowered(name);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The dot belongs to each suffix and only the end counts: "scan.pdf.txt" is text, and a file
    // named just "pdf" is other.
    auto ends = [&](std::string_view suffix) { return std::string_view(lowered).ends_with(suffix); };
    for (std::string_view s : {".png", ".jpg", ".jpeg", ".webp"})
        if (ends(s)) return "image";
    if (ends(".pdf")) return "pdf";
    for (std::string_view s : {".csv", ".txt", ".json", ".md"})
        if (ends(s)) return "text";
    return "other";
}

std::vector<std::string> take_attachment_contents(std::vector<Attachment> attachments) {
    std::vector<std::string> out;
    out.reserve(attachments.size());
    for (auto& a : attachments)
        out.push_back(std::move(a.content));
    return out;
}

} // namespace nembra::desktop::assistant_view
