#include "devserver/server.hpp"

#include <chrono>
#include <thread>

#include <httplib.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include "verify/primitives.hpp"
#include "verify/revocation_records.hpp"
#include "verify/runtime_channels.hpp"
#include "verify/runtime_records.hpp"

namespace nembra::devserver {
namespace {

constexpr std::string_view kAdminPrefix = "/__admin/";

// A value that cannot be written is sent as "null", so the body is still valid JSON.
std::string dump(const Json& v) {
    return common::write_compact(v).value_or("null");
}

void send_json(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(dump(body), "application/json");
}

// Errors share one shape, {"error": {code, message, request_id}}. The request_id is a constant, so
// it cannot be used to tell two failures apart.
void send_error(httplib::Response& res, int status, std::string_view code, std::string_view message) {
    send_json(res, status,
              Json{{"error",
                    {{"code", code},
                     {"message", message},
                     {"request_id", "00000000-0000-4000-8000-000000000000"}}}});
}

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Taken from the raw target, so the text is still percent-encoded: "/api/v1/tools?limit=5" gives
// "limit=5". No '?' and nothing after it both give an empty string.
std::string query_of(const httplib::Request& req) {
    const auto q = req.target.find('?');
    return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

// Resets the request's connection: a TCP RST now, so the client sees ECONNRESET. Disconnecting with
// AF_UNSPEC leaves the descriptor to the server, which closes it when its write fails.
void reset_connection(const httplib::Request& req) {
    // Only TLS requests carry this handle; without one there is no descriptor to find and nothing
    // is reset.
    if (!req.ssl) return;
    const int fd = SSL_get_fd(req.ssl);
    if (fd < 0) return;
    // Linger switched on with a zero timeout means that dropping the connection discards unsent
    // data and resets it, rather than closing it in the orderly way.
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    sockaddr unspec{};
    unspec.sa_family = AF_UNSPEC;
    connect(fd, &unspec, sizeof unspec);
}

// The switch a request carries from the pre-routing to the post-routing handler (same thread).
thread_local std::optional<Rule> t_rule;
// Id of the log entry whose body is still to be filled in; 0 means there is none, as for admin
// requests.
thread_local std::uint64_t t_logged = 0;

void apply_body_switch(const Rule& rule, httplib::Response& res) {
    if (rule.drip_bytes == 0 && !rule.truncate) return;
    // Shared ownership, because the providers below are called after this function has returned
    // and its locals are gone.
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    const std::string type = res.get_header_value("Content-Type");
    // Takes precedence over dripping. The declared length remains that of the whole body: for 1000
    // bytes the first call sends 500 and returns true, the second starts at 500, sends nothing and
    // returns false, which ends the connection.
    if (rule.truncate) {
        res.set_content_provider(
            body->size(), type, [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                const std::size_t half = body->size() / 2;
                if (offset < half) sink.write(body->data() + offset, half - offset);
                return offset < half; // the rest never comes: the connection is closed short
            });
        return;
    }
    // The step cannot be 0 here, as the first line of the function and the truncate branch have
    // returned by then; a zero step would never make progress.
    const std::uint64_t step = rule.drip_bytes, pause = rule.drip_interval_ms;
    res.set_content_provider(body->size(), type,
                             [body, step, pause](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 // The first piece goes out at once and the pause comes before
                                 // each later one. A body of 10 bytes with a step of 4 is sent as
                                 // 4, 4 and 2, with two pauses.
                                 if (offset > 0)
                                     std::this_thread::sleep_for(std::chrono::milliseconds(pause));
                                 const std::size_t n = std::min<std::size_t>(step, body->size() - offset);
                                 sink.write(body->data() + offset, n);
                                 return true;
                             });
}

// Answers in place of the route with a body of the size the rule asks for, generated piece by
// piece so that it is never held in memory whole. The caller must have checked that oversize_bytes
// is set.
void oversize(const Rule& rule, httplib::Response& res) {
    const std::uint64_t total = *rule.oversize_bytes;
    // {"pad":"xxxx…"}: valid JSON of exactly `total` bytes when total >= 10.
    auto piece = [total](std::size_t offset, std::size_t length, std::string& out) {
        static const std::string head = "{\"pad\":\"", tail = "\"}";
        out.clear();
        // Each byte follows from its absolute position, so pieces can be cut anywhere. With total
        // 12, positions 0 to 7 are the head, 8 and 9 are 'x', and 10 and 11 are the tail. Below 10
        // there is no room for head and tail, and the body is all 'x'.
        for (std::size_t i = offset; i < offset + length && i < total; ++i) {
            if (total >= head.size() + tail.size() && i < head.size())
                out += head[i];
            else if (total >= head.size() + tail.size() && i >= total - tail.size())
                out += tail[i - (total - tail.size())];
            else
                out += 'x';
        }
    };
    res.status = 200;
    if (rule.oversize_content_length) {
        res.set_content_provider(
            total, "application/json",
            [piece, total](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                std::string chunk;
                // Capped at 64 KiB per call, since the library may ask for all the remaining bytes
                // at once.
                piece(offset, std::min<std::size_t>(length, 65536), chunk);
                sink.write(chunk.data(), chunk.size());
                return offset + chunk.size() <= total;
            });
    } else {
        // In the chunked form no Content-Length is sent, so a client finds out the size only by
        // counting. The position lives in this shared counter across calls: a total of 100000 goes
        // out as 65536 and 34464 bytes, and a third call ends the stream.
        auto sent = std::make_shared<std::uint64_t>(0);
        res.set_chunked_content_provider("application/json",
                                         [piece, total, sent](std::size_t, httplib::DataSink& sink) {
                                             if (*sent >= total) {
                                                 sink.done();
                                                 return true;
                                             }
                                             std::string chunk;
                                             piece(*sent, 65536, chunk);
                                             *sent += chunk.size();
                                             sink.write(chunk.data(), chunk.size());
                                             return true;
                                         });
    }
}

// Copies the request into the account code's own record, with header names in lower case so that
// lookups need not care how the client spelled them. The library also puts the fields of a
// form-encoded body into params, so those arrive in the query too.
AccountRequest account_request_of(const httplib::Request& req) {
    AccountRequest r{req.method, req.path, {}, {}, req.body};
    for (const auto& [name, value] : req.params)
        r.query.emplace(name, value);
    for (const auto& [name, value] : req.headers)
        r.headers.emplace(lower(name), value);
    return r;
}

void send_reply(httplib::Response& res, const Reply& reply) {
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers)
        res.set_header(name, value);
    // A 204 answer must not have a body, so neither content nor content type is set for it.
    if (reply.status != 204) res.set_content(reply.body, reply.content_type);
}

// Empty when the body is not acceptable JSON, an empty body included; the admin routes turn that
// into a 400.
std::optional<Json> parse_body(const httplib::Request& req) {
    auto v = common::parse_strict(req.body);
    if (!v) return std::nullopt;
    return std::move(*v);
}

} // namespace

std::uint64_t now_ms() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 counts as 0; cast directly, the negative number would become a huge
    // time in the far future.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

struct Server::Impl {
    httplib::SSLServer http;
    httplib::Server web; // the sign-in page, when bound
    bool web_bound = false;
    // The certificate and key are loaded here, but a failure does not throw; it shows only in
    // is_valid(), which bind() checks.
    Impl(const ServerFiles& f) : http(f.cert.c_str(), f.key.c_str()) {}
};

// impl_ reads the member files_, as the parameter has been moved from by then, so files_ must be
// declared before impl_ in the class. The handlers registered below capture this, which ties them
// to the address of this object.
Server::Server(ServerFiles files, Catalogue catalogue, AccountSettings account,
               std::optional<std::string> desktop_version)
    : files_(std::move(files)), catalogue_(std::move(catalogue)), account_(std::move(account)),
      runtime_(std::move(desktop_version)), impl_(std::make_unique<Impl>(files_)) {
    auto& http = impl_->http;
    http.set_keep_alive_timeout(5);
    // 8 MiB (8388608 bytes); the library refuses a larger request body.
    http.set_payload_max_length(8 * 1024 * 1024);

    // Runs before the body is read, so the entry logged here has an empty one. The order of the
    // checks decides which part of a rule counts: a delay comes first and combines with the rest,
    // then reset, then a fixed status, then an oversized body. Only a rule with none of the last
    // three lets the real route run.
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // Worker threads serve many requests, so whatever an earlier one left behind must be
        // cleared before the early return for admin paths.
        t_rule.reset();
        t_logged = 0;
        // Admin requests are neither logged nor switched, so a test can still read the log and
        // remove a rule that matches every other path.
        if (req.path.starts_with(kAdminPrefix)) return httplib::Server::HandlerResponse::Unhandled;
        LoggedRequest logged{req.method, req.path, query_of(req), {}, req.body};
        for (const auto& [name, value] : req.headers)
            logged.headers.emplace(lower(name), value);
        // Logged before a rule is taken, so that requests answered by a rule appear in the log as
        // well.
        t_logged = switches_.record(std::move(logged));
        auto rule = switches_.take(req.method, req.path);
        if (!rule) return httplib::Server::HandlerResponse::Unhandled;
        if (rule->delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(rule->delay_ms));
        if (rule->reset) {
            reset_connection(req);
            // The library still expects a response to send; its write fails on the disconnected
            // socket and the connection is then closed.
            res.status = 500;
            return httplib::Server::HandlerResponse::Handled;
        }
        if (rule->status) {
            res.status = *rule->status;
            for (const auto& [name, value] : rule->headers)
                res.set_header(name, value);
            if (!rule->body.empty())
                res.set_content(rule->body, rule->headers.contains("Content-Type")
                                                ? rule->headers.at("Content-Type")
                                                : "application/json");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (rule->oversize_bytes) {
            oversize(*rule, res);
            return httplib::Server::HandlerResponse::Handled;
        }
        // What is left are the switches that alter a real answer, kept for the post-routing
        // handler; a rule with only a delay also ends up here and changes nothing further.
        t_rule = std::move(rule);
        return httplib::Server::HandlerResponse::Unhandled;
    });
    // Runs when the response is complete but not yet sent, so a body replaced here is the one the
    // client receives.
    http.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // The body was read after the request was logged.
        if (t_logged && !req.body.empty()) switches_.set_body(t_logged, req.body);
        t_logged = 0;
        if (t_rule) apply_body_switch(*t_rule, res);
        t_rule.reset();
    });
    // A handler that throws (a JSON member of an unexpected type) answers 500 instead of ending the server.
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        send_error(res, 500, "UNAVAILABLE", "internal error");
    });
    // Gives a body to a 404 that has none, such as an unmatched path or a rule with status 404 and
    // an empty body. Other statuses, and answers that already have a body, are left alone.
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty() && !res.is_chunked_content_provider_ && res.status == 404)
            send_error(res, 404, "NOT_FOUND", "no such resource");
    });

    // Catalogue.
    http.Get("/api/v1/health", [](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, Json{{"status", "ok"}, {"api_version", "1"}});
    });
    http.Get("/api/v1/tools", [this](const httplib::Request& req, httplib::Response& res) {
        SearchParams p;
        if (req.has_param("limit")) {
            // At most three digits are let through, so stoul can neither throw nor overflow. A
            // number such as 999 is passed on to search().
            const std::string v = req.get_param_value("limit");
            if (v.empty() || v.size() > 3 || !std::all_of(v.begin(), v.end(), ::isdigit))
                return send_error(res, 400, "BAD_REQUEST", "limit must be 1 to 100");
            p.limit = std::stoul(v);
        }
        if (req.has_param("sort")) p.sort = req.get_param_value("sort");
        if (req.has_param("q")) p.q = req.get_param_value("q");
        if (req.has_param("category")) p.category = req.get_param_value("category");
        if (req.has_param("cursor")) p.cursor = req.get_param_value("cursor");
        auto page = catalogue_.search(p);
        if (!page) return send_error(res, 400, "BAD_REQUEST", page.error());
        send_json(res, 200, *page);
    });
    // The id is a single path segment, so a path ending in /actions does not match here and
    // reaches the next route.
    http.Get(R"(/api/v1/tools/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
        const Package* p = catalogue_.find_latest(req.matches[1].str());
        if (!p) return send_error(res, 404, "NOT_FOUND", "unknown tool");
        send_json(res, 200, catalogue_.detail_value(*p));
    });
    http.Get(R"(/api/v1/tools/([^/]+)/actions)", [this](const httplib::Request& req, httplib::Response& res) {
        const Package* p = catalogue_.find_latest(req.matches[1].str());
        if (!p) return send_error(res, 404, "NOT_FOUND", "unknown tool");
        send_json(res, 200, catalogue_.actions_value(*p));
    });
    // GET and HEAD (the server answers HEAD from the GET route, headers only).
    http.Get(
        R"(/api/v1/downloads/([^/]+)/([^/]+))", [this](const httplib::Request& req, httplib::Response& res) {
            // Looks up the exact version, so older versions can be downloaded although the detail
            // routes show only the newest.
            const Package* p = catalogue_.find(req.matches[1].str(), req.matches[2].str());
            if (!p) return send_error(res, 404, "NOT_FOUND", "unknown version");
            const auto& d = p->detail.descriptor;
            // Read again on each download, so a revocation made while the server runs applies from
            // the next request. A package is blocked if its signing key is revoked or if its id,
            // version and hash together are.
            const auto list = revocations_.current(now_ms());
            const bool revoked =
                std::find(list.revoked_keys.begin(), list.revoked_keys.end(), d.signing_key_id) !=
                    list.revoked_keys.end() ||
                std::find(list.revoked_artifacts.begin(), list.revoked_artifacts.end(),
                          verify::Artifact{d.tool_id, d.version, d.sha256}) != list.revoked_artifacts.end();
            if (revoked) return send_error(res, 410, "NOT_FOUND", "revoked version");
            res.set_header("x-nembra-sha256", d.sha256);
            res.set_content(std::string(p->bytes.begin(), p->bytes.end()), "application/octet-stream");
        });
    http.Get("/api/v1/trust/revocations", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(verify::write_revocation_document_compact(revocations_.current(now_ms())),
                        "application/json");
    });
    http.Get("/api/v1/runtime/channels", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(verify::write_envelope_compact(runtime_.current(now_ms())), "application/json");
    });

    // Account, workflows and assistant; the web site's sign-in page.
    auto account_route = [this](const httplib::Request& req, httplib::Response& res) {
        auto reply = account_.handle(account_request_of(req), now_ms());
        if (!reply) return send_error(res, 404, "NOT_FOUND", "no such resource");
        send_reply(res, *reply);
    };
    // The optional group matches /api/v1/me and /api/v1/me/x but not /api/v1/menu. The second path
    // offers the sign-in page on the HTTPS port as well, besides the plain HTTP one of bind_web().
    for (const char* pattern : {R"(/api/v1/(auth|me|ai)(/.*)?)", "/account/connect-desktop"}) {
        http.Get(pattern, account_route);
        http.Post(pattern, account_route);
        http.Put(pattern, account_route);
        http.Patch(pattern, account_route);
        http.Delete(pattern, account_route);
    }

    // Admin routes of the test switches.
    http.Get("/__admin/info", [this](const httplib::Request&, httplib::Response& res) {
        // The port is read when the request arrives, so this shows the number bind() stored after
        // the route was registered.
        send_json(res, 200,
                  Json{{"port", port_},
                       {"ca", files_.ca.string()},
                       {"trust", files_.trust.string()},
                       {"revocation_root", files_.revocation_root.string()},
                       {"packages", catalogue_.package_count()},
                       {"tools", catalogue_.latest().size()}});
    });
    http.Get("/__admin/hits", [this](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, switches_.hits_json());
    });
    http.Get("/__admin/requests", [this](const httplib::Request& req, httplib::Response& res) {
        Json all = switches_.requests_json();
        if (req.has_param("path")) {
            // Keeps only entries whose path equals the parameter exactly; they are moved out of
            // the full list, which is then replaced.
            Json some = Json::array();
            for (auto& r : all)
                if (r["path"] == req.get_param_value("path")) some.push_back(std::move(r));
            all = std::move(some);
        }
        send_json(res, 200, all);
    });
    http.Get("/__admin/rules", [this](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, switches_.rules_json());
    });
    http.Post("/__admin/rules", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = parse_body(req);
        if (!body) return send_error(res, 400, "BAD_REQUEST", "JSON expected");
        // A single rule may be sent without an array around it.
        Json list = body->is_array() ? *body : Json::array({*body});
        // Rules are collected first and added only once all of them have parsed, so one bad item
        // leaves the active set unchanged.
        std::vector<Rule> rules;
        for (const Json& item : list) {
            std::string error;
            auto rule = rule_from_json(item, error);
            if (!rule) return send_error(res, 400, "BAD_REQUEST", error);
            rules.push_back(std::move(*rule));
        }
        for (auto& r : rules)
            switches_.add_rule(std::move(r));
        send_json(res, 200, switches_.rules_json());
    });
    http.Delete("/__admin/rules", [this](const httplib::Request&, httplib::Response& res) {
        switches_.clear_rules();
        send_json(res, 200, Json::array());
    });
    // Clears the rules and the log only; revocations, account state and the announced desktop
    // version stay as they are.
    http.Post("/__admin/reset", [this](const httplib::Request&, httplib::Response& res) {
        switches_.clear_rules();
        switches_.clear_log();
        send_json(res, 200, Json::object());
    });
    http.Post("/__admin/revoke", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = parse_body(req);
        if (!body || !body->is_object()) return send_error(res, 400, "BAD_REQUEST", "JSON object expected");
        // A key wins when the body names both a key and a version. For a version the package is
        // looked up, because the revocation also needs its hash.
        if (body->contains("key") && (*body)["key"].is_string()) {
            revocations_.revoke_key((*body)["key"].get<std::string>());
        } else if (body->contains("tool_id") && (*body)["tool_id"].is_string() && body->contains("version") &&
                   (*body)["version"].is_string()) {
            const Package* p =
                catalogue_.find((*body)["tool_id"].get<std::string>(), (*body)["version"].get<std::string>());
            if (!p) return send_error(res, 404, "NOT_FOUND", "unknown version");
            const auto& d = p->detail.descriptor;
            revocations_.revoke_artifact(verify::Artifact{d.tool_id, d.version, d.sha256});
        } else {
            return send_error(res, 400, "BAD_REQUEST", "key, or tool_id and version");
        }
        res.set_content(verify::write_revocation_document_compact(revocations_.current(now_ms())),
                        "application/json");
    });
    http.Post("/__admin/runtime", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = parse_body(req);
        if (!body || !body->is_object() || !body->contains("desktop_version"))
            return send_error(res, 400, "BAD_REQUEST", "desktop_version (text or null) expected");
        // A null withdraws the announced version, which is why the member must be present: leaving
        // it out is an error, not a withdrawal.
        const Json& v = (*body)["desktop_version"];
        if (v.is_string() && !verify::is_plain_version(v.get<std::string>()))
            return send_error(res, 400, "BAD_REQUEST", "desktop_version must be a plain version");
        runtime_.set_desktop_version(v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt);
        res.set_content(verify::write_envelope_compact(runtime_.current(now_ms())), "application/json");
    });
    http.Get("/__admin/account", [this](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200, account_.state_json());
    });
    http.Post("/__admin/account", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = parse_body(req);
        if (!body) return send_error(res, 400, "BAD_REQUEST", "JSON expected");
        send_reply(res, account_.admin(*body));
    });
    http.Post("/__admin/ai", [this](const httplib::Request& req, httplib::Response& res) {
        auto body = parse_body(req);
        if (!body) return send_error(res, 400, "BAD_REQUEST", "JSON expected");
        Json list = body->is_array() ? *body : Json::array({*body});
        // Replies are scripted as the entries are read, so those before a rejected entry remain in
        // place.
        for (const Json& item : list) {
            if (!item.is_object() || !item.contains("reply"))
                return send_error(res, 400, "BAD_REQUEST", "each entry needs reply (any JSON)");
            std::map<std::string, std::string> headers;
            if (item.contains("headers") && item["headers"].is_object())
                for (const auto& [name, value] : item["headers"].items())
                    if (value.is_string()) headers[name] = value.get<std::string>();
            // A status that is absent or not an integer becomes 200. The contains() test has to
            // come first, as operator[] on a const value requires the key to exist.
            const int status = item.contains("status") && item["status"].is_number_integer()
                                   ? item["status"].get<int>()
                                   : 200;
            account_.script_ai_reply(item["reply"], status, std::move(headers));
        }
        send_json(res, 200, account_.state_json());
    });
}

