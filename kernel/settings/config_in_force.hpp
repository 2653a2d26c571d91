// The configuration in force for the parts of the process that are not yet handed one by their
// Engine: the sandbox's host detection and guests' cells, the warm interpreters and the
// interpreters started ahead, the egress proxy's preload file and the interpreter lookup. Put in force by each program's main with the configuration its Engine is made from, and
// by the tests with their literal one. Executions take their settings from their Engine instead.
#pragma once

#include "kernel/settings/engine_config.hpp"

namespace orinth {

// The configuration in force: the defaults until one is put in force.
const EngineConfig& config_in_force();

// Makes `config` the one in force. A reference taken before stays valid (to the one it named).
void put_config_in_force(EngineConfig config);

}  // namespace orinth
