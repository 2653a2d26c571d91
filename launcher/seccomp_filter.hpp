// The seccomp program a guest runs under at each safety level: the native architecture only, the
// system calls its level allows, every other call refused (the rules: launcher/seccomp_rules.cpp).
#pragma once

#include <linux/filter.h>

#include <span>

#include "kernel/sandbox/levels.hpp"

namespace orinth::launcher {

// The program for `level` (one of level_rules or proxied_level_rules), compiled when the launcher
// was built; empty for a level without a filter.
std::span<const sock_filter> seccomp_program(const orinth::sandbox::LevelRules& level);

// Loads the level's program into the calling thread (no_new_privs must be set). Dies with status
// 126 when the kernel refuses it.
void apply_seccomp(const orinth::sandbox::LevelRules& level);

}  // namespace orinth::launcher
