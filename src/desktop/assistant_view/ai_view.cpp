/*
 * Draws the assistant's conversation and turns its clicks and keys into jobs. A sent message joins
 * the thread at once; the reply is then appended after it, or the message is withdrawn and the
 * composer refilled. A reply with steps carries a plan, which runs only after the user confirms
 * it, its statuses being written back into the thread as they come. Chat requests and plan runs
 * share busy_, so one does not start during the other. Plans are addressed by their message's
 * position, so handlers check that position again before using it.
 */
#include "desktop/assistant_view/ai_view.hpp"

#include <algorithm>
#include <utility>

#include "api/session.hpp"
#include "assistant/confirmed_run.hpp"
#include "common/utf8.hpp"
#include "desktop/assistant_view/texts.hpp"
#include "desktop/shown_text.hpp"

namespace nembra::desktop::assistant_view {

using view::DomEvent;
using view::Element;

namespace {

// The scalar value starting at `i` of valid UTF-8, with its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    // The lead byte gives the length and the top bits, and each further byte adds six bits. For E2
    // 82 AC the length is 3 and the value goes 2, then 2·64+2 = 130, then 130·64+44 = 8364, which
    // is U+20AC. `i` must be below the size.
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    // Capped at the bytes that are left, so a sequence cut off by the end of the view is not read
    // past it.
    len = std::min(len, s.size() - i);
    char32_t v = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k)
        v = (v << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {v, len};
}

// The text without Unicode White_Space at either end.
std::string trim_white_space(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        auto [c, len] = decode_at(s, begin);
        if (!common::is_white_space(c)) break;
        begin += len;
    }
    // The end is found backwards: step over continuation bytes (10xxxxxx) to the lead byte, then
    // decode forwards from there. Text made only of white space has begin at the size already, so
    // this loop does not run and the result is empty.
    std::size_t end = s.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        if (!common::is_white_space(decode_at(s, start).first)) break;
        end = start;
    }
    return std::string(s.substr(begin, end - begin));
}

bool is_non_negative_integer(const Json& v) {
    // The unsigned test comes first because a value above INT64_MAX would not survive the
    // conversion to int64_t in the second. A number stored as floating point, such as 3.0, is
    // refused.
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// Decimal text of v + 1 for any unsigned 64-bit v.
std::string plus_one(std::uint64_t v) {
    // Adding 1 to the largest value would wrap to 0, so its successor, 2 to the power 64, is
    // written out as text.
    if (v != UINT64_MAX) return std::to_string(v + 1);
    return "18446744073709551616";
}

std::string compact_or_null(const Json* v) {
    // An absent value and one that cannot be written both read "null", so the quota line always
    // has something to show.
    if (!v) return "null";
    auto text = common::write_compact(*v);
    return text ? *text : std::string("null");
}

const Json* member(const Json& object, const char* name) {
    // The result points into `object` and is good only while that value lives unchanged. A member
    // that holds JSON null still gives a non-null pointer, so callers that care must test for it.
    if (!object.is_object()) return nullptr;
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

std::string string_member(const Json& object, const char* name) {
    const Json* v = member(object, name);
    // A missing member and one of another type both give the empty string, so a malformed step can
    // still be drawn.
    return v && v->is_string() ? v->get<std::string>() : std::string();
}

std::string indented(const Json* v) {
    if (!v) return "null";
    return v->dump(2, ' ', false, Json::error_handler_t::replace); // invalid UTF-8 replaced, not thrown
}

Element button(std::string_view label, bool disabled) {
    // The explicit type matters inside the composer's form, where a button without one submits the
    // form when clicked.
    return std::move(Element::html("button")
                         .attr("type", "button")
                         .prop("disabled", disabled)
                         .add_text(std::string(label)));
}

Json local_example_step() {
    // Has the members render_step_result reads from a proposed step, so the example is drawn by
    // the same code. The empty bind adds no lines under the input.
    return Json{{"action_id", "multiply"},
                {"bind", Json::object()},
                {"input", Json{{"a", 25}, {"b", 48}}},
                {"requires_consent", true},
                {"tool_id", "calculatrice"}};
}

} // namespace

std::shared_ptr<AssistantServices> assistant_services(StepJob step_job, RequestEnv env) {
    auto s = std::make_shared<AssistantServices>();
    // Each function keeps its own copy of env, so the services do not depend on the caller's
    // object staying alive.
    s->chat = [env](const DesktopConfig& c, const std::vector<Json>& m, const std::vector<std::string>& ids,
                    const std::vector<std::string>& kinds) { return request_ai_chat(c, m, ids, kinds, env); };
    s->quota = [env](const DesktopConfig& c) { return request_ai_quota(c, env); };
    s->account_user_id = [env](const DesktopConfig& c) -> std::optional<std::string> {
        // A session that fails to load and one that is not stored both mean no account id. The
        // credentials pointer is dereferenced, so env must carry one before this is called.
        auto loaded = api::load_device_session(c, *env.account.credentials);
        if (!loaded || !*loaded) return std::nullopt;
        return (*loaded)->user_id;
    };
    s->step_job = std::move(step_job);
    return s;
}

std::string conversation_title(const std::vector<ChatMessage>& messages) {
    // Worked out from the thread at each render, so withdrawing the only user message after a
    // failed request brings the default title back.
    for (const auto& m : messages)
        if (m.role == ChatRole::User) return m.text;
    return std::string(text::new_conversation);
}

std::string format_quota_reset(const Json& resets_at, std::uint64_t now) {
    // Both times are in milliseconds. A reset time that is not a non-negative integer counts as 0
    // and ends up as "dans 0 min".
    const std::uint64_t r = is_non_negative_integer(resets_at) ? resets_at.get<std::uint64_t>() : 0;
    // The comparison keeps the unsigned subtraction from wrapping when the reset time has already
    // passed.
    const std::uint64_t d = r >= now ? r - now : 0;
    // Rounded up to whole minutes: 3,660,001 ms is 61 minutes and 1 ms, so m is 62 and the text
    // "dans 1 h 02". With 59 and a half minutes left, m is 60 and the text "dans 1 h 00".
    const std::uint64_t m = d / 60'000 + (d % 60'000 ? 1 : 0);
    if (m <= 59) return "dans " + std::to_string(m) + " min";
    const std::uint64_t mm = m % 60;
    return "dans " + std::to_string(m / 60) + " h " + (mm < 10 ? "0" : "") + std::to_string(mm);
}

