// The cell one guest runs in: its level, scratch folder, workspace, cgroups and limits, as the
// launcher's command line gives them, and the run that builds it around the guest.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/sandbox/levels.hpp"

namespace orinth::launcher {

using orinth::sandbox::LevelRules;

struct Options {
    pid_t engine = 0;                    // the expected parent; 0: not checked
    const LevelRules* level = nullptr;  // none: no sandbox, limits only
    bool require = false;
    int landlock_abi_cap = -1;
    std::string scratch;
    std::string workspace;
    std::vector<std::string> joins;
    bool isolate = false;   // namespaces, a file tree and (with `identity`) ids of its own
    bool identity = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::uint64_t memory = 0;
    std::uint64_t processes = 0;
    // The one TCP port the guest may connect to (its egress proxy's); 0: as its level says. With
    // it, `level` points into proxied_level_rules.
    std::uint16_t egress_port = 0;
    std::vector<char*> program;  // absolute path first, then its arguments, then null; may be empty
};

// Reads the options of argv[1..] (argv[0] is the program's name); the program after "--" may be
// left out only when `program_required` is false. Dies with status 126 on a bad option.
Options parse_options(int argc, char** argv, bool program_required);

// Joins the cgroups, becomes the child subreaper and forks the guest, which is confined and then
// runs the program. With no program, the guest returns -1 here instead, confined, to go on in the
// caller's code. The launcher side waits for the guest, takes down whatever is left of its tree,
// reports the end on `report_fd` when it is not -1 (cell_protocol.hpp: the status its parent
// would see for the launcher's own end), and returns the exit status (or dies of the guest's
// signal).
int run_cell(const Options& options, int report_fd);

// For a guest whose cgroup tracks and kills its whole tree, so that no reaper needs to stay beside
// it: the calling process (a child of `options.engine`) joins the cgroups and confines itself to
// its level and limits, then returns. Dies with status 126 when that fails.
void contain_self(const Options& options);

// Whether guests of the level named `level_name` get namespaces of their own.
bool isolates(std::string_view level_name);

// For a process made ready ahead of a guest of the level named `level_name`: makes the namespaces
// its next child starts in (see isolation.hpp). False when the level has none or they cannot be made.
bool isolate_ahead(std::string_view level_name);

// For that child, the first process of its PID namespace: mounts its /proc. False on failure.
bool settle_isolated();

// That first process, once it has forked the spare: the namespace's init (see isolation.hpp).
[[noreturn]] void serve_as_init(pid_t guest, int status_fd);

// The process made ready ahead, once it has forked the first process of its namespaces: ends as
// the guest ends (see isolation.hpp).
[[noreturn]] void relay(pid_t child, int status_fd);

}  // namespace orinth::launcher
