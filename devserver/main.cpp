// nembra-devserver: the loopback catalogue and account server of developer builds and tests.
// See the "devserver" section of the README for its flags, routes and test switches.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "devserver/dev_keys.hpp"
#include "devserver/server.hpp"
#include "platform/files.hpp"
#include "verify/records.hpp"
#include "verify/runtime_channels.hpp"

namespace fs = std::filesystem;
using namespace nembra::devserver;

namespace {

const char* const kUsage = R"(usage: nembra-devserver [options]
  --port N                 port on 127.0.0.1 (default 0: any free port; printed on the first stdout line)
  --cert FILE --key FILE   server certificate and key (default: <cache>/devca/server.pem, server.key)
  --ca FILE                the CA clients should trust, as reported (default: ca.pem beside the certificate)
  --state DIR              where packages and trust files are written (default: <cache>/devserver)
  --catalogue FILE         catalogue listing (default: devserver/catalogue.json of the source tree)
  --tools-dir DIR          tool sources (default: tools/ of the source tree)
  --modules-dir DIR        built tool modules (default: the build's tools/ folder)
  --web-origin URL         origin of the sign-in page named in authorization_url (default: the build's
                           staging web origin, NEMBRA_WEB_ORIGIN_STAGING)
  --web-port N             serve the sign-in page itself, plain HTTP on 127.0.0.1:N (0: any free port),
                           and name it in authorization_url unless --web-origin is given; its origin is
                           printed as "web ORIGIN" and written as NEMBRA_DEV_WEB_ORIGIN
  --token-prefix XYZ       three-character prefix of access tokens (default: the build's
                           NEMBRA_DEVICE_TOKEN_PREFIX)
  --desktop-version V      announce a desktop build V on the runtime channels
  --ai-quota N             assistant credits per three hours (default 20)
  --rule JSON              a test switch (repeatable; see the README)
  --revoke-key ID          publish the key id as revoked (repeatable)
  --revoke-artifact ID@V   publish the version as revoked (repeatable)
  --stop-on-stdin-eof      stop when standard input closes (tests: the server ends with its parent)
  --write-anchors DIR      write the development trust anchors for a developer build (staging-trust.json),
                           print them as CMake cache settings, and exit
<cache> is $NEMBRA_CACHE, else $XDG_CACHE_HOME/nembra, else ~/.cache/nembra.
)";

// A variable that is set but empty counts as unset. With none of the three usable, the cache falls
// back to a folder in the system's temporary directory.
fs::path cache_dir() {
    if (const char* c = std::getenv("NEMBRA_CACHE"); c && *c) return c;
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && *x) return fs::path(x) / "nembra";
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".cache" / "nembra";
    return fs::temp_directory_path() / "nembra";
}

// Replaced in one step, so an app reading the trust files never sees half of one.
bool write_file(const fs::path& path, const std::string& text) {
    return nembra::platform::write_file_atomic(path, text).has_value();
}

// A signal handler receives no context, so on_signal finds the server here. Null before the server
// is ready and again after run() returns; the handler then does nothing.
Server* g_server = nullptr;

void on_signal(int) {
    if (g_server) g_server->stop();
}

int fail(const std::string& message) {
    std::cerr << "nembra-devserver: " << message << '\n';
    return 1;
}