std::string quota_line(const Json& quota, std::uint64_t now) {
    const Json* remaining = member(quota, "remaining");
    const Json* limit = member(quota, "limit");
    const Json* resets = member(quota, "resets_at");
    // A remaining value of 12 and a limit of 50 start the line with "12 / 50 crédits". The values
    // are printed as JSON, so a missing one shows as null.
    return compact_or_null(remaining) + " / " + compact_or_null(limit) + " crédits · recharge " +
           format_quota_reset(resets ? *resets : Json(), now);
}

std::string describe_input_bindings(const Json& bind) {
    if (!bind.is_object()) return {};
    std::string out;
    for (const auto& [key, binding] : bind.items()) {
        std::string source;
        const Json* file = member(binding, "file");
        // A file binding wins over a step binding. Indexes are zero-based in the JSON and shown
        // from one: {"file": 0} becomes the user's file 1, and {"step": 1, "output": "total"}
        // becomes step 2 followed by "total".
        if (file && is_non_negative_integer(*file)) {
            source = std::string(text::your_file_prefix) + plus_one(file->get<std::uint64_t>());
        } else {
            const Json* step = member(binding, "step");
            const std::string s =
                step && is_non_negative_integer(*step) ? plus_one(step->get<std::uint64_t>()) : "1";
            source = std::string(text::step_prefix) + s + " · " + string_member(binding, "output");
        }
        // The line break comes first because the caller appends this text straight after the
        // input's JSON in the same block.
        out += "\n" + key + " ← " + source;
    }
    return out;
}

const AssistantServices& AiView::services() const {
    // on_create sets fallback_ when the props bring no services, so this must not be called before
    // it has run.
    return props().services ? *props().services : *fallback_;
}

void AiView::on_create() {
    // Has to precede load_ai_quota, which already goes through services().
    if (!props().services) fallback_ = std::make_shared<AssistantServices>();
    load_ai_quota();
}

void AiView::on_unmount() {
    // The hooks of a running plan hold their own reference to this flag. Once it is false, writes
    // already posted to the loop return before touching the view, and the run's abandoned hook
    // answers true.
    alive_->store(false);
}

