// orinth_launch: starts one guest interpreter inside its safety level and limits, stays beside it
// as the reaper of everything the guest starts, and takes the whole tree down when told to.
//
//   orinth_launch --engine PID [--level l0..l4] [--require] [--scratch DIR] [--workspace DIR]
//                 [--landlock-abi N] [--join FILE]... [--memory BYTES] [--processes N]
//                 [--isolate] [--identity UID:GID] -- /absolute/program ARGS...
//   orinth_launch --probe WORKSPACE
//
// The engine spawns this program (posix_spawn) instead of the interpreter. It joins the node's
// cgroups, becomes the child subreaper of the guest's tree, makes the guest's namespaces (with
// --isolate) and forks; the child, the first process of its PID namespace, builds its file tree,
// takes its identity, applies rlimits, the Landlock ruleset and the seccomp filter and execs the
// interpreter. The launcher then waits.
// When the interpreter exits, or SIGTERM arrives (time limit, cancellation, or the engine's death
// through PR_SET_PDEATHSIG), every process left in the tree is stopped and killed, setsid and
// double-fork escapes included (they are reparented to us), and the launcher ends with the
// interpreter's status. Exit 126: the sandbox could not be applied; 127: the program did not start.
#include "launcher/cell.hpp"

#include <string_view>

#include "launcher/isolation.hpp"

// Under the address sanitizer: no leak check at the launcher's end. Its children are born in the
// guest's PID namespace, gone by then, so the checker's helper process could not start, and its
// complaint would land in the guest's standard error.
extern "C" int __lsan_is_turned_off() { return 1; }

int main(int argc, char** argv) {
    using namespace orinth::launcher;
    // The engine's question at start: 100, plus 1 when guests can have namespaces of their own, plus
    // 2 when the workspace can be mounted idmapped.
    if (argc == 3 && std::string_view(argv[1]) == "--probe") return 100 + probe(argv[2]);
    return run_cell(parse_options(argc, argv, true), -1);
}
