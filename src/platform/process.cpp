/*
 * Starts a program through posix_spawn and leaves its exit to a detached thread, so the caller
 * learns at once only whether the start worked. The exit result comes back through the atomic
 * flag, which the thread co-owns and may therefore set long after the call has returned.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>
#include <thread>

extern char** environ;

namespace nembra::platform {

bool start_detached(const std::vector<std::string>& argv, const DetachedStart& how,
                    std::shared_ptr<std::atomic<bool>> failed) {
    if (argv.empty()) return false;
    std::vector<std::string> copies = argv;
    std::vector<char*> pointers;
    // Taken by reference: the pointers must aim into `copies`, which has to stay unchanged until
    // the spawn call returns.
    for (auto& a : copies)
        pointers.push_back(a.data());
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return false;
    if (how.null_stdin) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = 0;
    const int rc = how.search_path
                       ? posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ)
                       : posix_spawn(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    try {
        // Only the pointer of thread_name is captured, so its text must outlive this function, as
        // a string literal does.
        std::thread([pid, failed, name = how.thread_name] {
            if (name) pthread_setname_np(pthread_self(), name);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0) {
                if (errno != EINTR) {
                    if (failed) failed->store(true);
                    return;
                }
            }
            // A child killed by a signal has no exit status, hence WIFEXITED first: exit 0 stores
            // false, exit 3 or a signal true.
            if (failed) failed->store(!(WIFEXITED(status) && WEXITSTATUS(status) == 0));
        }).detach();
    } catch (const std::system_error&) {
    }
    return true;
}

} // namespace nembra::platform
