// The engine's parts, made from its configuration.
#include "kernel/executor/engine.hpp"

namespace orinth {

Engine::Engine(EngineConfig config)
    : config_(std::move(config)),
      eval_budget_(EvalBudget::of(config_.eval_max_value_bytes)),
      catalogue_(OslRegistry::load()),
      guest_slots_(config_.max_guests) {}

}  // namespace orinth
