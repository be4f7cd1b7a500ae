/*
 * Carries confirmed steps from proposal to result, feeding earlier results into later inputs. For
 * each step, run_confirmed_plan has resolve_step_inputs replace the bindings with real values,
 * wraps the outcome with one_step_plan and gives it to the job hook. Each result then splits in
 * two: the raw value serves later bindings and the result files, while a redacted copy becomes the
 * displayed text. Nothing is returned to the caller; progress and failures leave through the write
 * hook.
 */
#include "assistant/confirmed_run.hpp"

#include "assistant/plan.hpp"
#include "assistant/texts.hpp"
#include "common/utf8.hpp"
#include "verify/primitives.hpp"

namespace nembra::assistant {

namespace {

// The bytes read as UTF-8, each ill-formed sequence (its maximal valid prefix, at least one byte)
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
    // Example: the bytes E2 82 41 start a three-byte sequence, 82 fits but 41 does not, so `j`
    // stops at 41. E2 82 becomes one U+FFFD and the loop resumes at 41, which is kept as "A".
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        if (b0 < 0x80) {
            out.push_back(static_cast<char>(b0));
            ++i;
            continue;
        }
        std::size_t need = 0;
        // These bounds apply to the second byte only; later ones take 80 to BF. The narrowed
        // ranges shut out overlong forms (after E0 and F0), surrogates (after ED) and values above
        // U+10FFFF (after F4).
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF)
            need = 1;
        else if (b0 == 0xE0)
            need = 2, lo = 0xA0;
        else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF)
            need = 2;
        else if (b0 == 0xED)
            need = 2, hi = 0x9F;
        else if (b0 == 0xF0)
            need = 3, lo = 0x90;
        else if (b0 >= 0xF1 && b0 <= 0xF3)
            need = 3;
        else if (b0 == 0xF4)
            need = 3, hi = 0x8F;
        // j ends on the first byte that is not part of the sequence's valid prefix.
        std::size_t j = i + 1;
        // A byte that cannot start a sequence (80 to C1, F5 to FF) leaves `need` at 0, so it is
        // replaced alone and `i` still advances by one.
        bool complete = need > 0;
        for (std::size_t k = 0; k < need; ++k) {
            if (j >= n) {
                complete = false;
                break;
            }
            const auto b = static_cast<unsigned char>(bytes[j]);
            if (b < (k == 0 ? lo : 0x80) || b > (k == 0 ? hi : 0xBF)) {
                complete = false;
                break;
            }
            ++j;
        }
        if (complete)
            out.append(bytes.substr(i, j - i));
        else
            common::append_utf8(out, U'\uFFFD');
        i = j;
    }
    return out;
}

