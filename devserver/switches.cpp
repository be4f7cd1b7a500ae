/*
 * Converts JSON rules that override answers, hands them out to matching requests and keeps a
 * record of what was requested. rule_from_json checks a rule and add_rule stores it; take() then
 * picks the first one that fits a request and counts its use. Requests are logged in two steps:
 * record() returns a number, and set_body() later finds the entry by counting back from the
 * newest. The Switches methods lock one shared mutex that is not recursive, so none of them may
 * call another.
 */
#include "devserver/switches.hpp"

#include <algorithm>

namespace nembra::devserver {
namespace {

constexpr std::size_t kMaxLoggedRequests = 1000;

// An absent member gives no value and leaves error alone; a bad one gives no value and sets error.
// Callers can therefore apply a default at once and look at error later. A number stored as a
// signed integer is accepted too if it is zero or more.
std::optional<std::uint64_t> unsigned_member(const Json& v, const char* key, std::string& error) {
    if (!v.contains(key)) return std::nullopt;
    if (!v[key].is_number_unsigned() && !(v[key].is_number_integer() && v[key].get<std::int64_t>() >= 0)) {
        error = std::string(key) + " must be a non-negative integer";
        return std::nullopt;
    }
    return v[key].get<std::uint64_t>();
}

} // namespace

bool Rule::matches(std::string_view method_name, std::string_view path_name) const {
    if (method && *method != method_name) return false;
    if (path.ends_with('*')) return path_name.starts_with(std::string_view(path).substr(0, path.size() - 1));
    return path == path_name;
}

std::optional<Rule> rule_from_json(const Json& v, std::string& error) {
    static const char* const kKnown[] = {"path",     "method", "times", "status",   "body", "headers",
                                         "delay_ms", "drip",   "reset", "oversize", "close"};
    if (!v.is_object()) {
        error = "a rule is a JSON object";
        return std::nullopt;
    }
    // Unknown members are refused so that a misspelt name is reported rather than ignored.
    for (const auto& [key, _] : v.items()) {
        if (std::find(std::begin(kKnown), std::end(kKnown), key) == std::end(kKnown)) {
            error = "unknown rule member " + key;
            return std::nullopt;
        }
    }
    Rule r;
    if (!v.contains("path") || !v["path"].is_string() || v["path"].get<std::string>().empty()) {
        error = "path (text) is required";
        return std::nullopt;
    }
    r.path = v["path"].get<std::string>();
    if (v.contains("method")) {
        if (!v["method"].is_string()) return error = "method must be text", std::nullopt;
        r.method = v["method"].get<std::string>();
    }
    // error must be empty on entry: a bad number here only sets it, and the check at the end turns
    // that into a refusal.
    r.times = unsigned_member(v, "times", error);
    if (auto s = unsigned_member(v, "status", error)) {
        if (*s < 100 || *s > 599) return error = "status must be 100 to 599", std::nullopt;
        r.status = static_cast<int>(*s);
    }
    if (v.contains("body")) {
        if (!v["body"].is_string()) return error = "body must be text", std::nullopt;
        r.body = v["body"].get<std::string>();
    }
    if (v.contains("headers")) {
        if (!v["headers"].is_object()) return error = "headers must be an object", std::nullopt;
        for (const auto& [name, value] : v["headers"].items()) {
            if (!value.is_string()) return error = "header values must be text", std::nullopt;
            r.headers[name] = value.get<std::string>();
        }
    }
    r.delay_ms = unsigned_member(v, "delay_ms", error).value_or(0);
    if (v.contains("drip")) {
        const Json& d = v["drip"];
        if (!d.is_object()) return error = "drip must be an object", std::nullopt;
        r.drip_bytes = unsigned_member(d, "bytes", error).value_or(1);
        r.drip_interval_ms = unsigned_member(d, "interval_ms", error).value_or(100);
        // Zero in drip_bytes means no drip at all, so a requested drip of zero bytes is raised to
        // one.
        if (r.drip_bytes == 0) r.drip_bytes = 1;
    }
    if (v.contains("reset")) {
        if (!v["reset"].is_boolean()) return error = "reset must be a boolean", std::nullopt;
        r.reset = v["reset"].get<bool>();
    }
    if (v.contains("close")) {
        if (!v["close"].is_boolean()) return error = "close must be a boolean", std::nullopt;
        r.truncate = v["close"].get<bool>();
    }
    if (v.contains("oversize")) {
        const Json& o = v["oversize"];
        if (!o.is_object()) return error = "oversize must be an object", std::nullopt;
        r.oversize_bytes = unsigned_member(o, "bytes", error).value_or(1'048'577);
        if (o.contains("content_length")) {
            if (!o["content_length"].is_boolean())
                return error = "content_length must be a boolean", std::nullopt;
            r.oversize_content_length = o["content_length"].get<bool>();
        }
    }
    if (!error.empty()) return std::nullopt;
    return r;
}

Json rule_to_json(const Rule& r) {
    Json v = Json::object();
    v["path"] = r.path;
    if (r.method) v["method"] = *r.method;
    if (r.times) v["times"] = *r.times;
    // The body and headers belong to the status override and are listed only with it.
    if (r.status) {
        v["status"] = *r.status;
        v["body"] = r.body;
        if (!r.headers.empty()) v["headers"] = r.headers;
    }
    if (r.delay_ms) v["delay_ms"] = r.delay_ms;
    if (r.drip_bytes) v["drip"] = Json{{"bytes", r.drip_bytes}, {"interval_ms", r.drip_interval_ms}};
    if (r.reset) v["reset"] = true;
    if (r.truncate) v["close"] = true;
    if (r.oversize_bytes)
        v["oversize"] = Json{{"bytes", *r.oversize_bytes}, {"content_length", r.oversize_content_length}};
    return v;
}

void Switches::add_rule(Rule rule) {
    std::lock_guard lock(mutex_);
    rules_.push_back(std::move(rule));
}

void Switches::clear_rules() {
    std::lock_guard lock(mutex_);
    rules_.clear();
}

std::optional<Rule> Switches::take(std::string_view method, std::string_view path) {
    std::lock_guard lock(mutex_);
    for (auto it = rules_.begin(); it != rules_.end(); ++it) {
        if (!it->matches(method, path)) continue;
        // Copied before the count goes down, so the caller sees times as it was before this use,
        // and the copy outlives the erase. With times at 2, the first call leaves 1 and the second
        // removes the rule. A rule without times stays until the rules are cleared.
        Rule found = *it;
        if (it->times && --*it->times == 0) rules_.erase(it);
        return found;
    }
    return std::nullopt;
}

Json Switches::rules_json() {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (const auto& r : rules_)
        out.push_back(rule_to_json(r));
    return out;
}

std::uint64_t Switches::record(LoggedRequest request) {
    std::lock_guard lock(mutex_);
    ++hits_[request.method + " " + request.path];
    // The oldest entry makes room, so the log holds at most 1000 requests; the hit counts keep
    // what the log drops.
    if (requests_.size() >= kMaxLoggedRequests) requests_.erase(requests_.begin());
    requests_.push_back(std::move(request));
    return ++recorded_;
}

void Switches::set_body(std::uint64_t number, std::string body) {
    std::lock_guard lock(mutex_);
    const std::uint64_t back = recorded_ - number; // 0 for the newest entry
    // With 1003 recorded and 1000 kept, number 1003 is 0 back and sits at index 999, while number
    // 3 is 1000 back: its entry is gone and the body is dropped.
    if (back >= requests_.size()) return;
    requests_[requests_.size() - 1 - back].body = std::move(body);
}

Json Switches::hits_json() {
    std::lock_guard lock(mutex_);
    Json out = Json::object();
    for (const auto& [key, count] : hits_)
        out[key] = count;
    return out;
}

Json Switches::requests_json() {
    std::lock_guard lock(mutex_);
    Json out = Json::array();
    for (const auto& r : requests_) {
        Json headers = Json::object();
        for (const auto& [name, value] : r.headers)
            headers[name] = value;
        // Bodies are shown as text when they are JSON-safe UTF-8 text; binary bodies are summarised.
        Json entry = {{"method", r.method}, {"path", r.path}, {"query", r.query}, {"headers", headers}};
        // Only a body that parses as strict JSON is given as json and text; other content, such as
        // form fields, is given as a byte count.
        auto parsed = common::parse_strict(r.body);
        if (r.body.empty())
            entry["body"] = nullptr;
        else if (parsed) {
            entry["json"] = std::move(*parsed);
            entry["text"] = r.body; // the exact bytes, for checks of member order and spacing
        } else
            entry["body_bytes"] = r.body.size();
        out.push_back(std::move(entry));
    }
    return out;
}

void Switches::clear_log() {
    std::lock_guard lock(mutex_);
    hits_.clear();
    requests_.clear();
    // Number 5, issued before the clear, is at least 1000 back afterwards, and the log never holds
    // more than 1000 entries, so a late set_body() cannot write into a newer request.
    recorded_ += kMaxLoggedRequests; // numbers handed out before the clear point past the log
}

} // namespace nembra::devserver
