// A run host for the engine's tests: a hand-advanced clock, a scripted policy, a catalogue and scripted
// authorization and action results.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <string>

#include "helpers.hpp"
#include "workflows/run_loop.hpp"
#include "workflows/validation.hpp"

namespace nembra::workflows::testing {

class FakePolicy : public GrantPolicy {
public:
    std::uint64_t rev = 0;
    // Decision by permission; unlisted ones are granted once. Scripted decisions are taken first.
    std::map<Permission, Decision> decisions;
    std::deque<Decision> script;
    std::vector<std::pair<Permission, RequestScope>> granted;
    int decide_calls = 0;

    std::uint64_t revision() const override { return rev; }
    Decision decide(const InstanceKey&, Permission permission, const RequestScope&, std::uint64_t) override {
        ++decide_calls;
        if (!script.empty()) {
            Decision d = script.front();
            script.pop_front();
            return d;
        }
        auto it = decisions.find(permission);
        return it == decisions.end() ? Decision::GrantedOnce : it->second;
    }
    bool grant(const InstanceKey&, Permission permission, const RequestScope& scope, bool,
               std::uint64_t) override {
        granted.emplace_back(permission, scope);
        decisions[permission] = Decision::GrantedOnce;
        return true;
    }
};

struct Call {
    std::string node_id;
    Json input;
    std::uint64_t deadline_ms;
};

class FakeHost : public RunHost {
public:
    std::uint64_t clock = 1'000'000;
    FakePolicy fake_policy;
    ActionCatalog fake_catalog;
    std::vector<Call> calls;
    int authorize_calls = 0;
    std::function<std::expected<std::vector<RequestScope>, WorkflowCode>(const ValidatedAction&)> authorize;
    // Results by node id, taken in order; a node without scripted results gives {"v":"<node id>"}.
    std::map<std::string, std::deque<ActionResult>> results;
    // Runs inside the call, before its result is given (advance the clock, cancel, change the policy).
    std::function<void(const std::string&)> during_call;
    std::function<std::unique_ptr<core::Pending<ActionResult>>(const std::string&, RunCancel&)> pending_call;

    std::uint64_t now_ms() override { return clock; }
    GrantPolicy& policy() override { return fake_policy; }
    const ActionCatalog& catalog() const override { return fake_catalog; }

    std::expected<std::vector<RequestScope>, WorkflowCode>
    authorize_step(std::string_view, const ValidatedAction& action, const Json&) override {
        ++authorize_calls;
        if (authorize) return authorize(action);
        std::vector<RequestScope> scopes;
        for (const auto& name : action.action.permissions)
            if (auto p = parse_permission(name)) scopes.push_back(RequestScope{*p, "res"});
        return scopes;
    }

    std::unique_ptr<core::Pending<ActionResult>> run_action(std::string_view node_id, const ValidatedAction&,
                                                            Json input, std::uint64_t call_deadline_ms,
                                                            RunCancel& cancel) override {
        const std::string id(node_id);
        calls.push_back(Call{id, input, call_deadline_ms});
        if (pending_call) return pending_call(id, cancel);
        if (during_call) during_call(id);
        auto& queue = results[id];
        ActionResult result = Json{{"v", id}};
        if (!queue.empty()) {
            result = std::move(queue.front());
            queue.pop_front();
        }
        return std::make_unique<core::Ready<ActionResult>>(std::move(result));
    }
};

} // namespace nembra::workflows::testing
