// Starting a program that runs on its own.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace nembra::platform {

struct DetachedStart {
    bool search_path = false; // look the program up in PATH, as a shell would
    bool null_stdin = false;  // the child must not read the caller's standard input
    const char* thread_name = nullptr;
};

// Starts argv[0] with `argv` (no shell) and returns at once; false when it could not be started. A
// detached thread waits for its exit so it never lingers as a zombie (without a thread it still runs; only
// its exit goes unseen). `failed`, when given, becomes true on any exit but status 0.
bool start_detached(const std::vector<std::string>& argv, const DetachedStart& how,
                    std::shared_ptr<std::atomic<bool>> failed = nullptr);

} // namespace nembra::platform