void AiView::load_ai_quota() {
    if (props().config.offline || !services().quota) return;
    // The configuration and the function are captured by value, so the job itself does not use the
    // view.
    spawn_job([config = props().config, quota = services().quota] { return quota(config); },
              [this](view::JobOutcome<JsonResult> outcome) {
                  // The first test is for a job that ended without a result, the second for a
                  // request that returned an error. Either way the quota already shown stays.
                  if (outcome && *outcome) quota_.set(std::move(**outcome));
              });
}

void AiView::submit_composer() {
    send_chat_message();
}

void AiView::composer_keydown(const DomEvent& event) {
    // Shift+Enter is left to the textarea for a new line. The keydown filter set on the textarea
    // in render goes with this test, so the two must change together.
    if (event.key == "Enter" && !event.shift) send_chat_message();
}

void AiView::send_chat_message() {
    std::string trimmed = trim_white_space(composer_text_.peek());
    // Enter reaches this method without passing through the send button, so the button's disabled
    // state is not enough and its conditions are tested again here.
    if (busy_.peek() || props().config.offline || trimmed.empty()) return;
    if (!ai_consent_.peek()) {
        // Enter sends nothing without the box ticked: say why instead of staying silent.
        notice_.set(std::string(text::consent_needed));
        return;
    }
    // The attachments leave the composer now but stay in `taken`, which either feeds the plan's
    // files or refills the composer if the request fails.
    std::vector<Attachment> taken = attachments_.peek();
    attachments_.set({});
    // Taken before the new message joins messages_, because that message is added to the request
    // separately just below and would otherwise be in it twice.
    std::vector<Json> request = history_to_json(messages_.peek(), kHistoryMessages);
    request.push_back(Json{{"role", "user"}, {"content", trimmed}});
    // The chat call is given the attachments' kinds; the names go to the message shown in the
    // thread, and the contents stay in `taken`.
    std::vector<std::string> kinds, names;
    for (const auto& a : taken) {
        kinds.emplace_back(attachment_kind(a.name));
        names.push_back(a.name);
    }
    messages_.update([&](std::vector<ChatMessage>& m) {
        m.push_back(ChatMessage{trimmed, std::move(names), std::nullopt, ChatRole::User});
    });
    composer_text_.set({});
    notice_.set({});

    struct Outcome {
        view::JobOutcome<JsonResult> reply; // nothing: the job ended without one
        std::optional<std::string> user_id;
    };
    run_job(
        busy_,
        [config = props().config, request = std::move(request), ids = props().catalogue_tool_ids,
         kinds = std::move(kinds), chat = services().chat, who = services().account_user_id] {
            Outcome out;
            out.reply = view::attempt([&] {
                // The account the proposal is made for: the session stored when the message goes out.
                if (who) out.user_id = who(config);
                return chat(config, request, ids, kinds);
            });
            return out;
        },
        [this, taken = std::move(taken), trimmed](view::JobOutcome<Outcome> done) mutable {
            // A job that ended with nothing becomes an empty Outcome, so it takes the same path as
            // a failed request.
            Outcome out = done ? std::move(*done) : Outcome{};
            // Two layers must both hold a value: the job's outcome and the request's result. This
            // pointer and the ones found through it look into out.reply, so that must stay in
            // place until the answer is built; only user_id is moved out.
            const Json* reply = out.reply && *out.reply ? &**out.reply : nullptr;
            const Json* v = reply ? member(*reply, "v") : nullptr;
            const Json* text_member = reply ? member(*reply, "reply") : nullptr;
            // The type test is needed as well as the comparison, since a JSON 2.0 compares equal
            // to 2. Missing steps do not reject a reply: it is then a plain answer without a plan.
            const bool accepted =
                v && v->is_number_integer() && *v == 2 && text_member && text_member->is_string();
            if (accepted) {
                std::vector<Json> steps;
                if (const Json* s = member(*reply, "steps"); s && s->is_array())
                    steps.assign(s->begin(), s->end());
                // A reply without a quota, or with a null one, leaves the last known figures on
                // screen.
                if (const Json* q = member(*reply, "quota"); q && !q->is_null()) quota_.set(*q);
                ChatMessage answer{text_member->get<std::string>(), {}, std::nullopt, ChatRole::Assistant};
                // The attachment contents move into the plan, where the steps' file bindings can
                // use them. When no step is proposed they are let go with this callback.
                if (!steps.empty())
                    answer.plan = new_plan_run(std::move(steps), take_attachment_contents(std::move(taken)),
                                               std::move(out.user_id), false, services().clock);
                messages_.update([&](std::vector<ChatMessage>& m) { m.push_back(std::move(answer)); });
            } else {
                // The last message is the one pushed at sending. This relies on the example and
                // new conversation buttons being disabled while busy, because their handlers
                // change the thread without testing busy_ themselves.
                messages_.update([](std::vector<ChatMessage>& m) {
                    if (!m.empty()) m.pop_back();
                });
                composer_text_.set(std::move(trimmed));
                attachments_.set(std::move(taken));
                // An error returned by the request is shown in its own words. A job without a
                // result, or a reply that was not accepted, gets the general text.
                notice_.set(out.reply && !*out.reply ? out.reply->error() : std::string(text::invalid_reply));
            }
        });
}