// The staging anchors of a developer build: the built-in staging trust, revocation root and runtime root
// become the development keys, so the app accepts this server's packages and documents as staging ones.
int write_anchors(const fs::path& dir) {
    const fs::path trust = dir / "staging-trust.json";
    // The anchors file is a JSON array with one trust in it, while the trust.json that main writes
    // holds the same text without the brackets.
    if (!write_file(trust, "[" + nembra::verify::write_host_trust_pretty(development_host_trust()) + "]\n"))
        return fail("cannot write " + trust.string());
    const auto& k = dev_keys();
    std::cout << "-DNEMBRA_TRUST_STAGING_FILE=" << trust.string() << '\n'
              << "-DNEMBRA_REVOCATION_ROOT_STAGING_ID=" << k.revocation_root.id() << '\n'
              << "-DNEMBRA_REVOCATION_ROOT_STAGING_KEY=" << k.revocation_root.public_key_base64() << '\n'
              << "-DNEMBRA_RUNTIME_ROOT_STAGING_ID=" << k.runtime_root.id() << '\n'
              << "-DNEMBRA_RUNTIME_ROOT_STAGING_KEY=" << k.runtime_root.public_key_base64() << '\n';
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const fs::path cache = cache_dir();
    int port = 0;
    // The CA, trust and revocation root paths stay empty until the options are read, because they
    // derive from --cert and --state. The same goes for the catalogue's output folder below.
    ServerFiles files{cache / "devca" / "server.pem", cache / "devca" / "server.key", {}, {}, {}};
    fs::path state = cache / "devserver";
    CatalogueSources sources{fs::path(NEMBRA_DEVSERVER_SOURCE_DIR) / "devserver" / "catalogue.json",
                             fs::path(NEMBRA_DEVSERVER_SOURCE_DIR) / "tools",
                             fs::path(NEMBRA_DEVSERVER_MODULES_DIR),
                             {}};
    AccountSettings account;
    account.token_prefix = NEMBRA_DEVSERVER_TOKEN_PREFIX;
    account.web_origin = NEMBRA_DEVSERVER_WEB_ORIGIN;
    std::optional<std::string> desktop_version;
    // Optional rather than a plain number, because 0 is a real request (any free port) and differs
    // from not serving the page at all.
    std::optional<int> web_port;
    bool web_origin_given = false;
    std::vector<Rule> rules;
    std::vector<std::string> revoked_keys, revoked_artifacts;
    bool stop_on_eof = false;

    // Options are handled from left to right, and a repeated single-value option keeps its last
    // value. --help and --write-anchors return from inside the loop, so whatever follows them is
    // not looked at.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Moves i on to the value, so the loop's own ++i then steps past it: for "--port 8443" at
        // i = 1, i becomes 2 here and 3 for the next option. Empty when the option is the last
        // argument.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        std::optional<std::string> v;
        if (arg == "--stop-on-stdin-eof") {
            stop_on_eof = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        // Options without a value have been dealt with above; from here on one is required. An
        // unknown option in last place is therefore reported as lacking a value, not as unknown.
        if (!(v = value())) return fail(arg + " needs a value\n" + kUsage);
        if (arg == "--port") {
            // stoi throws both for text that does not start with a number and for one too large
            // for int. A number such as 70000 gets past it and is refused by the range check.
            try {
                port = std::stoi(*v);
            } catch (...) {
                return fail("--port needs a number");
            }
            if (port < 0 || port > 65535) return fail("--port out of range");
        } else if (arg == "--cert")
            files.cert = *v;
        else if (arg == "--key")
            files.key = *v;
        else if (arg == "--ca")
            files.ca = *v;
        else if (arg == "--state")
            state = *v;
        else if (arg == "--catalogue")
            sources.listing = *v;
        else if (arg == "--tools-dir")
            sources.tools_dir = *v;
        else if (arg == "--modules-dir")
            sources.modules_dir = *v;
        else if (arg == "--web-origin") {
            account.web_origin = *v;
            // Remembered so that bind_web() later leaves this origin in place instead of naming
            // its own port.
            web_origin_given = true;
        } else if (arg == "--web-port") {
            try {
                web_port = std::stoi(*v);
            } catch (...) {
                return fail("--web-port needs a number");
            }
            if (*web_port < 0 || *web_port > 65535) return fail("--web-port out of range");
        } else if (arg == "--token-prefix") {
            if (v->size() != 3) return fail("--token-prefix needs three characters");
            account.token_prefix = *v;
        } else if (arg == "--desktop-version") {
            if (!nembra::verify::is_plain_version(*v))
                return fail("--desktop-version needs a plain version such as 1.0.4");
            desktop_version = *v;
        } else if (arg == "--ai-quota") {
            account.ai_quota_limit = std::strtoull(v->c_str(), nullptr, 10);
        } else if (arg == "--rule") {
            auto json = nembra::common::parse_strict(*v);
            // The message for text that does not parse; when it does parse, rule_from_json
            // supplies the reason for a refusal.
            std::string error = json ? "" : "not JSON";
            std::optional<Rule> rule = json ? rule_from_json(*json, error) : std::nullopt;
            if (!rule) return fail("--rule: " + error);
            rules.push_back(std::move(*rule));
        } else if (arg == "--revoke-key")
            revoked_keys.push_back(*v);
        else if (arg == "--revoke-artifact")
            revoked_artifacts.push_back(*v);
        else if (arg == "--write-anchors")
            return write_anchors(*v);
        else
            return fail("unknown option " + arg + "\n" + kUsage);
    }
    // Done after the loop so that it follows the final --cert: /tmp/a/server.pem gives
    // /tmp/a/ca.pem.
    if (files.ca.empty()) files.ca = files.cert.parent_path() / "ca.pem";

    // Trust files the app reads: NEMBRA_DESKTOP_TRUST names trust.json, and revocation-root.json beside it.
    const auto trust = development_host_trust();
    files.trust = state / "trust" / "trust.json";
    files.revocation_root = state / "trust" / "revocation-root.json";
    if (!write_file(files.trust, nembra::verify::write_host_trust_pretty(trust) + "\n") ||
        !write_file(files.revocation_root, revocation_root_file_text()))
        return fail("cannot write the trust files under " + (state / "trust").string());

    // Set only now, since --state may have changed the folder. The build then checks the packages
    // against the same trust that was just written for the app.
    sources.output_dir = state / "packages";
    auto catalogue = Catalogue::build(sources, trust, now_ms());
    if (!catalogue) return fail(catalogue.error());

    // The catalogue is moved into the server, so from here on it is reached through
    // server.catalogue().
    Server server(files, std::move(*catalogue), account, desktop_version);
    // Rules and revocations go in before the port is bound, so they already hold for the first
    // request.
    for (auto& r : rules)
        server.switches().add_rule(std::move(r));
    for (auto& k : revoked_keys)
        server.revocations().revoke_key(k);
    for (const auto& a : revoked_artifacts) {
        const auto at = a.find('@');
        const Package* p =
            at == std::string::npos ? nullptr : server.catalogue().find(a.substr(0, at), a.substr(at + 1));
        if (!p) return fail("--revoke-artifact: unknown version " + a);
        const auto& d = p->detail.descriptor;
        server.revocations().revoke_artifact({d.tool_id, d.version, d.sha256});
    }
    // Must come before the port is printed or written anywhere: with port 0 the number is known
    // only once the socket is bound.
    auto bound = server.bind(port);
    if (!bound) return fail(bound.error());
    std::string web_origin;
    if (web_port) {
        auto web = server.bind_web(*web_port, web_origin_given);
        if (!web) return fail(web.error());
        // This is the origin of the page served here, even when --web-origin makes
        // authorization_url name another one.
        web_origin = "http://127.0.0.1:" + std::to_string(*web);
    }

    std::string env = "NEMBRA_DEV_API_PORT=" + std::to_string(*bound) +
                      "\nNEMBRA_DEV_CA_FILE=" + files.ca.string() +
                      "\nNEMBRA_DESKTOP_TRUST=" + files.trust.string() + "\n";
    if (!web_origin.empty()) env += "NEMBRA_DEV_WEB_ORIGIN=" + web_origin + "\n";
    write_file(state / "devserver.env", env);
    // Otherwise a write to a socket or pipe whose other end has closed could end the whole process
    // instead of just failing.
    std::signal(SIGPIPE, SIG_IGN);
    // First line: the port alone, so that scripts and tests can read it without parsing.
    std::cout << *bound << '\n'
              << "url https://127.0.0.1:" << *bound << "\n"
              << (web_origin.empty() ? "" : "web " + web_origin + "\n") << "ca " << files.ca.string() << "\n"
              << "trust " << files.trust.string() << "\n"
              << "packages " << sources.output_dir.string() << " (" << server.catalogue().package_count()
              << ")\n"
              << "env " << (state / "devserver.env").string() << std::endl;

    // Set before the handlers are installed, so a signal that reaches on_signal finds a server to
    // stop.
    g_server = &server;
    std::signal(SIGTERM, on_signal);
    std::signal(SIGINT, on_signal);
    if (stop_on_eof) {
        // Detached because a join would keep main waiting for standard input to close, even after
        // a signal has already stopped the server.
        std::thread([&server] {
            char buf[256];
            // The input itself is thrown away; fread returns 0 at end of file or on a read error,
            // and either one stops the server.
            while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
            }
            server.stop();
        }).detach();
    }
    // Blocks until stop() is called, by a signal or by the thread watching standard input.
    server.run();
    // Cleared while the server still exists, so a late signal does not reach it during its
    // destruction.
    g_server = nullptr;
    return 0;
}
