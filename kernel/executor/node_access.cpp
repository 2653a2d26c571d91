// Resolving a node's "_secrets" and "_egress" for one attempt.
#include "kernel/executor/node_access.hpp"

#include <cstdio>
#include <cstdlib>
#include <variant>

#include "kernel/sandbox/containment.hpp"
#include "kernel/util/text.hpp"

namespace orinth {

// No meta, no such key and a value that is not a string all come back as nullopt, so callers
// cannot tell them apart.
std::optional<std::string> meta_text(const ActionNode& node, std::string_view key) {
    if (!node.meta) return std::nullopt;
    auto it = node.meta->extra.find(key);
    if (it == node.meta->extra.end()) return std::nullopt;
    const std::string* text = std::get_if<std::string>(&it->second.value);
    if (text == nullptr) return std::nullopt;
    // All quotes at both ends go, not just one pair; a text of nothing but quotes becomes an empty
    // string, which still counts as present.
    std::string_view value = *text;
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    return std::string(value);
}

// An error here becomes a Refused guest failure in execute_single_node, which may_retry turns
// down, so the node is neither run again nor healed.
Result<NodeAccess> node_access(const ActionNode& node, SafetyLevel level, const SecretStore& store,
                               const EngineConfig& settings) {
    NodeAccess access;
    const auto level_index = static_cast<unsigned>(static_cast<SafetyLevel::Value>(level));
    if (auto names = meta_text(node, "_secrets")) {
        const auto list = comma_list(*names);
        // An empty list passes at any level. With a minimum of 2, level index 1 is refused and 2
        // goes on.
        if (!list.empty() && level_index < settings.secrets_min_level)
            return fail("node " + node.id + " names secrets but runs at " + std::string(level.label()) +
                        "; this server gives secrets only from L" + std::to_string(settings.secrets_min_level) +
                        " up (ORINTH_SECRETS_MIN_LEVEL)");
        for (const auto& name : list) {
            // One unknown name fails the whole node; the message carries the name only.
            const std::string* value = store.find(name);
            if (value == nullptr)
                return fail("node " + node.id + " names secret " + name + ", which this server does not have");
            access.secrets.push_back(name + "=" + *value);
        }
    }
    const bool networked = level == SafetyLevel::L3NetEgress || level == SafetyLevel::L4SystemRoot;
    // Below L3 an _egress entry is ignored without being parsed, so even a malformed one raises no
    // error there.
    if (auto hosts = meta_text(node, "_egress"); hosts && networked) {
        auto rules = parse_egress_rules(*hosts);
        if (!rules) return fail("node " + node.id + " has an _egress that is not a list of hosts: " + rules.error());
        access.egress = std::move(*rules);
    } else if (level == SafetyLevel::L3NetEgress && settings.egress == EgressMode::Strict) {
        // The default rules make the optional present, and that presence is what has
        // execute_single_node start a proxy. An L4 node without _egress gets none.
        access.egress.emplace();
    }
    return access;
}

SecretStore load_guest_access_or_exit(std::string_view program, const EngineConfig& settings) {
    SecretStore secrets = load_secrets_or_exit(program, settings.secrets_file.value_or(""));
    // Only strict together with require ends the process: ABI 3 exits with status 2, ABI 4 passes.
    if (settings.egress == EgressMode::Strict && settings.sandbox == SandboxMode::Require &&
        sandbox::host_support().landlock_abi < 4) {
        // A string_view need not end in a null, so the length is passed as the precision, which
        // printf takes as an int.
        std::fprintf(stderr,
                     "%.*s: ORINTH_EGRESS=strict under ORINTH_SANDBOX=require needs Landlock's TCP rules (ABI 4), "
                     "this kernel offers ABI %d\n",
                     static_cast<int>(program.size()), program.data(), sandbox::host_support().landlock_abi);
        std::exit(2);
    }
    return secrets;
}

}  // namespace orinth
