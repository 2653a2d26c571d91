// Running one action node: one attempt (gate, condition, inputs, guest, typed outputs, assertions)
// and the retry loop that heals failed RETRY assertions.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "kernel/util/console_writer.hpp"
#include "kernel/ast/program.hpp"
#include "kernel/executor/driver.hpp"
#include "kernel/executor/ledger.hpp"
#include "kernel/executor/log.hpp"
#include "kernel/registry/registry.hpp"

namespace orinth {

// One attempt with `code`. The trace entry carries the outcome (`failed`); its `depends_on` and
// `heal_log` are left empty. `registry` is null when the registry check is off. The node, ledger,
// registry and config must outlive the awaited call.
boost::asio::awaitable<NodeTrace> execute_single_node(const ActionNode& node, StateLedger& ledger,
                                                      const OslRegistry* registry,
                                                      const ExecutionConfig& config, std::string code);

// Attempts until the node passes, fails for another reason than a RETRY assertion, healing is
// unavailable, or the retry budget is spent; the final trace entry carries the heal log.
boost::asio::awaitable<NodeTrace> run_node_with_retry(const ActionNode& node, StateLedger& ledger,
                                                      const OslRegistry* registry,
                                                      const ExecutionConfig& config);

// The node's inputs as the ledger binds them now, as its trace entry's "inputs" shows them:
// address -> input_preview of a Ref's value (null when the ledger has none) or of a literal.
Json input_previews(const ActionNode& node, const StateLedger& ledger);

// The largest count among the node's Retry assertions (3 for a Retry without count); 0 without any.
std::uint32_t retry_budget(const ActionNode& node);


}  // namespace orinth
