// The configuration the engine's parts consult: put in force by each program's main once it has
// read its environment, and by the tests from literal configurations.
#pragma once

#include "kernel/settings/engine_config.hpp"

namespace orinth {

// The configuration in force: the defaults until one is put in force.
const EngineConfig& config_in_force();

// Makes `config` the one in force. A reference taken before stays valid (to the one it named).
void put_config_in_force(EngineConfig config);

}  // namespace orinth