// A JSON number may be stored signed or unsigned depending on how it was built, so both forms are
// accepted.
bool is_non_negative_integer(const Json& value) {
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Call only after is_non_negative_integer: a negative value would turn into a huge index, and a
// non-number would throw.
std::uint64_t as_index(const Json& value) {
    return value.is_number_unsigned() ? value.get<std::uint64_t>()
                                      : static_cast<std::uint64_t>(value.get<std::int64_t>());
}

// Indented JSON, two spaces a level, members in name order, no final line break.
std::optional<std::string> write_indented(const Json& value) {
    // The strict handler throws on a string that is not valid UTF-8; the exception ends here as an
    // empty optional.
    try {
        return value.dump(2, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

} // namespace

StepJob proposal_step_job(ProposalEnv env) {
    // The closure owns the environment, so the job can outlive the scope that created it.
    return
        [env = std::move(env)](const DesktopConfig& config, const Json& plan,
                               const std::optional<std::string>& account_user_id, std::uint64_t received_at) {
            return verify_proposal_account(config, plan, account_user_id, received_at, env);
        };
}

std::expected<Json, std::string> resolve_step_inputs(const Json& step,
                                                     const std::vector<std::string>& attachment_contents,
                                                     const std::vector<Json>& step_outputs) {
    if (!step.is_object()) return std::unexpected(std::string(text::proposal_invalid));
    auto input_it = step.find("input");
    if (input_it == step.end() || !input_it->is_object())
        return std::unexpected(std::string(text::proposal_invalid));
    // Bindings are applied to a copy: they replace members of the same name or add new ones, and
    // the proposed step stays as it was. A `bind` that is absent or not an object leaves the input
    // unchanged.
    Json input = *input_it;

    auto bind = step.find("bind");
    if (bind != step.end() && bind->is_object()) {
        for (const auto& [name, binding] : bind->items()) {
            // A usable `file` index wins over `step` and `output`. A negative or non-integer
            // `file` is ignored, so {"file": -1} alone ends as an invalid proposal.
            const Json* file = nullptr;
            if (binding.is_object())
                if (auto it = binding.find("file"); it != binding.end() && is_non_negative_integer(*it))
                    file = &*it;
            if (file) {
                const std::uint64_t n = as_index(*file);
                if (n >= attachment_contents.size())
                    return std::unexpected(std::string(text::attachment_missing));
                const std::string& bytes = attachment_contents[n];
                // Only the input named "data_text" receives the file as text; under any other name
                // the bytes travel as base64, which loses nothing.
                input[name] =
                    name == "data_text" ? utf8_lossy(bytes) : verify::encode_base64(verify::as_bytes(bytes));
                continue;
            }
            if (!binding.is_object()) return std::unexpected(std::string(text::proposal_invalid));
            auto s = binding.find("step");
            auto o = binding.find("output");
            if (s == binding.end() || !is_non_negative_integer(*s) || o == binding.end() || !o->is_string())
                return std::unexpected(std::string(text::proposal_invalid));
            const std::uint64_t index = as_index(*s);
            // Only finished steps have an output, so this also refuses a step bound to itself or
            // to a later one: while step 1 is resolved there is one output, and only index 0
            // passes.
            if (index >= step_outputs.size() || !step_outputs[index].is_object())
                return std::unexpected(std::string(text::earlier_result_missing));
            const Json& output = step_outputs[index];
            auto member = output.find(o->get_ref<const std::string&>());
            if (member == output.end()) return std::unexpected(std::string(text::earlier_result_missing));
            input[name] = *member;
        }
    }

    auto copy_or_null = [&](const char* name) {
        auto it = step.find(name);
        return it == step.end() ? Json(nullptr) : *it;
    };
    // Built from scratch, so `bind` is not carried over and consent is required whatever the
    // proposal said. A missing id becomes null and raises no error here.
    return Json{{"tool_id", copy_or_null("tool_id")},
                {"action_id", copy_or_null("action_id")},
                {"input", std::move(input)},
                {"requires_consent", true}};
}

Json one_step_plan(Json resolved_step) {
    // Json::array makes the one-element list explicit; compilers differ on whether bare braces
    // around a single Json value make an array or a copy.
    return Json{{"v", 1},
                {"summary", std::string(text::one_step_summary)},
                {"steps", Json::array({std::move(resolved_step)})}};
}

std::string shown_result_text(const Json& raw_result) {
    // Redaction works on a copy, so the caller's raw result stays intact for later bindings.
    auto shown = prepare_ai_payload(raw_result);
    if (!shown) return std::string(text::result_too_large);
    return write_indented(*shown).value_or(std::string());
}

void run_confirmed_plan(const DesktopConfig& config, const ConfirmedPlan& plan,
                        const ConfirmedRunHooks& hooks) {
    // Each hook may be empty: without `abandoned` the run is never cut short, and without `write`
    // the reports are dropped.
    auto abandoned = [&] { return hooks.abandoned && hooks.abandoned(); };
    auto write = [&](std::vector<StepWrite> writes) {
        if (hooks.write) hooks.write(std::move(writes));
    };
    // The failing step gets its text; every later step is marked as not run.
    auto fail = [&](std::size_t step, std::string message) {
        // One update carries all of it: if step 1 of 4 fails, steps 1, 2 and 3 are written
        // together and step 0 keeps its result.
        std::vector<StepWrite> writes;
        writes.push_back(StepWrite{step, std::move(message), std::nullopt, std::nullopt});
        for (std::size_t later = step + 1; later < plan.steps.size(); ++later)
            writes.push_back(StepWrite{later, std::string(text::step_not_run), std::nullopt, std::nullopt});
        write(std::move(writes));
    };

    // Raw results of the completed steps, unredacted, for the bindings of later steps; never shown.
    std::vector<Json> outputs;
    // Every failure returns, so on entry `outputs` holds exactly `i` results and a binding's step
    // number is also its position there.
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
        if (abandoned()) return;
        write({StepWrite{i, std::string(text::step_checking), std::nullopt, std::nullopt}});
        const Json& step = plan.steps[i];

        auto resolved = resolve_step_inputs(step, plan.attachment_contents, outputs);
        if (!resolved) return fail(i, std::move(resolved.error()));

        // Two layers of failure: an empty optional means there was no job or it threw, while an
        // error inside is the job's own message.
        std::optional<std::expected<Json, std::string>> outcome;
        try {
            if (hooks.job)
                outcome = hooks.job(config, one_step_plan(std::move(*resolved)), plan.account_user_id,
                                    plan.received_at);
        } catch (...) {
            outcome.reset();
        }
        // Asked again because the job may have blocked for long. The step has already run, so
        // returning here only withholds its result.
        if (abandoned()) return;
        if (!outcome) return fail(i, std::string(text::run_interrupted));
        if (!*outcome) return fail(i, std::move(outcome->error()));
        Json result = std::move(**outcome);

        std::string base(text::default_file_base);
        if (auto tool_id = step.find("tool_id"); tool_id != step.end() && tool_id->is_string())
            base = tool_id->get<std::string>();
        std::vector<ResultFile> files;
        // Files are taken from the raw result, since redaction masks these same members in the
        // shown text.
        for (auto& [member, base64] : base64_outputs(result)) {
            std::string name = hooks.file_name ? hooks.file_name(base, result, member) : base + ".bin";
            files.emplace_back(std::move(name), std::move(base64));
        }
        write({StepWrite{i, std::string(text::step_done), shown_result_text(result), std::move(files)}});
        // Moved last, because the file names and the shown text above still read it.
        outputs.push_back(std::move(result));
    }
}

} // namespace nembra::assistant
