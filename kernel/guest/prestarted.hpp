// Interpreters started ahead of need: for a language whose interpreter cannot fork its guests
// (JavaScript), a few guests are kept started in their cells, each interpreter waiting for its
// script on standard input, exactly as a cold start with the script on standard input runs it.
// Each is used by one node and replaced at once; unused ones end after ORINTH_WARM_IDLE_SECONDS
// and when the engine ends. ORINTH_WARM_WORKERS are kept per program, level and environment.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/guest/started_child.hpp"
#include "kernel/sandbox/containment.hpp"

namespace orinth {

// A guest started ahead: its cell, and its launcher (a child of this process) with the engine's
// ends of its standard streams. Whoever takes it owns both.
struct PrestartedGuest {
    std::unique_ptr<sandbox::GuestCell> cell;
    StartedChild process;
};

// A guest of `program` (an absolute path) with `args` at `level`, started ahead and still
// waiting, and the start of its replacement; none when none was ready (one is started for the
// next node then).
std::optional<PrestartedGuest> take_prestarted(const std::string& program, const std::vector<std::string>& args,
                                               std::optional<sandbox::LevelIndex> level);

// Guests started ahead that wait for a node now.
unsigned prestarted_waiting();

}  // namespace orinth
