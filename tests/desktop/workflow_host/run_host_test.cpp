// The workflow host's own refusals, before any step runs: each stops the run with its text and leaves no
// tool running.
#include <gtest/gtest.h>

#include <filesystem>

#include "desktop/fixture.hpp"
#include "desktop/workflow_host/run_host.hpp"
#include "runtime/fixtures.hpp"

namespace nembra::desktop::workflow_host {
namespace {

namespace fs = std::filesystem;

TEST(RunHost, RefusalsBeforeTheRun) {
    const auto echo = runtime::testing::make_artifact(runtime::testing::tool_bytes("echo"));
    auto unknown_permission = echo;
    unknown_permission.manifest.permissions = {"camera.open"};
    unknown_permission.package =
        runtime::testing::package_for(unknown_permission, runtime::testing::tool_bytes("echo"));
    const std::vector<std::uint8_t> not_wasm{'n', 'o', 't', ' ', 'w', 'a', 's', 'm'};
    auto broken = runtime::testing::make_artifact(not_wasm);
    struct Case {
        const char* text;
        std::vector<core::VerifiedArtifact> tools;
        bool storage_is_a_file = false;
    };
    const std::vector<Case> cases{
        {"Stockage indisponible", {echo}, true},
        {"Paquet refusé", {broken}},
        // The same tool twice: its actions are already registered.
        {"Actions refusées", {echo, echo}},
        {"Permissions refusées", {unknown_permission}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const fs::path dir = testing::make_temp_dir("nembra-run-host");
        DesktopConfig config;
        config.data_dir = dir;
        if (c.storage_is_a_file) testing::write_file(dir / "data", "not a folder");
        const Json workflow = Json::object();
        auto result = run_workflow_blocking(config, workflow, c.tools, std::make_shared<RunCancel>(),
                                            std::make_shared<RunProgressLog>(), ConsentSlotHandle(), 0,
                                            *system_run_services());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.text);
        fs::remove_all(dir);
    }
}

} // namespace
} // namespace nembra::desktop::workflow_host
