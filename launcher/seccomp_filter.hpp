// The seccomp program a guest runs under at each safety level: the native architecture only, the
// system calls its level allows, every other call refused.
#pragma once

#include <linux/filter.h>

#include <vector>

#include "kernel/sandbox/levels.hpp"

namespace orinth::launcher {

// The program for `level` (one of level_rules or proxied_level_rules), compiled at most once per
// process: a warm interpreter compiles them all before it forks, so its guests only load theirs.
// Dies with status 126 when libseccomp refuses it.
const std::vector<sock_filter>& seccomp_program(const orinth::sandbox::LevelRules& level);

// Loads the level's program into the calling thread (no_new_privs must be set). Dies with status
// 126 when the kernel refuses it.
void apply_seccomp(const orinth::sandbox::LevelRules& level);

}  // namespace orinth::launcher
