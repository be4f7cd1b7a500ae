/*
 * Carries file content from disk into the attachment list and from step results back to disk. On
 * the way in, each chosen path becomes a PickedFile, and its size alone decides whether it is
 * kept: an unknown size counts as over the limit, while a known small size with unreadable content
 * passes as an empty attachment. On the way out, the user picks the path first, then the base64 is
 * decoded and written to a temporary file that replaces the target only after every step has
 * succeeded.
 */
#include "desktop/assistant_view/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "common/utf8.hpp"
#include "desktop/assistant_view/texts.hpp"
#include "platform/files.hpp"
#include "verify/primitives.hpp"

namespace nembra::desktop::assistant_view {
namespace {

// Valid UTF-8 kept, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte announces the sequence length; 0 marks a byte that cannot start one, such
        // as a stray continuation byte.
        std::size_t len = c < 0x80             ? 1
                          : (c & 0xE0) == 0xC0 ? 2
                          : (c & 0xF0) == 0xE0 ? 3
                          : (c & 0xF8) == 0xF0 ? 4
                                               : 0;
        if (len && i + len <= bytes.size() && common::is_valid_utf8(bytes.substr(i, len))) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            common::append_utf8(out, U'\uFFFD');
            // Only one byte is skipped, so the bytes after a bad lead are tried again: E2 82 41
            // gives two U+FFFD, then "A".
            ++i;
        }
    }
    return out;
}

// The mode a newly created file gets: 0666 less the process's umask (read without changing it).
mode_t new_file_mode() {
    // Used when the status file cannot be read or has no Umask line.
    mode_t mask = 022;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Umask:")) {
            mask = static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
            break;
        }
    // The umask is octal: 027 gives 0666 & ~027 = 0640.
    return 0666 & ~mask;
}

} // namespace

PickedFile read_picked_file(const std::filesystem::path& path) {
    PickedFile picked;
    const std::string last = path.filename().string();
    picked.name = last.empty() ? std::string(text::default_file_name) : lossy_utf8(last);
    // The size comes from the file system, which answers even when the content cannot be read: a small
    // file that cannot be opened is attached with empty content, not taken for a large one.
    struct stat st {};
    // Returning here leaves size at kUnknownSize, which is above the limit, so the file is dropped
    // and reported as too large.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return picked;
    // Non-blocking open: a FIFO swapped in meanwhile must not hang the job; it is refused below anyway.
    platform::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!file) {
        picked.size = static_cast<std::uint64_t>(st.st_size);
        return picked;
    }
    // Checked again on the open descriptor, because the path may name another file since the first
    // stat; the size is taken from the file that is actually read.
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return picked;
    picked.size = static_cast<std::uint64_t>(st.st_size);
    if (picked.size > kAttachmentLimit) return picked;
    // The file may have grown since: one byte past the limit is enough to tell.
    std::string content(kAttachmentLimit + 1, '\0');
    std::size_t got = 0;
    while (got < content.size()) {
        const ssize_t n = ::read(file.get(), content.data() + got, content.size() - got);
        // A signal interrupted the read before any byte arrived; this is not a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            picked.content.clear(); // unreadable: attached with empty content
            return picked;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    content.resize(got);
    if (got > kAttachmentLimit) {
        // The fstat size was within the limit, so without this the grown file would be accepted
        // with empty content.
        picked.size = got;
        return picked;
    }
    picked.content = std::move(content);
    return picked;
}

std::vector<PickedFile> pick_attachment_files(const FileDialogs& dialogs) {
    std::vector<PickedFile> out;
    if (!dialogs.pick_files) return out;
    auto paths = dialogs.pick_files();
    if (!paths) return out;
    for (const auto& p : *paths)
        out.push_back(read_picked_file(p));
    return out;
}

void drop_oversized_attachments(std::vector<PickedFile> picked, std::vector<Attachment>& attachments) {
    for (auto& p : picked)
        if (p.size <= kAttachmentLimit)
            attachments.push_back(Attachment{std::move(p.name), std::move(p.content)});
}

bool add_picked_files(std::vector<PickedFile> picked, std::vector<Attachment>& attachments) {
    bool too_large = false;
    // Computed before the list is moved away below.
    for (const auto& p : picked)
        too_large = too_large || p.size > kAttachmentLimit;
    drop_oversized_attachments(std::move(picked), attachments);
    // The cut keeps the earliest entries: with one file attached and two more picked, the second
    // pick goes. The return value does not report this, only files over the size limit.
    if (attachments.size() > kMaxAttachments) attachments.resize(kMaxAttachments);
    return too_large;
}

std::string result_file_name(std::string_view base, const Json& result, std::string_view member) {
    std::string extension;
    const Json* format = nullptr;
    if (result.is_object())
        if (auto it = result.find("format"); it != result.end() && it->is_string()) format = &*it;
    if (format) {
        const std::string& f = format->get_ref<const std::string&>();
        std::string clean;
        std::size_t chars = 0;
        // Counts characters, not bytes, so the cut never splits a multi-byte character.
        for (std::size_t i = 0; i < f.size() && chars < kMaxExtensionChars; ++chars) {
            const auto c = static_cast<unsigned char>(f[i]);
            std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
            // A sequence cut short at the end of the text must not reach past it.
            len = std::min(len, f.size() - i);
            const std::string_view one(f.data() + i, len);
            // Covers ASCII controls and U+0080 to U+009F, which UTF-8 writes as C2 followed by 80
            // to 9F.
            const bool control = (len == 1 && (c < 0x20 || c == 0x7F)) || one == "\u0085" ||
                                 (len == 2 && c == 0xC2 && static_cast<unsigned char>(f[i + 1]) < 0xA0);
            clean += (one == "/" || one == "\\" || control) ? std::string_view("_") : one;
            i += len;
        }
        // Compared after cleaning and with case: "jpeg" becomes "jpg", "a/b" has become "a_b", and
        // "JPEG" stays as it is.
        extension = clean == "jpeg" ? "jpg" : clean;
    } else if (member == "pdf_base64") {
        extension = "pdf";
    } else {
        extension = "bin";
    }
    return std::string(base) + "." + extension;
}

bool replace_file_contents(const std::filesystem::path& target, std::string_view bytes) {
    auto temp = platform::TempFile::beside(target);
    if (!temp) return false;
    struct stat old {};
    // A replaced file keeps its permission bits; a new one gets the mode an ordinary create would
    // give.
    const mode_t mode = ::stat(target.c_str(), &old) == 0 ? (old.st_mode & 07777) : new_file_mode();
    // The bytes are flushed to disk before the rename, so a crash cannot leave the target's name
    // on a half-written file.
    bool ok =
        platform::write_all(temp->fd(), bytes) && ::fchmod(temp->fd(), mode) == 0 && ::fsync(temp->fd()) == 0;
    // close() comes first in the expression so that it runs even after a failed write, and its own
    // error counts too.
    ok = temp->close() && ok;
    return ok && temp->keep_as(target.filename().string());
}

SaveOutcome save_result_file_blocking(std::string name, std::string base64, const FileDialogs& dialogs) {
    if (!dialogs.save_file) return SaveOutcome::Cancelled;
    auto path = dialogs.save_file(name);
    if (!path || path->empty()) return SaveOutcome::Cancelled;
    // Decoded before the target is touched: malformed base64 fails here and leaves an existing
    // file as it was.
    auto bytes = verify::decode_base64_strict(base64);
    if (!bytes) return SaveOutcome::Failed;
    const std::string_view view(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return replace_file_contents(*path, view) ? SaveOutcome::Saved : SaveOutcome::Failed;
}

} // namespace nembra::desktop::assistant_view
