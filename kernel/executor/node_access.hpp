// What a node may reach beyond its inputs: the secrets its "_secrets" names and the hosts its
// "_egress" lists, checked against the server's store and settings before any process starts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/ast/program.hpp"
#include "kernel/analysis/egress_rules.hpp"
#include "kernel/secrets/secret_store.hpp"
#include "kernel/settings/config_in_force.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// The text of a meta pair of the node ("_secrets"), quotes trimmed; none when the node has no such
// pair or its value is not a string.
std::optional<std::string> meta_text(const ActionNode& node, std::string_view key);

struct NodeAccess {
    // "NAME=value" of each secret the node names, in the order it names them.
    std::vector<std::string> secrets;
    // The hosts it may reach through the egress proxy; none: no proxy (the level decides alone).
    // An empty list reaches nothing.
    std::optional<std::vector<EgressRule>> egress;
};

// The node's access at `level` (the one its guest is confined to). Fails, with the node's
// message, on a secret the store lacks, secrets below ORINTH_SECRETS_MIN_LEVEL, or an "_egress"
// that is no list of host patterns.
Result<NodeAccess> node_access(const ActionNode& node, SafetyLevel level, const SecretStore& store,
                               const EngineConfig& settings);

// At a program's start, once its configuration is read: reads the secrets (load_secrets_or_exit),
// which the program's Engine then holds, and refuses ORINTH_EGRESS=strict under
// ORINTH_SANDBOX=require on a machine without Landlock's TCP rules, where no guest could be held
// to its proxy. On an error prints "<program>: <message>" and exits with status 2.
SecretStore load_guest_access_or_exit(std::string_view program, const EngineConfig& settings);

}  // namespace orinth
