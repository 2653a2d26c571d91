// The program tree: what the front end builds from source and the engine runs.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kernel/ast/enums.hpp"
#include "kernel/ast/expr.hpp"
#include "kernel/ast/value.hpp"

namespace orinth {

struct ContextBlock {
    std::optional<std::string> id;
    ValueMap data;  // keys as written; addresses keep their "$"
};

struct MetaBlock {
    std::optional<std::string> intent;
    std::optional<SafetyLevel> safety;
    ValueMap extra;
};

struct InputBinding {
    std::string address;
    std::optional<std::string> alias;
    InputSource source;
};

struct OutputBinding {
    std::string address;
    OrinthType declared_type = OrinthType::JSON;
};

struct Assertion {
    Expr condition;
    HaltAction on_fail;
};

struct ActionNode {
    std::string id;
    std::optional<MetaBlock> meta;
    std::optional<std::vector<InputBinding>> inputs;
    std::optional<Expr> condition;
    GuestLang language = GuestLang::Python;
    std::string code;
    std::optional<std::vector<OutputBinding>> outputs;
    std::optional<std::vector<Assertion>> validation;
    std::vector<std::string> depends_on;  // the address of every Ref input, in input order
};

struct RequestBlock {
    std::string id;
    std::optional<std::string> sender;
    std::optional<std::string> target;
    std::optional<ValueMap> context;
    std::optional<std::string> instructions;
    ValueMap data;
};

struct FailureBlock {
    std::string id;
    ValueMap data;
};

struct ParallelBlock {
    std::optional<std::string> id;
    std::vector<ActionNode> nodes;
};

// Alternatives in order: Context, Action, Request, Failure, Parallel.
using Block = std::variant<ContextBlock, ActionNode, RequestBlock, FailureBlock, ParallelBlock>;

struct RootBlock {
    std::string id;
    std::vector<Block> blocks;
};

struct OrinthProgram {
    std::vector<RootBlock> roots;
};

Json to_json(const ActionNode& node);
Json to_json(const Block& block);
Json to_json(const OrinthProgram& program);

}  // namespace orinth
