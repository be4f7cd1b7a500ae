// What the operation threads need of the machine beyond files: the native dialogs, the clipboard, the
// host-name resolver, the clock and the HTTPS client's settings. Each is a small interface so that tests
// pass fakes and the desktop wires the GTK implementations.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capabilities/names.hpp"

namespace nembra::capabilities {

struct DialogFailed {};

// Native open and save dialogs: no title, filter, start folder or owner window. Called from an
// operation thread; blocks until the user answers. Nothing when the dialog was dismissed.
class FileDialogs {
public:
    virtual ~FileDialogs() = default;
    virtual std::expected<std::optional<std::filesystem::path>, DialogFailed> pick_file() = 0;
    virtual std::expected<std::optional<std::filesystem::path>, DialogFailed>
    save_file(std::string_view proposed_name) = 0;
};

// The system clipboard, text only. Called from an operation thread; false when setting it failed.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    virtual bool set_text(std::string_view text) = 0;
};

// Dialogs and clipboard from plain functions (the desktop wires the GTK services this way).
class FunctionDialogs final : public FileDialogs {
public:
    using Pick = std::function<std::expected<std::optional<std::filesystem::path>, DialogFailed>()>;
    using Save =
        std::function<std::expected<std::optional<std::filesystem::path>, DialogFailed>(std::string_view)>;
    FunctionDialogs(Pick pick, Save save) : pick_(std::move(pick)), save_(std::move(save)) {}
    std::expected<std::optional<std::filesystem::path>, DialogFailed> pick_file() override { return pick_(); }
    std::expected<std::optional<std::filesystem::path>, DialogFailed>
    save_file(std::string_view name) override {
        return save_(name);
    }

private:
    Pick pick_;
    Save save_;
};

class FunctionClipboard final : public Clipboard {
public:
    explicit FunctionClipboard(std::function<bool(std::string_view)> set) : set_(std::move(set)) {}
    bool set_text(std::string_view text) override { return set_(text); }

private:
    std::function<bool(std::string_view)> set_;
};

// The system resolver's lookup of one name (blocking): the addresses in the resolver's order, possibly
// none, or NetworkDenied when the lookup fails.
using HostLookup = std::function<std::expected<std::vector<IpAddress>, NativeError>(const std::string& host)>;
// getaddrinfo with port 443, IPv4 and IPv6.
std::expected<std::vector<IpAddress>, NativeError> system_host_lookup(const std::string& host);

struct NativeServices {
    std::shared_ptr<FileDialogs> dialogs; // absent: dialogs fail (UNAVAILABLE)
    std::shared_ptr<Clipboard> clipboard; // absent: clipboard writes fail (UNAVAILABLE)
    HostLookup lookup = system_host_lookup;
    // Longest wait for a host-name resolution.
    std::uint64_t resolve_wait_ms = 10'000;
    // Wall clock in milliseconds since the Unix epoch.
    std::function<std::uint64_t()> now_ms;
    // Extra certificate authority bundle trusted by network.fetch besides the system's (tests only: a
    // release host leaves it empty).
    std::string extra_ca_file;
};

std::uint64_t wall_clock_ms();

} // namespace nembra::capabilities
