// Files in and out of the assistant, both staying on this machine: files picked to go with the next
// message (at most two of at most 700,000 bytes; only their kinds are sent) and the files a step result
// carries in base64, saved where the user chooses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "desktop/assistant_view/conversation.hpp"

namespace nembra::desktop::assistant_view {

inline constexpr std::uint64_t kAttachmentLimit = 700'000;
inline constexpr std::size_t kMaxAttachments = 2;
inline constexpr std::uint64_t kUnknownSize = std::numeric_limits<std::uint64_t>::max();
inline constexpr std::size_t kMaxExtensionChars = 16;

// The native dialogs, wired to GTK by the program and faked by tests. Both block until the user has
// answered; nothing means cancelled or not shown.
struct FileDialogs {
    // Open dialog with multiple selection; the chosen paths in the dialog's order.
    std::function<std::optional<std::vector<std::filesystem::path>>()> pick_files;
    // Save dialog proposing `name`.
    std::function<std::optional<std::filesystem::path>(std::string_view name)> save_file;
};

struct PickedFile {
    std::string name;
    std::uint64_t size = kUnknownSize;
    std::string content;
};

// Never fails. Anything but a regular file (a FIFO or a device reports size 0) counts as a file whose
// size cannot be read; a file over the limit is not read, and no read goes past 700,001 bytes.
PickedFile read_picked_file(const std::filesystem::path& path);

// The chosen files, read; empty when the dialog was cancelled or could not be shown.
std::vector<PickedFile> pick_attachment_files(const FileDialogs& dialogs);

// Appends each picked file within the limit, in order.
void drop_oversized_attachments(std::vector<PickedFile> picked, std::vector<Attachment>& attachments);

// What one pick does to the list: files within the limit appended, then the list cut to two entries.
// True when at least one picked file was over the limit (the view then shows its notice).
bool add_picked_files(std::vector<PickedFile> picked, std::vector<Attachment>& attachments);

// "{base}.{extension}": the result's "format" string ("jpeg" as "jpg"), else "pdf" for the member
// pdf_base64, else "bin". The format is the tool's text: path separators, NUL and control characters in
// it become "_", and it is cut to 16 characters.
std::string result_file_name(std::string_view base, const Json& result, std::string_view member);

enum class SaveOutcome : std::uint8_t { Cancelled = 0, Saved = 1, Failed = 2 };

// The save dialog proposing `name`, then the strict base64 text decoded and written to the chosen path
// through a temporary file beside it, renamed over it once complete: a failed write keeps the old file.
SaveOutcome save_result_file_blocking(std::string name, std::string base64, const FileDialogs& dialogs);

// The write alone (the part after the dialog); false on a failure, the target then unchanged.
bool replace_file_contents(const std::filesystem::path& target, std::string_view bytes);

} // namespace nembra::desktop::assistant_view
