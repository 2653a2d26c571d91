// The engine's parts, made from its configuration.
#include "kernel/executor/engine.hpp"

namespace orinth {

Engine::Engine(EngineConfig config, SecretStore secrets)
    : GuestHost(std::move(config)),
      eval_budget_(EvalBudget::of(this->config().eval_max_value_bytes)),
      catalogue_(OslRegistry::load()),
      secrets_(std::move(secrets)) {}

}  // namespace orinth
