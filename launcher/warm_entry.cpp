// The cell as a shared library, for a warm interpreter that forks its guests instead of starting
// them. Called in the interpreter's freshly forked child, which then goes on, confined, to run the
// guest's script in that process: orinth_cell_contain when the guest's cgroup tracks and kills its
// whole tree (the child itself becomes the guest), orinth_cell_enter otherwise (the cell is built
// around a second fork; the first child stays the reaper of the guest's tree and never returns).
// orinth_cell_isolate makes a level's namespaces ahead of need, in a spare that then forks the
// process a node will take (orinth_cell_settle, there).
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

extern "C" __attribute__((visibility("default"))) int orinth_cell_isolates(const char* level) {
    return orinth::launcher::isolates(level) ? 1 : 0;
}

extern "C" __attribute__((visibility("default"))) int orinth_cell_isolate(const char* level) {
    return orinth::launcher::isolate_ahead(level) ? 0 : -1;
}

extern "C" __attribute__((visibility("default"))) int orinth_cell_settle() {
    return orinth::launcher::settle_isolated() ? 0 : -1;
}

extern "C" __attribute__((visibility("default"))) void orinth_cell_init(int guest, int status_fd) {
    orinth::launcher::serve_as_init(guest, status_fd);
}

extern "C" __attribute__((visibility("default"))) void orinth_cell_relay(int child, int status_fd) {
    orinth::launcher::relay(child, status_fd);
}
