// JSON form of the program tree: one member per field, absent optionals as null, members sorted.
#include "kernel/ast/program.hpp"

namespace orinth {
namespace {

// Builds the program's JSON document in nested steps: the program form calls the block form, which
// calls the node form, and small helpers turn optionals and vectors into values. An absent
// optional stays visible as null, which tells it apart from an empty one: inputs that were never
// given become null, while inputs given with no entries become []. Source positions are left out
// throughout. tree_writer.cpp writes the same document as text, so a member added, renamed or
// dropped here must change there too.
template <class T, class F>
Json optional_json(const std::optional<T>& field, F convert) {
    return field ? convert(*field) : Json();
}

Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json();
}

// Keeps the order of `items`; starting from Json::array() makes an empty vector give [] and not
// null.
template <class T, class F>
Json array_of(const std::vector<T>& items, F convert) {
    Json out = Json::array();
    for (const T& item : items) out.push_back(convert(item));
    return out;
}

Json meta_json(const MetaBlock& meta) {
    return Json::object({{"extra", to_json(meta.extra)},
                         {"intent", optional_text(meta.intent)},
                         {"safety", optional_json(meta.safety, [](SafetyLevel s) { return to_json(s); })}});
}

Json input_json(const InputBinding& input) {
    return Json::object({{"address", input.address},
                         {"alias", optional_text(input.alias)},
                         {"source", input.source.to_json()}});
}

Json output_json(const OutputBinding& output) {
    return Json::object({{"address", output.address}, {"declared_type", to_json(output.declared_type)}});
}

Json assertion_json(const Assertion& assertion) {
    return Json::object({{"condition", assertion.condition.to_json()},
                         {"on_fail", to_json(assertion.on_fail)}});
}

}  // namespace

// depends_on is a plain vector, so a node without dependencies gives [] there, unlike inputs,
// outputs and validation, which can also be null.
Json to_json(const ActionNode& node) {
    return Json::object({
        {"code", node.code},
        {"condition", optional_json(node.condition, [](const Expr& e) { return e.to_json(); })},
        {"depends_on", node.depends_on},
        {"id", node.id},
        {"inputs", optional_json(node.inputs, [](const auto& v) { return array_of(v, input_json); })},
        {"language", to_json(node.language)},
        {"meta", optional_json(node.meta, meta_json)},
        {"outputs", optional_json(node.outputs, [](const auto& v) { return array_of(v, output_json); })},
        {"validation",
         optional_json(node.validation, [](const auto& v) { return array_of(v, assertion_json); })},
    });
}

// Wraps the block in an object with one member named after the alternative: a failure with id "f1"
// and no data gives {"Failure":{"data":{},"id":"f1"}}. The visitor has no catch-all, so a new
// alternative of Block does not compile until it gets an overload here.
Json to_json(const Block& block) {
    struct Visitor {
        Json operator()(const ContextBlock& b) const {
            return Json::object({{"Context", Json::object({{"data", to_json(b.data)},
                                                           {"id", optional_text(b.id)}})}});
        }
        // The argument is an ActionNode, so the overload for nodes is the exact match; going
        // through the Block overload would come back here without end.
        Json operator()(const ActionNode& b) const { return Json::object({{"Action", to_json(b)}}); }
        Json operator()(const RequestBlock& b) const {
            return Json::object({{"Request", Json::object({
                {"context", optional_json(b.context, [](const ValueMap& m) { return to_json(m); })},
                {"data", to_json(b.data)},
                {"id", b.id},
                {"instructions", optional_text(b.instructions)},
                {"sender", optional_text(b.sender)},
                {"target", optional_text(b.target)},
            })}});
        }
        Json operator()(const FailureBlock& b) const {
            return Json::object({{"Failure", Json::object({{"data", to_json(b.data)}, {"id", b.id}})}});
        }
        Json operator()(const ParallelBlock& b) const {
            return Json::object({{"Parallel", Json::object({
                {"id", optional_text(b.id)},
                {"nodes", array_of(b.nodes, [](const ActionNode& n) { return to_json(n); })},
            })}});
        }
    };
    return std::visit(Visitor{}, block);
}

// The lambdas pick the overload: the bare name to_json stands for several functions, from which
// array_of could not deduce F.
Json to_json(const OrinthProgram& program) {
    return Json::object({{"roots", array_of(program.roots, [](const RootBlock& root) {
        return Json::object({{"blocks", array_of(root.blocks, [](const Block& b) { return to_json(b); })},
                             {"id", root.id}});
    })}});
}

}  // namespace orinth