void AiView::confirm_plan(std::size_t position) {
    if (busy_.peek()) return;
    const auto& thread = messages_.peek();
    // The position was fixed when the button was drawn, and the thread may have been emptied
    // since.
    if (position >= thread.size() || !thread[position].plan) return;
    const PlanRun& run = *thread[position].plan;
    // The plan is a copy, so the run does not read messages_ while the view goes on changing it.
    nembra::assistant::ConfirmedPlan plan{run.steps, run.attachment_contents, run.account_user_id,
                                          run.received_at};

    // The loop and the alive flag are fetched here so that the write hook can post its work
    // without first going through the view.
    view::MainLoop* loop = &main_loop();
    auto alive = alive_;
    nembra::assistant::ConfirmedRunHooks hooks;
    hooks.job = services().step_job;
    hooks.file_name = [](std::string_view base, const Json& result, std::string_view member_name) {
        return result_file_name(base, result, member_name);
    };
    // Thread state is changed only inside the posted function. It tests alive before anything that
    // needs `this`, then looks the position up again, since a new conversation may have removed
    // the plan between the post and its turn.
    hooks.write = [this, loop, alive, position](std::vector<nembra::assistant::StepWrite> writes) {
        loop->post([this, alive, position, writes = std::move(writes)]() mutable {
            if (!alive->load()) return;
            messages_.update([&](std::vector<ChatMessage>& m) {
                if (position >= m.size() || !m[position].plan) return;
                PlanRun& p = *m[position].plan;
                for (auto& w : writes) {
                    // A write for a step the plan does not have is skipped. The status is replaced
                    // each time, but output and files only when the write brings them, so a later
                    // change of status keeps an earlier result.
                    if (w.step >= p.step_status.size()) continue;
                    p.step_status[w.step] = std::move(w.status);
                    if (w.output) p.step_output[w.step] = std::move(*w.output);
                    if (w.files) p.step_files[w.step] = std::move(*w.files);
                }
            });
        });
    };
    hooks.abandoned = [alive] { return !alive->load(); };
    run_job(
        busy_,
        [config = props().config, plan = std::move(plan), hooks = std::move(hooks)] {
            nembra::assistant::run_confirmed_plan(config, plan, hooks);
        },
        [](view::JobOutcome<void>) {}); // the steps wrote their statuses as they went
}

void AiView::pick_idea(std::string_view idea) {
    // Only fills the composer, replacing what was there; the user still has to send it.
    composer_text_.set(std::string(idea));
}

void AiView::try_local_example() {
    // Both messages are made here without a chat request, so neither the consent box nor a
    // connection is needed to show them. The plan has no attachments and no account id, and its
    // flag selects the example's heading.
    messages_.update([&](std::vector<ChatMessage>& m) {
        m.push_back(ChatMessage{std::string(text::example_question), {}, std::nullopt, ChatRole::User});
        std::vector<Json> steps{local_example_step()};
        m.push_back(ChatMessage{std::string(text::example_answer),
                                {},
                                new_plan_run(std::move(steps), {}, std::nullopt, true, services().clock),
                                ChatRole::Assistant});
    });
}

void AiView::new_conversation() {
    // The composer's text, its attachments and the consent box are left as they are; only the
    // thread and the notice are cleared.
    messages_.set({});
    notice_.set({});
}

