#include "platform/browser.hpp"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <system_error>
#include <thread>

extern char** environ;

namespace nembra::platform {

UrlOpener system_url_opener() {
    return [](std::string_view url) -> std::optional<UrlLaunch> {
        // An address starting with "-" would read as an option of xdg-open.
        if (url.empty() || url.front() == '-') return std::nullopt;
        std::string program = "xdg-open";
        std::string argument(url);
        char* argv[] = {program.data(), argument.data(), nullptr};
        posix_spawn_file_actions_t actions;
        if (posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
        // The child must not read the caller's standard input.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid = 0;
        const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) return std::nullopt;
        auto failed = std::make_shared<std::atomic<bool>>(false);
        // Detached: the process may outlive every window, and the thread holds nothing but the flag. Without
        // a thread the opener still runs; only its exit goes unseen.
        try {
            std::thread([pid, failed] {
                pthread_setname_np(pthread_self(), "nembra-opener");
                int status = 0;
                while (waitpid(pid, &status, 0) < 0) {
                    if (errno != EINTR) {
                        failed->store(true);
                        return;
                    }
                }
                failed->store(!(WIFEXITED(status) && WEXITSTATUS(status) == 0));
            }).detach();
        } catch (const std::system_error&) {
        }
        return UrlLaunch(failed);
    };
}

} // namespace nembra::platform