// Defined here, where Impl is a complete type, because the unique_ptr needs that to delete it.
Server::~Server() = default;

std::expected<int, std::string> Server::bind(int port) {
    auto& http = impl_->http;
    if (!http.is_valid())
        return std::unexpected("cannot load the certificate or key (" + files_.cert.string() + ")");
    // Port 0 lets the system choose, and the chosen number is returned. For a fixed port the
    // library returns only success or failure, which is mapped to the port or -1 so that one check
    // covers both.
    if (port == 0) {
        port_ = http.bind_to_any_port("127.0.0.1");
    } else {
        port_ = http.bind_to_port("127.0.0.1", port) ? port : -1;
    }
    if (port_ <= 0) return std::unexpected("cannot bind 127.0.0.1:" + std::to_string(port));
    return port_;
}

// Registers the sign-in page on the plain HTTP server and binds it. Both servers use the same
// account object, so an approval given here is seen by the HTTPS routes. Call it before run(),
// which starts this server only if web_bound is set.
std::expected<int, std::string> Server::bind_web(int port, bool keep_web_origin) {
    auto& web = impl_->web;
    web.Get("/account/connect-desktop", [this](const httplib::Request& req, httplib::Response& res) {
        send_reply(res, account_.web_connect_page(req.get_param_value("request_id")));
    });
    web.Post("/account/connect-desktop", [this](const httplib::Request& req, httplib::Response& res) {
        send_reply(res, account_.web_approve(req.get_param_value("request_id")));
    });
    const int bound =
        port == 0 ? web.bind_to_any_port("127.0.0.1") : (web.bind_to_port("127.0.0.1", port) ? port : -1);
    if (bound <= 0) return std::unexpected("cannot bind the web page on 127.0.0.1:" + std::to_string(port));
    impl_->web_bound = true;
    // The real port is known only now; an origin given explicitly by the caller is kept.
    if (!keep_web_origin) account_.set_web_origin("http://127.0.0.1:" + std::to_string(bound));
    return bound;
}

void Server::run() {
    std::thread web;
    // Each listener blocks its thread, so the page gets one of its own and HTTPS uses the
    // caller's.
    if (impl_->web_bound) web = std::thread([this] { impl_->web.listen_after_bind(); });
    impl_->http.listen_after_bind();
    // Once HTTPS has ended, the page must end too: join() would otherwise wait for ever, and
    // destroying a thread that is still joinable terminates the program.
    if (web.joinable()) {
        impl_->web.stop();
        web.join();
    }
}

// Makes the listeners return, which lets run() finish; it is called from outside the thread that
// is blocked in run().
void Server::stop() {
    impl_->http.stop();
    impl_->web.stop();
}

} // namespace nembra::devserver
