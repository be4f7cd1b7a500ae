// Installs the session test tool into a data folder, as the window tests do, for the start-up benchmarks:
// one tool named <tool id>, or <count> tools named <tool id>-1 ... <tool id>-<count>.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/fixture.hpp"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fputs("usage: bench_desktop_install <data folder> <tool id> [count]\n", stderr);
        return 2;
    }
    if (argc == 3) {
        nembra::desktop::testing::install_tool(argv[1], argv[2], "Démo de session");
        return 0;
    }
    const int count = std::atoi(argv[3]);
    if (count < 1 || count > 1000) {
        std::fputs("bench_desktop_install: count must be 1 to 1000\n", stderr);
        return 2;
    }
    for (int i = 1; i <= count; ++i) {
        const std::string n = std::to_string(i);
        nembra::desktop::testing::install_tool(argv[1], std::string(argv[2]) + "-" + n,
                                               "Démo de session " + n);
    }
    return 0;
}
