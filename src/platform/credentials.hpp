// The user's secret store: one secret per target name, with a user name beside it. On Linux this is the
// Secret Service (libsecret: GNOME Keyring, KWallet); tests use MemoryCredentialStore.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace nembra::platform {

enum class CredentialFailure : std::uint8_t {
    // The store could not be reached or refused the operation.
    Unavailable = 0,
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // The secret stored under the target, or nothing when there is none.
    virtual std::expected<std::optional<std::string>, CredentialFailure> read(std::string_view target) = 0;
    // Stores (or replaces) the secret of the target.
    virtual std::expected<void, CredentialFailure> write(std::string_view target, std::string_view user_name,
                                                         std::string_view secret) = 0;
    // Removes the target's secret; a target without one is a success.
    virtual std::expected<void, CredentialFailure> remove(std::string_view target) = 0;
};

// The Secret Service of the session bus, through libsecret. Secrets go to the default collection.
CredentialStore& system_credential_store();

// In memory, for tests: failures can be switched on per operation.
class MemoryCredentialStore final : public CredentialStore {
public:
    struct Entry {
        std::string user_name;
        std::string secret;
    };
    std::expected<std::optional<std::string>, CredentialFailure> read(std::string_view target) override;
    std::expected<void, CredentialFailure> write(std::string_view target, std::string_view user_name,
                                                 std::string_view secret) override;
    std::expected<void, CredentialFailure> remove(std::string_view target) override;

    std::optional<Entry> entry(std::string_view target) const;
    std::size_t size() const;
    // Stores a raw secret (for example an invalid one) as if another writer had put it there.
    void put(std::string_view target, std::string_view user_name, std::string_view secret);

    bool fail_read = false;
    bool fail_write = false;
    bool fail_remove = false;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Entry, std::less<>> entries_;
};

} // namespace nembra::platform
