/*
 * Stores secrets under a target name, either in the desktop's secret service through libsecret or
 * in a map held in memory. Both classes answer the same interface and tell "nothing stored" (a
 * success with an empty optional) from "store unavailable" (an error). The libsecret class keeps
 * no state and blocks in each call until the service answers. The in-memory class guards its map
 * with one mutex, and a failure flag makes the matching operation return before it touches the
 * map.
 */
#include "platform/credentials.hpp"

#include <libsecret/secret.h>

namespace nembra::platform {
namespace {

// Names the attributes an item may carry; the entry with a null name ends the list.
// SECRET_SCHEMA_NONE makes the schema name part of the match, so an item of another schema with
// the same target is not found. The schema is static so that the returned pointer stays valid.
const SecretSchema* session_schema() {
    static const SecretSchema schema = {"app.nembra.Desktop.Session",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SecretSchemaAttributeType(0)},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

class SecretServiceStore final : public CredentialStore {
public:
    std::expected<std::optional<std::string>, CredentialFailure> read(std::string_view target) override {
        const std::string t(target);
        g_autoptr(GError) error = nullptr; // freed on every return
        // The attribute names and values form a variadic list that must end with nullptr. The
        // values must be terminated strings, which is why the target is copied first.
        gchar* secret =
            secret_password_lookup_sync(session_schema(), nullptr, &error, "target", t.c_str(), nullptr);
        // A null secret means either a failure or no such item, and only the error tells them
        // apart, so it is looked at first.
        if (error != nullptr) {
            if (secret != nullptr) secret_password_free(secret);
            return std::unexpected(CredentialFailure::Unavailable);
        }
        if (secret == nullptr) return std::optional<std::string>();
        std::optional<std::string> out(std::in_place, secret);
        secret_password_free(secret); // wipes the library's copy
        return out;
    }

    std::expected<void, CredentialFailure> write(std::string_view target, std::string_view user_name,
                                                 std::string_view secret) override {
        const std::string t(target), u(user_name), s(secret);
        g_autoptr(GError) error = nullptr;
        // The user name is saved as an attribute beside the target, while read and remove search
        // by target alone.
        const gboolean ok =
            secret_password_store_sync(session_schema(), SECRET_COLLECTION_DEFAULT, "Nembra", s.c_str(),
                                       nullptr, &error, "target", t.c_str(), "user", u.c_str(), nullptr);
        // The local copy held the session; leave nothing of it behind.
        volatile char* p = const_cast<char*>(s.data());
        for (std::size_t i = 0; i < s.size(); ++i)
            p[i] = 0;
        if (error != nullptr) return std::unexpected(CredentialFailure::Unavailable);
        if (!ok) return std::unexpected(CredentialFailure::Unavailable);
        return {};
    }

    std::expected<void, CredentialFailure> remove(std::string_view target) override {
        const std::string t(target);
        g_autoptr(GError) error = nullptr;
        secret_password_clear_sync(session_schema(), nullptr, &error, "target", t.c_str(), nullptr);
        if (error != nullptr) return std::unexpected(CredentialFailure::Unavailable);
        return {}; // false without an error: nothing was stored
    }
};

} // namespace

CredentialStore& system_credential_store() {
    // Built on the first call, which the language makes thread-safe, and kept until the program
    // ends, so callers may hold the reference.
    static SecretServiceStore store;
    return store;
}

std::expected<std::optional<std::string>, CredentialFailure>
MemoryCredentialStore::read(std::string_view target) {
    std::lock_guard lock(mutex_);
    if (fail_read) return std::unexpected(CredentialFailure::Unavailable);
    // The map's std::less<> comparator lets find take the string_view directly, without building a
    // temporary string.
    auto it = entries_.find(target);
    if (it == entries_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second.secret);
}

std::expected<void, CredentialFailure>
MemoryCredentialStore::write(std::string_view target, std::string_view user_name, std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (fail_write) return std::unexpected(CredentialFailure::Unavailable);
    // Replaces the user name and the secret together when the target already exists, so an entry
    // cannot mix old and new values.
    entries_.insert_or_assign(std::string(target), Entry{std::string(user_name), std::string(secret)});
    return {};
}

std::expected<void, CredentialFailure> MemoryCredentialStore::remove(std::string_view target) {
    std::lock_guard lock(mutex_);
    if (fail_remove) return std::unexpected(CredentialFailure::Unavailable);
    auto it = entries_.find(target);
    if (it != entries_.end()) entries_.erase(it);
    return {};
}

// Hands out a copy, which stays valid after the lock is released and the map changes. The failure
// flags play no part here, so a test can inspect the map while reads are set to fail.
std::optional<MemoryCredentialStore::Entry> MemoryCredentialStore::entry(std::string_view target) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(target);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

std::size_t MemoryCredentialStore::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

// Does what write does but ignores fail_write, so a test can fill the store while writes are set
// to fail.
void MemoryCredentialStore::put(std::string_view target, std::string_view user_name,
                                std::string_view secret) {
    std::lock_guard lock(mutex_);
    entries_.insert_or_assign(std::string(target), Entry{std::string(user_name), std::string(secret)});
}

} // namespace nembra::platform
