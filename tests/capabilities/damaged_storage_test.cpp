// A damaged storage record met by the executor, which every host's storage request goes through: the tool
// window (the user's answer), a workflow step (grants recorded before the step runs) and a workflow
// tool's start (allowed once). Only an allowed request sets the record aside, once, and tells it once; a
// refused or denied one leaves the file as it is. The lock file comes with the first change of the store.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "capabilities/executor.hpp"
#include "capabilities/temp_dir.hpp"
#include "capabilities/texts.hpp"
#include "verify/primitives.hpp"

namespace nembra::capabilities {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const InstanceKey kTool{"notes-outil", "1.0.0", 1};
constexpr std::string_view kDamaged = "{\"format\":1,\"revis";

enum class Answer { AllowOnce, AllowForSession, GrantedBefore, Refused, Denied };

struct Case {
    const char* name;
    Answer answer;
    bool write_first;
    bool damaged;
};

std::vector<fs::path> set_aside_copies(const fs::path& record) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(record.parent_path()))
        if (entry.path().filename().string().starts_with(record.filename().string() + ".damaged-"))
            found.push_back(entry.path());
    return found;
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DamagedStorage, OnlyAnAllowedRequestSetsTheRecordAsideAndTellsItOnce) {
    const std::vector<Case> cases = {
        {"window, allowed once, read first", Answer::AllowOnce, false, true},
        {"window, allowed once, write first", Answer::AllowOnce, true, true},
        {"window, allowed for the session, read first", Answer::AllowForSession, false, true},
        {"workflow step, granted before, read first", Answer::GrantedBefore, false, true},
        {"workflow step, granted before, write first", Answer::GrantedBefore, true, true},
        {"refused, read first", Answer::Refused, false, true},
        {"refused, write first", Answer::Refused, true, true},
        {"denied by the policy, read first", Answer::Denied, false, true},
        {"denied by the policy, write first", Answer::Denied, true, true},
        {"sound store, read first", Answer::AllowOnce, false, false},
        {"sound store, write first", Answer::GrantedBefore, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        CapabilityBroker broker;
        broker.context.services->now_ms = [] { return std::uint64_t{1'000'000}; };
        broker.context.storage->root = *ensure_plain_dir(dir.path() / "tools");
        // Denied: the tool never declared storage, so the policy refuses without asking.
        broker.policy.set_declared_permissions(
            kTool, c.answer == Answer::Denied ? std::set<std::uint8_t>{0} : std::set<std::uint8_t>{3, 4});
        broker.policy.register_session(kTool);

        const fs::path folder = dir.path() / "tools" / kTool.tool_id;
        const fs::path record = folder / (verify::sha256_hex(std::string_view("local")) + ".json");
        const fs::path lock = fs::path(record).replace_extension("lock");
        fs::create_directories(folder);
        if (c.damaged) std::ofstream(record, std::ios::binary) << kDamaged;

        const Permission first = c.write_first ? Permission::StorageWrite : Permission::StorageRead;
        ConsentAnswer consent;
        switch (c.answer) {
        case Answer::AllowOnce:
            consent = ConsentChoice::allow_once();
            break;
        case Answer::AllowForSession:
            consent = ConsentChoice::allow_for_session();
            break;
        case Answer::Refused:
            consent = ConsentChoice::refuse();
            break;
        case Answer::GrantedBefore:
            ASSERT_TRUE(
                broker.policy.grant(kTool, first, RequestScope::storage_key("note"), true, 2'000'000));
            break;
        case Answer::Denied:
            break;
        }
        const Json payload =
            c.write_first ? Json{{"key", "note"}, {"value", "bonjour"}} : Json{{"key", "note"}};
        auto outcome = run_capability_blocking(
            CapabilityRequest{"00000000-0000-4000-8000-000000000001",
                              c.write_first ? "storage.write" : "storage.read", payload},
            consent, broker, kTool, false);

        const bool allowed = c.answer != Answer::Refused && c.answer != Answer::Denied;
        if (!allowed) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().code, text::kPermission);
            EXPECT_EQ(read_all(record), kDamaged) << "untouched";
            EXPECT_TRUE(set_aside_copies(record).empty());
            EXPECT_FALSE(fs::exists(lock));
            EXPECT_FALSE(take_set_aside_notice(*broker.context.storage));
            continue;
        }
        ASSERT_TRUE(outcome) << outcome.error().code;
        EXPECT_EQ(*outcome, (c.write_first ? Json{{"written", true}} : Json{{"value", nullptr}}));
        const auto aside = set_aside_copies(record);
        ASSERT_EQ(aside.size(), c.damaged ? 1u : 0u);
        if (c.damaged) EXPECT_EQ(read_all(aside.front()), kDamaged) << "its bytes are kept";
        EXPECT_EQ(take_set_aside_notice(*broker.context.storage), c.damaged);
        EXPECT_FALSE(take_set_aside_notice(*broker.context.storage)) << "told once";
        // A sound store gets its lock file with its first write only; setting a record aside changes the
        // store, under the lock, as a write does.
        EXPECT_EQ(fs::exists(lock), c.write_first || c.damaged);
        EXPECT_EQ(fs::exists(record), c.write_first);

        // The next requests find the store usable and set nothing more aside.
        ASSERT_TRUE(broker.policy.grant(kTool, Permission::StorageWrite, RequestScope::storage_key("note"),
                                        true, 2'000'000));
        ASSERT_TRUE(broker.policy.grant(kTool, Permission::StorageRead, RequestScope::storage_key("note"),
                                        true, 2'000'000));
        EXPECT_TRUE(run_capability_blocking(CapabilityRequest{"00000000-0000-4000-8000-000000000002",
                                                              "storage.write",
                                                              {{"key", "note"}, {"value", "salut"}}},
                                            std::nullopt, broker, kTool, false));
        auto read = run_capability_blocking(
            CapabilityRequest{"00000000-0000-4000-8000-000000000003", "storage.read", {{"key", "note"}}},
            std::nullopt, broker, kTool, false);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, (Json{{"value", "salut"}}));
        EXPECT_TRUE(fs::exists(lock));
        EXPECT_EQ(set_aside_copies(record).size(), c.damaged ? 1u : 0u);
        EXPECT_FALSE(take_set_aside_notice(*broker.context.storage));
    }
}

