// Files the user picked through a page's file input. The host shows its own chooser and keeps the full
// paths here; the page is handed the files and learns only their names. An event of a file input then
// carries the paths of the latest choice whose first name matches what the page reports.
#pragma once

#include <filesystem>
#include <mutex>
#include <string_view>
#include <vector>

namespace nembra::view {

class ChosenFiles {
public:
    // The user's latest choice (empty: dismissed). Any thread.
    void record(std::vector<std::filesystem::path> files);
    // The paths of the latest choice when `page_value` (the input's value as the page reports it, a
    // name behind a fake folder) names its first file; nothing otherwise (also for an emptied input).
    std::vector<std::filesystem::path> matching(std::string_view page_value) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> latest_;
};

} // namespace nembra::view
