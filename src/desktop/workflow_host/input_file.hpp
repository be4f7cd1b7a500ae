// The input file's read with a hook before every chunk, so that tests can change the file between two
// reads.
#pragma once

#include <functional>

#include "desktop/workflow_host/host.hpp"

namespace nembra::desktop::workflow_host {

std::expected<Json, std::string>
attach_input_file(const Json& document, std::string_view step_id, const std::filesystem::path& path,
                  bool read_approved, const RunCancel& cancel,
                  const std::function<void(std::uint64_t offset)>& before_read);

} // namespace nembra::desktop::workflow_host
