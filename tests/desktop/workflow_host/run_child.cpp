// A second process for the run lock and recovery tests: starts a run in the data folder given as its
// argument, says "running" on its standard output once the run holds the lock and has written its
// "running" record, and then waits, in the middle of the run, until its standard input is closed.
#include <cstdio>
#include <unistd.h>

#include "desktop/workflow_host/helpers.hpp"
#include "desktop/workflow_host/host.hpp"
#include "library/catalogue_source.hpp"

using namespace nembra::desktop::workflow_host;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    RunServices services;
    services.catalogue =
        [](const DesktopConfig&) -> std::expected<std::unique_ptr<nembra::library::Catalogue>, std::string> {
        std::fputs("running\n", stdout);
        std::fflush(stdout);
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        return std::unexpected(std::string("Catalogue fermé"));
    };
    auto result = start_workflow_run(testing::config_for(argv[1]), testing::document(), true,
                                     std::make_shared<RunCancel>(), std::make_shared<RunProgressLog>(),
                                     ConsentSlotHandle(), services);
    std::fputs(result ? "value\n" : (result.error() + "\n").c_str(), stdout);
    return 0;
}
