// Which of a run's inputs a program reads.
#include "kernel/analysis/inputs_read.hpp"

#include <algorithm>

#include "kernel/analysis/ordering.hpp"
#include "kernel/analysis/source_form.hpp"

namespace orinth {

std::vector<std::string> unread_inputs(const OrinthProgram& program, const Json& inputs) {
    std::vector<std::string> warnings;
    // Inputs that are not an object have no addresses to check and give no warning.
    if (!inputs.is_object() || inputs.empty()) return warnings;
    // May hold an address several times; only membership counts.
    std::vector<std::string> read;
    for (const auto& root : program.roots) {
        // Covers the members of parallel blocks too, as action_nodes flattens them.
        for (const ActionNode* node : action_nodes(root.blocks)) {
            if (node->inputs)
                for (const auto& binding : *node->inputs)
                    if (binding.source.kind == InputSource::Ref) read.push_back(binding.source.ref);
            if (node->condition)
                for (std::string& address : addresses_read(*node->condition)) read.push_back(std::move(address));
            if (node->validation)
                for (const auto& assertion : *node->validation)
                    for (std::string& address : addresses_read(assertion.condition)) read.push_back(std::move(address));
        }
    }
    // The comparison is on the whole text, so an input key has to be spelled exactly as the
    // program's references are. Each key gives one warning at most.
    for (const auto& [address, value] : inputs.items())
        if (std::find(read.begin(), read.end(), address) == read.end())
            warnings.push_back("Input " + address + " is not read by any node");
    return warnings;
}

}  // namespace orinth
