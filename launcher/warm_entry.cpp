// The cell as a shared library, for a warm interpreter that forks its guests instead of starting
// them: called in the interpreter's freshly forked child, it builds the cell around a second fork
// and returns there, confined, so the interpreter goes on to run the guest's script in that
// process. The first child stays the reaper of the guest's tree and never returns.
#include <unistd.h>

#include "launcher/cell.hpp"

extern "C" __attribute__((visibility("default"))) int orinth_cell_enter(int argc, char** argv, int report_fd) {
    using namespace orinth::launcher;
    const int status = run_cell(parse_options(argc, argv, false), report_fd);
    if (status == -1) return 0;
    ::_exit(status);
}
