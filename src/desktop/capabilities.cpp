/*
 * Decides whether a tool instance may use a capability and carries out the few operations done in
 * memory. A request is first reduced to a resource key, which together with the instance identity
 * indexes the refusals and the grants. decide reads that state without changing it, so the caller
 * can ask the user; run records the answer, checks the same state again and only then performs the
 * operation. Permissions have to be declared for the identity beforehand, or its requests are
 * refused.
 */
#include "desktop/capabilities.hpp"

#include <array>

#include "desktop/texts.hpp"

namespace nembra::desktop {

const std::vector<ConsentChoice>& consent_choices() {
    static const std::vector<ConsentChoice> choices = {
        {false, false, text::refuse},
        {true, false, text::allow_once},
        {true, true, text::allow_session},
    };
    return choices;
}

namespace {

// A permission's code is its position here, so storage.read is 3. The declared sets hold these
// codes: reordering the names changes what a stored code means.
constexpr std::array<std::string_view, 7> kPermissions = {"file.pick",      "file.read",     "file.save",
                                                          "storage.read",   "storage.write", "network.fetch",
                                                          "clipboard.write"};

std::optional<std::uint8_t> permission_code(std::string_view name) {
    for (std::size_t i = 0; i < kPermissions.size(); ++i)
        if (kPermissions[i] == name) return static_cast<std::uint8_t>(i);
    return std::nullopt;
}

core::HostError host_error(std::string_view code) {
    return core::HostError{std::string(code), std::string(code), false};
}

class LocalBroker final : public CapabilityBroker, public core::DeclaredPermissions {
public:
    core::DeclaredPermissions& declared() override { return *this; }
    std::optional<std::uint8_t> parse_permission(std::string_view name) const override {
        return permission_code(name);
    }
    void set_declared_permissions(const core::InstanceIdentity& identity,
                                  std::set<std::uint8_t> codes) override {
        declared_[identity] = std::move(codes);
    }

    // The key fixes how far one consent reaches. storage.read with key notes gives
    // “storage.read:notes”, which covers neither another key nor storage.write on the same one.
    // file.pick, file.save and clipboard.write carry no scope, so one grant covers the whole
    // capability.
    std::optional<std::string> resource_key(const core::CapabilityRequest& request) const override {
        if (!permission_code(request.capability) || !request.payload.is_object()) return std::nullopt;
        auto member = [&](const char* name) -> std::optional<std::string> {
            auto it = request.payload.find(name);
            if (it == request.payload.end() || !it->is_string()) return std::nullopt;
            return it->get<std::string>();
        };
        if (request.capability == "storage.read" || request.capability == "storage.write") {
            auto key = member("key");
            if (!key) return std::nullopt;
            return request.capability + ":" + *key;
        }
        if (request.capability == "file.read") {
            auto handle = member("handle");
            if (!handle) return std::nullopt;
            return "file.read:" + *handle;
        }
        if (request.capability == "network.fetch") {
            auto url = member("url");
            if (!url) return std::nullopt;
            return "network.fetch:" + *url;
        }
        return request.capability;
    }

    std::optional<Decision> decide(const core::InstanceIdentity& identity,
                                   const core::CapabilityRequest& request, std::uint64_t now_ms) override {
        auto key = resource_key(request);
        if (!key) return std::nullopt;
        if (!declared(identity, request.capability)) return Decision::Deny;
        Key k{identity, *key};
        if (refusals_.contains(k)) return Decision::Deny;
        auto it = grants_.find(k);
        // A grant ends at its expiry instant: given at 1,000 ms it lasts until 301,000, when the
        // answer is Ask again. The refusal test comes first, so a refusal outweighs a grant for
        // the same key.
        if (it == grants_.end() || it->second.expires_ms <= now_ms) return Decision::Ask;
        return it->second.remember ? Decision::GrantedSession : Decision::GrantedOnce;
    }

    core::CapabilityOutcome run(const core::InstanceIdentity& identity,
                                const core::CapabilityRequest& request,
                                const std::optional<ConsentChoice>& choice, std::uint64_t now_ms) override {
        auto key = resource_key(request);
        if (!key) {
            if (!permission_code(request.capability)) return std::unexpected(host_error("PERMISSION"));
            return std::unexpected(host_error("INVALID_INPUT"));
        }
        if (!declared(identity, request.capability)) return std::unexpected(host_error("PERMISSION"));
        Key k{identity, *key};
        // An allowed choice overwrites the earlier grant and restarts its lifetime, but leaves a
        // recorded refusal in place, and the next test still honours it.
        if (choice) {
            if (!choice->allow)
                refusals_.insert(k);
            else
                grants_[k] = Grant{now_ms + kGrantLifetimeMs, choice->remember};
        }
        if (refusals_.contains(k)) return std::unexpected(host_error("PERMISSION"));
        auto it = grants_.find(k);
        if (it == grants_.end() || it->second.expires_ms <= now_ms)
            return std::unexpected(host_error("PERMISSION"));
        // A one-time grant is spent before the operation runs, so a failing operation uses it up
        // too.
        if (!it->second.remember) grants_.erase(it);
        return perform(request);
    }

    // Declarations and stored values stay: only the answers given for this identity go, so its
    // declared capabilities are asked about afresh.
    void revoke_session_grants(const core::InstanceIdentity& identity) override {
        std::erase_if(grants_, [&](const auto& g) { return g.first.identity == identity; });
        std::erase_if(refusals_, [&](const auto& r) { return r.identity == identity; });
    }

private:
    struct Key {
        core::InstanceIdentity identity;
        std::string resource;
        friend auto operator<=>(const Key&, const Key&) = default;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct Grant {
        std::uint64_t expires_ms = 0;
        bool remember = false;
    };

    bool declared(const core::InstanceIdentity& identity, std::string_view capability) const {
        auto it = declared_.find(identity);
        auto code = permission_code(capability);
        return it != declared_.end() && code && it->second.contains(*code);
    }

    // Call it only after resource_key has succeeded for the request: that check is what guarantees
    // a string under “key”, which the storage lookups read without testing.
    core::CapabilityOutcome perform(const core::CapabilityRequest& request) {
        const auto& p = request.payload;
        if (request.capability == "storage.read") {
            auto it = store_.find(p["key"].get<std::string>());
            // A key never written reads as null, so the tool cannot tell it from a stored null.
            return common::Json{{"value", it == store_.end() ? common::Json() : it->second}};
        }
        if (request.capability == "storage.write") {
            if (!p.contains("value")) return std::unexpected(host_error("INVALID_INPUT"));
            store_[p["key"].get<std::string>()] = p["value"];
            return common::Json::object();
        }
        if (request.capability == "network.fetch") return std::unexpected(host_error("NETWORK_DENIED"));
        return std::unexpected(host_error("UNSUPPORTED"));
    }

    std::map<core::InstanceIdentity, std::set<std::uint8_t>> declared_;
    std::set<Key> refusals_;
    std::map<Key, Grant> grants_;
    std::map<std::string, common::Json> store_;
};

} // namespace

// Both arguments are ignored, since the broker keeps its values in memory and denies network
// requests. Each call starts with empty state.
std::expected<std::unique_ptr<CapabilityBroker>, CapabilitySetupFailure>
LocalCapabilities::prepare(const std::vector<std::string>&, const std::optional<std::string>&) {
    return std::make_unique<LocalBroker>();
}

} // namespace nembra::desktop