void AiView::decline_plan(std::size_t position) {
    if (position >= messages_.peek().size() || !messages_.peek()[position].plan) return;
    messages_.update([&](std::vector<ChatMessage>& m) {
        // render_assistant_reply offers the two buttons only while every status is still
        // kStepToRun, so overwriting them all takes the buttons away while the steps stay
        // readable.
        for (auto& s : m[position].plan->step_status)
            s = std::string(text::declined);
    });
}

void AiView::remove_attachment(std::size_t position) {
    // Guards against a click from a list drawn before an earlier removal shortened it.
    if (position >= attachments_.peek().size()) return;
    attachments_.update(
        [&](std::vector<Attachment>& a) { a.erase(a.begin() + static_cast<std::ptrdiff_t>(position)); });
}

void AiView::request_attachments() {
    spawn_job([dialogs = services().dialogs] { return pick_attachment_files(dialogs); },
              [this](view::JobOutcome<std::vector<PickedFile>> picked) {
                  if (!picked) return;
                  bool too_large = false;
                  // The files join the list as it stands when the dialog closes, not as it was
                  // when the dialog opened.
                  attachments_.update([&](std::vector<Attachment>& a) {
                      too_large = add_picked_files(std::move(*picked), a);
                  });
                  if (too_large) notice_.set(std::string(text::too_large));
              });
}

void AiView::request_save_file(std::string name, std::string base64) {
    spawn_job(
        [dialogs = services().dialogs, name = std::move(name), base64 = std::move(base64)]() mutable {
            // The lambda is mutable so that the captured strings can be moved on; the encoded file
            // may be large.
            return save_result_file_blocking(std::move(name), std::move(base64), dialogs);
        },
        [this](view::JobOutcome<SaveOutcome> saved) {
            // A job that ended without an outcome counts as a failed save. Outcomes other than
            // Saved and Failed change no notice.
            const SaveOutcome outcome = saved.value_or(SaveOutcome::Failed);
            if (outcome == SaveOutcome::Saved)
                notice_.set(std::string(text::file_saved));
            else if (outcome == SaveOutcome::Failed)
                notice_.set(std::string(text::save_failed));
        });
}

view::Node AiView::render_idea_buttons() {
    Element ideas = Element::html("div").attr("class", "ai-ideas");
    // The idea is captured by value because the loop variable no longer exists when the click
    // comes.
    for (std::string_view idea : text::ideas)
        ideas.child(button(idea, false).on("click", [this, idea](const DomEvent&) { pick_idea(idea); }));
    return ideas;
}

view::Node AiView::render_attachment_list(const std::vector<Attachment>& attachments) {
    Element list =
        Element::html("ul").attr("class", "ai-files").attr("aria-label", std::string(text::files_label));
    for (std::size_t i = 0; i < attachments.size(); ++i) {
        const std::string& name = attachments[i].name;
        list.child(Element::html("li").add_text(name).child(
            Element::html("button")
                .attr("type", "button")
                .attr("aria-label", std::string(text::remove_prefix) + name)
                .add_text("×")
                .on("click", [this, i](const DomEvent&) { remove_attachment(i); })));
    }
    return list;
}

view::Node AiView::render_step_result(const Json& step, std::size_t index, const PlanRun& plan) {
    Element card = Element::html("article").attr("class", "ai-step");
    card.child(Element::html("h3").add_text(std::to_string(index + 1) + ". " +
                                            string_member(step, "tool_id") + " · " +
                                            string_member(step, "action_id")));
    const Json* bind = member(step, "bind");
    card.child(Element::html("pre").add_text(indented(member(step, "input")) +
                                             (bind ? describe_input_bindings(*bind) : std::string())));
    // The plan's status, output and file lists are read with the step's index, so each must have
    // an entry for every step.
    card.child(Element::html("p").add_text(plan.step_status[index]));
    // The save buttons sit inside the result block, so a step's files can be saved only once it
    // has output text. Each button keeps its own copy of the name and data and does not depend on
    // the plan afterwards.
    if (!plan.step_output[index].empty()) {
        Element result = Element::html("div").attr("class", "ai-result");
        result.child(Element::html("strong").add_text(std::string(text::local_result)));
        result.child(Element::html("pre").add_text(plan.step_output[index]));
        for (const auto& [name, base64] : plan.step_files[index])
            result.child(
                Element::html("button")
                    .attr("type", "button")
                    .attr("class", "ai-save")
                    .add_text(std::string(text::save_prefix) + name)
                    .on("click", [this, name, base64](const DomEvent&) { request_save_file(name, base64); }));
        card.child(std::move(result));
    }
    return card;
}

