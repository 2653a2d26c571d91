// The engine's parts, made from its configuration.
#include "kernel/executor/engine.hpp"

namespace orinth {

Engine::Engine(EngineConfig config)
    : GuestHost(std::move(config)),
      eval_budget_(EvalBudget::of(this->config().eval_max_value_bytes)),
      catalogue_(OslRegistry::load()) {}

}  // namespace orinth
