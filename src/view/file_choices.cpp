#include "view/file_choices.hpp"

#include <utility>

namespace nembra::view {

void ChosenFiles::record(std::vector<std::filesystem::path> files) {
    std::lock_guard lock(mutex_);
    latest_ = std::move(files);
}

std::vector<std::filesystem::path> ChosenFiles::matching(std::string_view page_value) const {
    // Browsers report "C:\fakepath\<name>"; keep what follows the last separator of either kind.
    auto cut = page_value.find_last_of("\\/");
    std::string_view name = cut == std::string_view::npos ? page_value : page_value.substr(cut + 1);
    if (name.empty()) return {};
    std::lock_guard lock(mutex_);
    if (latest_.empty() || latest_.front().filename().string() != name) return {};
    return latest_;
}

} // namespace nembra::view
