/*
 * Runs a real server as a child process for tests and talks to it over HTTPS. The constructor
 * works in a fixed order: temporary folder, certificate script, pipes, spawn, then the child's
 * first output lines, which supply the port. Failed steps leave a reason in `error`, so callers
 * check `port` before using the object. Requests each build a new client that trusts the CA in
 * that folder. The destructor ends the child before it deletes the folder the child was using.
 */
#include "server_process.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nembra::devserver::testing {
namespace fs = std::filesystem;

namespace {

// Spawns without waiting and returns the pid, or -1 when the spawn fails; the caller has to reap
// the child. argv[0] must be a path, since posix_spawn does not search PATH.
int run(const std::vector<std::string>& argv, int stdout_fd = -1, int stdin_fd = -1) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy that dup2 makes in the child has no close-on-exec flag, so it survives the exec
    // while the O_CLOEXEC original disappears.
    if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

} // namespace

ServerProcess::ServerProcess(std::vector<std::string> flags) {
    // A reset connection must fail the client's write, not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/nembra-devserver-test-XXXXXX";
    if (!mkdtemp(pattern)) {
        error = "mkdtemp failed";
        return;
    }
    dir = pattern;
    const int ca_pid =
        run({"/bin/bash", NEMBRA_DEVCA_SCRIPT, (dir / "devca").string(), "staging-api.nembra.app"});
    int status = 0;
    // The script has to finish first because the server is handed its certificate files. A failed
    // spawn, a death by signal and a non-zero exit all count as failure.
    if (ca_pid < 0 || waitpid(ca_pid, &status, 0) != ca_pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
        error = "make-devca.sh failed";
        return;
    }
    // The server reads its standard input until this process's end of the pipe closes, so it never
    // outlives a test process that crashed or was killed.
    int life_fds[2];
    // Without O_CLOEXEC the server would inherit the write end of its own input and never see it
    // close.
    if (pipe2(life_fds, O_CLOEXEC) != 0) {
        error = "pipe failed";
        return;
    }
    life_fd_ = life_fds[1];
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error = "pipe failed";
        return;
    }
    std::vector<std::string> argv{NEMBRA_DEVSERVER_BINARY,
                                  "--port",
                                  "0",
                                  "--cert",
                                  (dir / "devca" / "server.pem").string(),
                                  "--key",
                                  (dir / "devca" / "server.key").string(),
                                  "--state",
                                  state().string(),
                                  "--stop-on-stdin-eof"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    pid_ = run(argv, pipe_fds[1], life_fds[0]);
    // With this copy left open, fgets would wait forever on a server that exited without printing.
    close(pipe_fds[1]);
    close(life_fds[0]);
    FILE* out = fdopen(pipe_fds[0], "r");
    char line[64] = {0};
    // The first line is the port; the server writes it once it listens (or exits on failure).
    if (pid_ < 0 || !out || !std::fgets(line, sizeof line, out)) {
        error = "the server did not start";
    } else {
        port = std::atoi(line);
        if (port <= 0) error = std::string("unexpected first line: ") + line;
        // The other lines come at once, up to the "env" line.
        char more[4096];
        while (port > 0 && std::fgets(more, sizeof more, out)) {
            std::string_view l(more);
            if (l.ends_with('\n')) l.remove_suffix(1);
            if (l.starts_with("web ")) web_origin = l.substr(4);
            if (l.starts_with("env ")) break;
        }
    }
    if (out) std::fclose(out);
}

ServerProcess::~ServerProcess() {
    if (life_fd_ >= 0) close(life_fd_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        // A server that does not stop must not hold the test binary after its tests: it is killed after
        // 60 s, and said so.
        int status = 0;
        pid_t ended = 0;
        for (int i = 0; i < 600 && ended == 0; ++i) {
            // WNOHANG gives 0 while the server still runs; 600 tries with 0.1 s pauses make the 60
            // s.
            ended = waitpid(pid_, &status, WNOHANG);
            if (ended == 0) usleep(100'000);
        }
        if (ended == 0) {
            std::fprintf(stderr, "nembra-devserver did not stop on SIGTERM within 60 s: killed\n");
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!dir.empty()) fs::remove_all(dir, ec);
}

std::unique_ptr<httplib::SSLClient> ServerProcess::client() const {
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
    c->set_ca_cert_path(ca().c_str());
    c->enable_server_certificate_verification(true);
    c->set_connection_timeout(5);
    c->set_read_timeout(20);
    c->set_keep_alive(false);
    return c;
}

// Unlisted method names are sent as GET, and `body` is used for POST, PUT and PATCH alone. An HTTP
// error status is still an Answer.
std::optional<Answer> ServerProcess::request(const std::string& method, const std::string& target,
                                             const std::string& body, httplib::Headers headers) const {
    auto c = client();
    auto send = [&]() -> httplib::Result {
        if (method == "HEAD") return c->Head(target.c_str(), headers);
        if (method == "POST") return c->Post(target.c_str(), headers, body, "application/json");
        if (method == "PUT") return c->Put(target.c_str(), headers, body, "application/json");
        if (method == "PATCH") return c->Patch(target.c_str(), headers, body, "application/json");
        if (method == "DELETE") return c->Delete(target.c_str(), headers);
        return c->Get(target.c_str(), headers);
    };
    auto r = send();
    if (!r) return std::nullopt;
    return Answer{r->status, r->body, r->headers};
}

std::optional<Answer> ServerProcess::admin(const std::string& target, const common::Json& body) const {
    return request("POST", target, common::write_compact(body).value_or("{}"));
}

} // namespace nembra::devserver::testing
