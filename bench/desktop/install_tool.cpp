// Installs the session test tool into a data folder, as the window tests do, for the start-up benchmark.
#include <cstdio>

#include "desktop/fixture.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: bench_desktop_install <data folder> <tool id>\n", stderr);
        return 2;
    }
    nembra::desktop::testing::install_tool(argv[1], argv[2], "Démo de session");
    return 0;
}
