// Which requests the tool session's pump puts to the user.
#include <gtest/gtest.h>

#include "capabilities/consent.hpp"
#include "capabilities/temp_dir.hpp"

namespace nembra::capabilities {
namespace {

// Policy entries are recorded under this key and requests are classified with the same one, so
// they meet.
const InstanceKey kA{"text-tools", "1.0.0", 1};

CapabilityRequest req(std::string capability, Json payload) {
    return {"00000000-0000-4000-8000-000000000001", std::move(capability), std::move(payload)};
}

// The policy keeps its state from line to line, so the order matters: the same write to key a
// prompts before the grant and not after it. No prompt does not mean allowed, since a recorded
// denial also gives false.
TEST(Pump, PromptTable) {
    PolicyStore policy;
    policy.set_declared_permissions(kA, {0, 3, 4, 6});
    policy.register_session(kA);
    EXPECT_TRUE(classify_request(policy, kA, req("storage.write", {{"key", "a"}}), 0).prompt); // Ask
    ASSERT_TRUE(policy.grant(kA, Permission::StorageWrite, RequestScope::storage_key("a"), true, 1000));
    EXPECT_FALSE(classify_request(policy, kA, req("storage.write", {{"key", "a"}}), 0).prompt); // granted
    ASSERT_TRUE(policy.grant(kA, Permission::FilePick, RequestScope::file_dialog(), true, 1000));
    auto pick = classify_request(policy, kA, req("file.pick", Json::object()), 0);
    EXPECT_TRUE(pick.prompt); // granted, but a dialog always asks
    EXPECT_EQ(pick.label, "Boîte de sélection de fichier");
    ASSERT_TRUE(policy.record_denial(kA, Permission::ClipboardWrite, RequestScope::clipboard()));
    EXPECT_FALSE(classify_request(policy, kA, req("clipboard.write", {{"text", "x"}}), 0).prompt); // denied
    EXPECT_FALSE(
        classify_request(policy, kA, req("file.read", {{"handle", 1}}), 0).prompt); // unreadable scope
    // A capability name the policy has no grant for here, and still no question to the user.
    EXPECT_FALSE(classify_request(policy, kA, req("camera", Json::object()), 0).prompt);
    // For storage the label is the key itself.
    EXPECT_EQ(classify_request(policy, kA, req("storage.read", {{"key", "k"}}), 0).label, "k");
}

TEST(Broker, PrepareChecksOriginsAndStorage) {
    testing::TempDir dir;
    auto broker = prepare_broker({"https://a.example"}, dir.path() / "tools", nullptr);
    ASSERT_TRUE(broker);
    EXPECT_TRUE((*broker)->context.allowed_origins->origins.contains("https://a.example"));
    EXPECT_EQ((*broker)->context.storage->root, dir.path() / "tools");
    EXPECT_EQ((*broker)->max_file_bytes, 10'485'760u);
    // The trailing slash alone makes the origin refused; the same origin without it was accepted
    // above.
    EXPECT_EQ(prepare_broker({"https://a.example/"}, dir.path(), nullptr).error(),
              BrokerSetupFailure::NetworkRefused);
    // The link leads to a real folder and the origin list is empty, so the refusal can be put down
    // to the root being a link.
    std::filesystem::create_directory_symlink(dir.path(), dir.path() / "link");
    EXPECT_EQ(prepare_broker({}, dir.path() / "link", nullptr).error(),
              BrokerSetupFailure::StorageUnavailable);
}

} // namespace
} // namespace nembra::capabilities
