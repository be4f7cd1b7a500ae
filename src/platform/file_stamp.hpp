// What tells one version of a file from another without reading it, and the clock its times come from.
#pragma once

#include <cstdint>
#include <ctime>

#include <sys/stat.h>

namespace nembra::platform {

struct FileStamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileStamp&) const = default;
};

inline std::int64_t nanoseconds_of(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

inline FileStamp file_stamp(const struct stat& st) {
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size), nanoseconds_of(st.st_mtim),
                     nanoseconds_of(st.st_ctim)};
}

// The coarse wall clock that file times are taken from. A change made after a reading of it gets a ctime
// no earlier than that reading; a change within the tick of an earlier stamp may keep that stamp, so a
// stamp is only proof of an unchanged file when its ctime is before the reading taken with the file's
// contents.
inline std::int64_t coarse_wall_clock_ns() {
    struct timespec t {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &t);
    return nanoseconds_of(t);
}

} // namespace nembra::platform