view::Node AiView::render_assistant_reply(const ChatMessage& message, std::size_t position, bool busy) {
    if (message.role == ChatRole::User) {
        Element user = Element::html("div").attr("class", "ai-user").add_text(message.text);
        if (!message.attachment_names.empty()) {
            std::string names;
            // The separator goes before every name but the first: two files give "a.pdf · b.pdf".
            for (std::size_t i = 0; i < message.attachment_names.size(); ++i)
                names += (i ? " · " : "") + message.attachment_names[i];
            user.child(Element::html("small").add_text(names));
        }
        return user;
    }
    Element body = Element::html("div").attr("class", "ai-reply-body");
    body.child(Element::html("p").attr("class", "ai-text").add_text(message.text));
    if (message.plan) {
        const PlanRun& plan = *message.plan;
        const std::size_t n = plan.steps.size();
        Element chain = Element::html("div").attr("class", "ai-chain");
        // The example's heading is chosen before the count is looked at. Otherwise one step gets
        // the singular text, and three give "3" followed by the suffix.
        std::string heading = plan.local_example ? std::string(text::local_action)
                              : n < 2            ? std::string(text::proposed_action)
                                      : std::to_string(n) + std::string(text::actions_in_a_row_suffix);
        chain.child(Element::html("h2").add_text(std::move(heading)));
        for (std::size_t i = 0; i < n; ++i)
            chain.child(render_step_result(plan.steps[i], i, plan));
        // One changed status is enough to hide both buttons, so a plan that has started or been
        // declined is no longer offered for launch.
        const bool untouched =
            std::ranges::all_of(plan.step_status, [](const std::string& s) { return s == kStepToRun; });
        if (untouched) {
            std::string go = n <= 1 ? std::string(text::launch_one)
                                    : std::string(text::launch_prefix) + std::to_string(n) +
                                          std::string(text::launch_suffix);
            chain.child(
                Element::html("div")
                    .attr("class", "ai-decide")
                    .child(button(go, busy)
                               .attr("class", "ai-go")
                               .on("click", [this, position](const DomEvent&) { confirm_plan(position); }))
                    .child(button(text::decline, busy).on("click", [this, position](const DomEvent&) {
                        decline_plan(position);
                    })));
        }
        body.child(std::move(chain));
    }
    return Element::html("section")
        .attr("class", "ai-reply")
        .attr("aria-label", std::string(text::reply_label))
        .child(Element::html("span").attr("class", "ai-mark").add_text(std::string(text::mark)))
        .child(std::move(body));
}

