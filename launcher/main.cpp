// orinth_launch: starts one guest interpreter inside its safety level and limits, stays beside it
// as the reaper of everything the guest starts, and takes the whole tree down when told to.
//
//   orinth_launch --engine PID [--level l0..l4] [--require] [--scratch DIR] [--workspace DIR]
//                 [--landlock-abi N] [--join FILE]... [--memory BYTES] [--processes N]
//                 -- /absolute/program ARGS...
//
// The engine spawns this program (posix_spawn) instead of the interpreter. It joins the node's
// cgroups, becomes the child subreaper of the guest's tree and forks; the child applies rlimits,
// the Landlock ruleset and the seccomp filter and execs the interpreter. The launcher then waits.
// When the interpreter exits, or SIGTERM arrives (time limit, cancellation, or the engine's death
// through PR_SET_PDEATHSIG), every process left in the tree is stopped and killed, setsid and
// double-fork escapes included (they are reparented to us), and the launcher ends with the
// interpreter's status. Exit 126: the sandbox could not be applied; 127: the program did not start.
#include "launcher/cell.hpp"

int main(int argc, char** argv) {
    using namespace orinth::launcher;
    return run_cell(parse_options(argc, argv, true), -1);
}