// A record damaged after the first request stays refused for the rest of the host's life, as the store
// refuses it: the check runs once per tool and host.
TEST(DamagedStorage, TheRecordIsCheckedOncePerToolAndHost) {
    TempDir dir;
    CapabilityBroker broker;
    broker.context.services->now_ms = [] { return std::uint64_t{1'000'000}; };
    broker.context.storage->root = *ensure_plain_dir(dir.path() / "tools");
    broker.policy.set_declared_permissions(kTool, {3, 4});
    broker.policy.register_session(kTool);
    ASSERT_TRUE(broker.policy.grant(kTool, Permission::StorageRead, RequestScope::storage_key("note"), true,
                                    2'000'000));
    auto read = [&] {
        return run_capability_blocking(
            CapabilityRequest{"00000000-0000-4000-8000-000000000001", "storage.read", {{"key", "note"}}},
            std::nullopt, broker, kTool, false);
    };
    EXPECT_TRUE(read());
    const fs::path record =
        dir.path() / "tools" / kTool.tool_id / (verify::sha256_hex(std::string_view("local")) + ".json");
    std::ofstream(record, std::ios::binary) << kDamaged;
    auto again = read();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, text::kUnavailable);
    EXPECT_EQ(read_all(record), kDamaged);
    EXPECT_FALSE(take_set_aside_notice(*broker.context.storage));
}

} // namespace
} // namespace nembra::capabilities
