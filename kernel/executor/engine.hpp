// The engine: the configuration it was built from and the state its executions share (the guest
// slots, as the GuestHost its guests run on; the evaluation budget, the intent catalogue, the
// named secrets), owned by one object instead of the process. Each program's main builds one; a
// Service holds it; each execution names it (ExecutionConfig::engine); a test builds its own from
// a literal configuration, and two engines in one process each keep to their own.
#pragma once

#include <memory>

#include "kernel/executor/eval.hpp"
#include "kernel/guest/guest_host.hpp"
#include "kernel/registry/registry.hpp"
#include "kernel/secrets/secret_store.hpp"

namespace orinth {

class Engine : public GuestHost {
public:
    // `secrets`: the named secrets nodes may receive (read in main by load_guest_access_or_exit).
    explicit Engine(EngineConfig config, SecretStore secrets = {});

    // What one evaluation of a condition or assertion may spend (ORINTH_EVAL_MAX_BYTES).
    const EvalBudget& eval_budget() const { return eval_budget_; }
    // The catalogue of standard intents the registry check of every execution reads (read-only).
    const OslRegistry& catalogue() const { return catalogue_; }
    // The secrets nodes may name in "_secrets", and the redactor of their values.
    const SecretStore& secrets() const { return secrets_; }

private:
    const EvalBudget eval_budget_;
    const OslRegistry catalogue_;
    const SecretStore secrets_;
};

// An engine shared by whoever runs executions on it.
using SharedEngine = std::shared_ptr<Engine>;

inline SharedEngine make_engine(EngineConfig config, SecretStore secrets = {}) {
    return std::make_shared<Engine>(std::move(config), std::move(secrets));
}

}  // namespace orinth
