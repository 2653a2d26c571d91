// The cell as a shared library, for a warm interpreter that forks its guests instead of starting
// them. Called in the interpreter's freshly forked child, which then goes on, confined, to run the
// guest's script in that process: orinth_cell_contain when the guest's cgroup tracks and kills its
// whole tree (the child itself becomes the guest), orinth_cell_enter otherwise (the cell is built
// around a second fork; the first child stays the reaper of the guest's tree and never returns).
#include <unistd.h>

#include "launcher/cell.hpp"

extern "C" __attribute__((visibility("default"))) int orinth_cell_enter(int argc, char** argv, int report_fd) {
    using namespace orinth::launcher;
    const int status = run_cell(parse_options(argc, argv, false), report_fd);
    if (status == -1) return 0;
    ::_exit(status);
}

extern "C" __attribute__((visibility("default"))) int orinth_cell_contain(int argc, char** argv) {
    using namespace orinth::launcher;
    contain_self(parse_options(argc, argv, false));
    return 0;
}

extern "C" __attribute__((visibility("default"))) void orinth_cell_prepare() { orinth::launcher::prepare_filters(); }

extern "C" __attribute__((visibility("default"))) void orinth_cell_prepare_for(const char* level) {
    orinth::launcher::prepare_for(level);
}