view::Node AiView::render() {
    const bool busy = busy_.get();
    const bool offline = props().config.offline;
    const auto& messages = messages_.get();
    const auto& attachments = attachments_.get();
    const std::string& composer = composer_text_.get();
    const bool consent = ai_consent_.get();
    const Json& quota = quota_.get();

    Element subbar = Element::html("div").attr("class", "ai-subbar");
    subbar.child(Element::html("p").add_text(conversation_title(messages)));
    // Without a usable limit the whole quota block is left out. If only the remaining value is
    // unusable, the meter stands at 0 while the line beside it still prints the value as received.
    if (const Json* limit = member(quota, "limit"); limit && is_non_negative_integer(*limit)) {
        const Json* remaining = member(quota, "remaining");
        const std::uint64_t value =
            remaining && is_non_negative_integer(*remaining) ? remaining->get<std::uint64_t>() : 0;
        subbar.child(Element::html("div")
                         .attr("class", "ai-quota")
                         .child(Element::html("span").add_text(quota_line(quota, services().clock())))
                         .child(Element::html("meter")
                                    .attr("min", "0")
                                    .attr("max", std::to_string(limit->get<std::uint64_t>()))
                                    .attr("value", std::to_string(value))
                                    .attr("aria-label", std::string(text::quota_label))));
    }
    subbar.child(
        button(text::try_example, busy).on("click", [this](const DomEvent&) { try_local_example(); }));
    subbar.child(
        button(text::new_conversation, busy).on("click", [this](const DomEvent&) { new_conversation(); }));

    Element scroll = Element::html("div").attr("class", "ai-scroll");
    if (!messages.empty()) {
        Element thread = Element::html("div").attr("class", "ai-thread");
        // Whatever arrives at the end of the thread (a message, the typing line) is scrolled into view.
        auto reveal = [this](view::ElementHandle h) { request_reveal(h); };
        for (std::size_t i = 0; i < messages.size(); ++i) {
            view::Node node = render_assistant_reply(messages[i], i, busy);
            // Only one element is revealed: the last message when idle, the typing line when busy.
            // std::get throws for any other kind of node, so render_assistant_reply must return an
            // Element on every path.
            if (i + 1 == messages.size() && !busy) std::get<Element>(node).on_mounted(reveal);
            thread.child(std::move(node));
        }
        if (busy)
            thread.child(Element::html("p")
                             .attr("class", "ai-typing")
                             .attr("role", "status")
                             .add_text(std::string(text::typing))
                             .on_mounted(reveal));
        scroll.child(std::move(thread));
    } else {
        scroll.child(
            Element::html("div")
                .attr("class", "ai-empty")
                .child(Element::html("span").attr("class", "ai-mark").add_text(std::string(text::mark)))
                .child(Element::html("h2").add_text(std::string(text::greeting)))
                .child(Element::html("p").add_text(std::string(text::intro)))
                .child(render_idea_buttons()));
    }

    // Without prevent_default_for, submitting the form would make the web view navigate away from
    // the page.
    Element form = Element::html("form")
                       .attr("class", "ai-composer")
                       .prevent_default_for("submit")
                       .on("submit", [this](const DomEvent&) { submit_composer(); });
    form.child(Element::html("p")
                   .attr("class", "ai-notice")
                   .attr("role", "status")
                   .add_text(shown_text(notice_.get())));
    if (offline)
        form.child(Element::html("p").attr("class", "ai-notice").add_text(std::string(text::offline_notice)));
    if (!attachments.empty()) form.child(render_attachment_list(attachments));
    // The same conditions as in send_chat_message, plus consent. With the box unticked the button
    // is off, while Enter still gets through to the notice that explains why.
    const bool send_disabled = busy || offline || !consent || trim_white_space(composer).empty();
    form.child(Element::html("div")
                   .attr("class", "ai-input")
                   .child(button("+", busy || attachments.size() >= kMaxAttachments)
                              .attr("class", "ai-attach")
                              .attr("aria-label", std::string(text::attach_label))
                              .attr("title", std::string(text::attach_title))
                              .on("click", [this](const DomEvent&) { request_attachments(); }))
                   .child(Element::html("textarea")
                              .attr("aria-label", std::string(text::message_label))
                              .attr("rows", "1")
                              .attr("maxlength", "1000")
                              .attr("placeholder", std::string(text::placeholder))
                              .prop("value", composer)
                              .prevent_default_for("keydown", {"!Shift+Enter"})
                              .on("input",
                                  [this](const DomEvent& e) {
                                      // The textarea's value is drawn from composer_text_, so each
                                      // input has to be stored here or the next render would put
                                      // the old text back.
                                      composer_text_.set(e.value.is_string() ? e.value.get<std::string>()
                                                                             : std::string());
                                  })
                              .on("keydown", [this](const DomEvent& e) { composer_keydown(e); }))
                   .child(Element::html("button")
                              .attr("type", "submit")
                              .attr("aria-label", std::string(text::send_label))
                              .prop("disabled", send_disabled)
                              .add_text("↑")));
    form.child(Element::html("label")
                   .attr("class", "ai-consent")
                   .child(Element::html("input")
                              .attr("type", "checkbox")
                              .prop("checked", consent)
                              .on("change",
                                  [this](const DomEvent& e) {
                                      // A checkbox value may come as a boolean or as the text
                                      // "true"; anything else counts as no consent.
                                      ai_consent_.set((e.value.is_boolean() && e.value.get<bool>()) ||
                                                      (e.value.is_string() && e.value == "true"));
                                  }))
                   .add_text(std::string(text::consent)));

    return Element::html("div")
        .attr("class", "ai-view")
        .child(std::move(subbar))
        .child(std::move(scroll))
        .child(std::move(form));
}

} // namespace nembra::desktop::assistant_view
