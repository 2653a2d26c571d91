// The engine: the configuration it was built from and the state its executions share (the guest
// slots), owned by one object instead of the process. Each program's main builds one; a Service
// holds it; each execution names it (ExecutionConfig::engine); a test builds its own from a
// literal configuration, and two engines in one process each keep to their own.
#pragma once

#include <memory>

#include "kernel/executor/eval.hpp"
#include "kernel/executor/guest_slots.hpp"
#include "kernel/registry/registry.hpp"
#include "kernel/settings/engine_config.hpp"

namespace orinth {

class Engine {
public:
    explicit Engine(EngineConfig config);
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const EngineConfig& config() const { return config_; }
    // What one evaluation of a condition or assertion may spend (ORINTH_EVAL_MAX_BYTES).
    const EvalBudget& eval_budget() const { return eval_budget_; }
    GuestSlots& guest_slots() { return guest_slots_; }
    const GuestSlots& guest_slots() const { return guest_slots_; }
    // The catalogue of standard intents the registry check of every execution reads (read-only).
    const OslRegistry& catalogue() const { return catalogue_; }

private:
    // Declared first: the parts below are made from it.
    const EngineConfig config_;
    const EvalBudget eval_budget_;
    const OslRegistry catalogue_;
    GuestSlots guest_slots_;
};

// An engine shared by whoever runs executions on it.
using SharedEngine = std::shared_ptr<Engine>;

inline SharedEngine make_engine(EngineConfig config) { return std::make_shared<Engine>(std::move(config)); }

}  // namespace orinth
