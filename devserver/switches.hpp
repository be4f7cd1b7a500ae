// Test switches: rules that change how matching requests are answered (status, delay, dripped body,
// connection reset, oversized body), hit counters and a log of the requests received.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace nembra::devserver {

using common::Json;

// One rule, as given to --rule or POST /__admin/rules (a JSON object):
//   path      exact request path, or a prefix when it ends with "*" (required)
//   method    "GET", "HEAD", ... (optional: any method)
//   times     how many matching requests it applies to (optional: all)
//   status    answer with this status instead of the normal answer; "body" (text) and "headers"
//             (object of texts) go with it
//   delay_ms  wait before answering
//   drip      {"bytes": n, "interval_ms": m}: send the answer's body n bytes at a time, m ms apart
//   reset     true: reset the connection (TCP RST) instead of answering
//   oversize  {"bytes": n, "content_length": true|false}: a 200 JSON-looking body of n bytes, with or
//             without a Content-Length header
//   close     true: close the connection after sending a truncated half of the normal body
struct Rule {
    std::string path;
    std::optional<std::string> method;
    std::optional<std::uint64_t> times;
    std::optional<int> status;
    std::string body;
    std::map<std::string, std::string> headers;
    std::uint64_t delay_ms = 0;
    std::uint64_t drip_bytes = 0;
    std::uint64_t drip_interval_ms = 0;
    bool reset = false;
    std::optional<std::uint64_t> oversize_bytes;
    bool oversize_content_length = true;
    bool truncate = false;

    bool matches(std::string_view method_name, std::string_view path_name) const;
};

std::optional<Rule> rule_from_json(const Json& value, std::string& error);
Json rule_to_json(const Rule& rule);

struct LoggedRequest {
    std::string method;
    std::string path;
    std::string query;
    std::map<std::string, std::string>
        headers; // names in lower case; a repeated header keeps its first value
    std::string body;
};

class Switches {
public:
    void add_rule(Rule rule);
    void clear_rules();
    // The first matching rule with uses left, its use counted.
    std::optional<Rule> take(std::string_view method, std::string_view path);
    Json rules_json();

    // Records a request (its body is not read yet when rules are matched); gives its number for set_body.
    std::uint64_t record(LoggedRequest request);
    void set_body(std::uint64_t number, std::string body);
    Json hits_json();
    Json requests_json();
    void clear_log();

private:
    std::mutex mutex_;
    std::vector<Rule> rules_;
    std::map<std::string, std::uint64_t> hits_; // "METHOD /path"
    std::vector<LoggedRequest> requests_;
    std::uint64_t recorded_ = 0; // number of the last request recorded
};

} // namespace nembra::devserver
