// Grant policy decisions, activations, audit ring and file handles.
#include <gtest/gtest.h>

#include "capabilities/policy.hpp"

namespace nembra::capabilities {
namespace {

using P = Permission;

// Same tool and version, different last number: a grant, denial, activation or handle of one must
// have no effect on the other.
const InstanceKey kA{"text-tools", "1.0.0", 1};
const InstanceKey kB{"text-tools", "1.0.0", 2};
const RequestScope kKeyA = RequestScope::storage_key("a");
const RequestScope kKeyB = RequestScope::storage_key("b");
const RequestScope kDialog = RequestScope::file_dialog();

// Raw permission codes; 1 is file.read and 6 is clipboard.write, as the name tests fix them.
std::set<std::uint8_t> all_permissions() {
    return {0, 1, 2, 3, 4, 5, 6};
}

// Both instances declare the full set, but only kA is registered as a session. That difference
// shows once no grant or denial applies: kA may still be asked about, so decide gives Ask, while
// kB gets Deny.
struct PolicyFixture : ::testing::Test {
    PolicyStore policy;
    void SetUp() override {
        policy.set_declared_permissions(kA, all_permissions());
        policy.set_declared_permissions(kB, all_permissions());
        policy.register_session(kA);
    }
};

TEST_F(PolicyFixture, UndeclaredPermissionIsDeniedAndNeverGranted) {
    // Replaces the full set given in SetUp, so StorageWrite is no longer declared for kA.
    policy.set_declared_permissions(kA, {P::StorageRead});
    // The refusal leaves nothing behind: no grant is stored, and decide answers Deny rather than
    // Ask.
    EXPECT_EQ(policy.grant(kA, P::StorageWrite, kKeyA, true, 1000).error(), NativeError::Denied);
    EXPECT_TRUE(policy.grants().empty());
    EXPECT_EQ(policy.decide(kA, P::StorageWrite, kKeyA, 0), Decision::Deny);
    EXPECT_EQ(policy.decide(kA, P::StorageRead, kKeyA, 0), Decision::Ask);
    InstanceKey unknown{"other", "1.0.0", 9};
    EXPECT_EQ(policy.decide(unknown, P::StorageRead, kKeyA, 0), Decision::Deny);
}

TEST_F(PolicyFixture, GrantLivesUntilItsExpiry) {
    ASSERT_TRUE(policy.grant(kA, P::StorageWrite, kKeyA, true, 300'000));
    // The expiry is exclusive: the grant holds at 299'999 and is gone at 300'000.
    EXPECT_EQ(policy.decide(kA, P::StorageWrite, kKeyA, 299'999), Decision::GrantedForSession);
    EXPECT_EQ(policy.decide(kA, P::StorageWrite, kKeyA, 300'000), Decision::Ask);
    // A grant covers its own scope and no other, so another key must be asked for again.
    EXPECT_EQ(policy.decide(kA, P::StorageWrite, kKeyB, 0), Decision::Ask);
    // find_grant returns the expiry of the grant relied on. No activation is passed because a
    // storage write needs none.
    EXPECT_EQ(*policy.find_grant(kA, P::StorageWrite, kKeyA, nullptr, 1), 300'000u);
    EXPECT_FALSE(policy.find_grant(kA, P::StorageWrite, kKeyA, nullptr, 300'000));
}

TEST_F(PolicyFixture, OnceGrantIsConsumedByOneUse) {
    // The false argument makes a grant for a single use; with true it holds for the session.
    ASSERT_TRUE(policy.grant(kA, P::FileRead, RequestScope::handle(std::string(64, 'a')), false, 1000));
    ASSERT_TRUE(policy.grant(kB, P::FileRead, RequestScope::handle(std::string(64, 'a')), false, 1000));
    auto scope = RequestScope::handle(std::string(64, 'a'));
    // decide looks without using anything up, which is why the authorize after it still finds the
    // grant.
    EXPECT_EQ(policy.decide(kA, P::FileRead, scope, 0), Decision::GrantedOnce);
    EXPECT_EQ(*policy.authorize(kA, P::FileRead, scope, nullptr, 0), Decision::GrantedOnce);
    EXPECT_EQ(policy.decide(kA, P::FileRead, scope, 0), Decision::Ask); // registered
    EXPECT_EQ(*policy.authorize(kB, P::FileRead, scope, nullptr, 0), Decision::GrantedOnce);
    EXPECT_EQ(policy.decide(kB, P::FileRead, scope, 0), Decision::Deny); // never registered
    // With the grant used up, the error follows what decide would say: Ask becomes ConsentNeeded
    // and Deny becomes Denied.
    EXPECT_EQ(policy.authorize(kA, P::FileRead, scope, nullptr, 0).error(), NativeError::ConsentNeeded);
    EXPECT_EQ(policy.authorize(kB, P::FileRead, scope, nullptr, 0).error(), NativeError::Denied);
}

TEST_F(PolicyFixture, DenialAndGrantReplaceEachOther) {
    ASSERT_TRUE(policy.record_denial(kA, P::StorageRead, kKeyA));
    EXPECT_EQ(policy.revision(), 1u);
    EXPECT_EQ(policy.decide(kA, P::StorageRead, kKeyA, 0), Decision::Deny);
    ASSERT_TRUE(policy.grant(kA, P::StorageRead, kKeyA, true, 10));
    EXPECT_EQ(policy.decide(kA, P::StorageRead, kKeyA, 0), Decision::GrantedForSession);
    // The latest answer wins in both directions; recording the denial also removes the grant from
    // the list.
    ASSERT_TRUE(policy.record_denial(kA, P::StorageRead, kKeyA));
    EXPECT_TRUE(policy.grants().empty());
    EXPECT_EQ(policy.decide(kA, P::StorageRead, kKeyA, 0), Decision::Deny);
    // A denial is recorded even for an undeclared permission; a malformed scope is refused.
    policy.set_declared_permissions(kB, {});
    EXPECT_TRUE(policy.record_denial(kB, P::StorageRead, kKeyA));
    EXPECT_EQ(policy.record_denial(kB, P::StorageRead, RequestScope::storage_key("")).error(),
              NativeError::Denied);
}

TEST_F(PolicyFixture, ActivationGroupNeedsALiveUnspentActivationOfTheSameInstance) {
    // This grant outlives the whole test, so each Deny below comes from the activation and not
    // from the grant.
    ASSERT_TRUE(policy.grant(kA, P::FilePick, kDialog, true, 100'000));
    EXPECT_EQ(policy.evaluate(kA, P::FilePick, kDialog, nullptr, 10), Decision::Deny);
    auto other = policy.issue_activation(kB, 10);
    EXPECT_EQ(policy.evaluate(kA, P::FilePick, kDialog, &other, 10), Decision::Deny);
    auto mine = policy.issue_activation(kA, 10);
    EXPECT_EQ(mine.id.size(), 64u);
    // An activation expires 1000 after it is issued: issued at 10, it works at 1009 and fails at
    // 1010.
    EXPECT_EQ(mine.expires_at, 1010u);
    EXPECT_EQ(policy.evaluate(kA, P::FilePick, kDialog, &mine, 1009), Decision::GrantedForSession);
    EXPECT_EQ(policy.evaluate(kA, P::FilePick, kDialog, &mine, 1010), Decision::Deny);
    EXPECT_FALSE(policy.find_grant(kA, P::FilePick, kDialog, &mine, 1010));
    EXPECT_TRUE(policy.find_grant(kA, P::FilePick, kDialog, &mine, 20));
    // authorize spends the activation, whereas evaluate and find_grant before it did not. The
    // session grant remains, but is useless here without a new activation.
    EXPECT_TRUE(policy.authorize(kA, P::FilePick, kDialog, &mine, 20));
    EXPECT_EQ(policy.evaluate(kA, P::FilePick, kDialog, &mine, 20), Decision::Deny); // spent
    EXPECT_FALSE(policy.holds_activation(mine.id));
    // Expired activations of any instance are purged by the next issue.
    EXPECT_TRUE(policy.holds_activation(other.id));
    policy.issue_activation(kA, 5000);
    EXPECT_FALSE(policy.holds_activation(other.id));
}

// An older session grant must not decide a request the user has just allowed once: the fresh grant, with
// its own expiry, is the one relied on and consumed.
TEST_F(PolicyFixture, FreshOnceGrantIsNotCutShortByAnOlderSessionGrant) {
    ASSERT_TRUE(policy.grant(kA, P::ClipboardWrite, RequestScope::clipboard(), true, 300'000));
    ASSERT_TRUE(policy.grant(kA, P::ClipboardWrite, RequestScope::clipboard(), false, 599'000));
    auto act = policy.issue_activation(kA, 299'000);
    // Both grants are alive at 299'000. The once grant's expiry is returned, not the session
    // grant's 300'000.
    EXPECT_EQ(*policy.find_grant(kA, P::ClipboardWrite, RequestScope::clipboard(), &act, 299'000), 599'000u);
    EXPECT_EQ(*policy.authorize(kA, P::ClipboardWrite, RequestScope::clipboard(), &act, 299'000),
              Decision::GrantedOnce);
    // The two grants had been kept side by side, so using up the single one leaves the session
    // grant in place.
    ASSERT_EQ(policy.grants().size(), 1u);
    EXPECT_TRUE(policy.grants()[0].remember);
}

TEST_F(PolicyFixture, RevokeForgetsOneInstanceOnly) {
    ASSERT_TRUE(policy.grant(kA, P::StorageRead, kKeyA, true, 1000));
    ASSERT_TRUE(policy.grant(kB, P::StorageRead, kKeyA, true, 1000));
    ASSERT_TRUE(policy.record_denial(kA, P::StorageRead, kKeyB));
    auto act = policy.issue_activation(kA, 0);
    policy.audit.push({1, 1, 2, P::StorageRead, AuditOutcome::Succeeded});
    policy.revoke_instance(kA);
    // The denial and the revocation account for 2; the grants and the activation do not move the
    // revision.
    EXPECT_EQ(policy.revision(), 2u);
    // Deny instead of Ask: revoking also ends the session registration, so the user can't be asked
    // for kA any more.
    EXPECT_EQ(policy.decide(kA, P::StorageRead, kKeyA, 0), Decision::Deny);
    EXPECT_FALSE(policy.is_askable(kA));
    EXPECT_FALSE(policy.holds_activation(act.id));
    EXPECT_EQ(policy.decide(kB, P::StorageRead, kKeyA, 0), Decision::GrantedForSession);
    // The audit log outlives the instance it reports on.
    EXPECT_EQ(policy.audit.entries().size(), 1u);
}

TEST(AuditRing, KeepsTheNewest1024) {
    AuditLog log;
    // 1025 entries numbered 0 to 1024 go into a ring of 1024, so number 0 is dropped and 1 becomes
    // the oldest.
    for (std::uint64_t i = 0; i < 1025; ++i)
        log.push({i, 1, 0, P::FileRead, AuditOutcome::Failed});
    ASSERT_EQ(log.entries().size(), 1024u);
    EXPECT_EQ(log.entries().front().time_ms, 1u);
    EXPECT_EQ(log.entries().back().time_ms, 1024u);
}

TEST(FileHandleTable, LifetimeOwnerAndAccess) {
    FileHandles handles;
    // A lifetime of 0 and one above 300'000 are refused, and neither attempt leaves an entry in
    // the table.
    EXPECT_EQ(handles.register_file_handle(kA, FileAccess::Read, "b", 0, 0).error(),
              NativeError::InvalidHandle);
    EXPECT_EQ(handles.register_file_handle(kA, FileAccess::Read, "b", 0, 300'001).error(),
              NativeError::InvalidHandle);
    EXPECT_EQ(handles.size(), 0u);
    auto id = handles.register_file_handle(kA, FileAccess::Read, "backend", 100, 300'000);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 64u);
    // Registered at 100 for 300'000, the handle expires at 300'100, so this is the last moment it
    // resolves.
    EXPECT_EQ(*handles.resolve_file_handle(kA, *id, P::FileRead, 300'099), "backend");
    EXPECT_FALSE(handles.resolve_file_handle(kA, *id, P::FileRead, 300'100));
    // A handle made for reading does not serve for saving, even to its owner and within its
    // lifetime.
    EXPECT_FALSE(handles.resolve_file_handle(kA, *id, P::FileSave, 200));
    EXPECT_FALSE(handles.resolve_file_handle(kB, *id, P::FileRead, 200));
    EXPECT_FALSE(handles.resolve_file_handle(kA, "nope", P::FileRead, 200));
    handles.forget_file_handles(kA);
    EXPECT_EQ(handles.size(), 0u);
}

} // namespace
} // namespace nembra::capabilities
