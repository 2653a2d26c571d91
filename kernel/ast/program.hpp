// The program tree: what the front end builds from source and the engine runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "kernel/ast/enums.hpp"
#include "kernel/ast/expr.hpp"
#include "kernel/ast/value.hpp"

namespace orinth {

// Where a piece of a program starts in its source text: line and column from 1, columns counted in
// characters. Line 0 means the piece was not built from source. Positions are for messages to
// people (the linter, failure reasons); they are not part of the tree's JSON form.
struct SourcePos {
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

struct ContextBlock {
    std::optional<std::string> id;
    ValueMap data;  // keys as written; addresses keep their "$"
    // Every pair's key with its position, in source order (a repeated key appears each time).
    std::vector<std::pair<std::string, SourcePos>> key_positions;
};

struct MetaBlock {
    std::optional<std::string> intent;
    std::optional<SafetyLevel> safety;
    ValueMap extra;
    SourcePos intent_pos;
    SourcePos safety_pos;
    // The "_safety" value as written when it names no level (a string no level reads, or a value
    // that is not a string); absent when it names one or when there is no "_safety". The gate
    // treats such a node as L4. Not part of the program's JSON form.
    std::optional<std::string> unknown_safety;
};

struct InputBinding {
    std::string address;
    std::optional<std::string> alias;
    InputSource source;
    SourcePos pos;      // of the binding's own address
    SourcePos ref_pos;  // of the address inside "Ref(...)", for a Ref source
};

struct OutputBinding {
    std::string address;
    OrinthType declared_type = OrinthType::JSON;
    SourcePos pos;
};

struct Assertion {
    Expr condition;
    HaltAction on_fail;
    SourcePos pos;  // of the "ASSERT" keyword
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
    SourcePos pos;            // of the node's id
    SourcePos condition_pos;  // of the condition's expression
    SourcePos code_pos;       // of the code's first character (after the trimmed white space)
    // The white space before the code's first line on its own source line, when the code starts
    // on a line of its own (empty when it follows the opening brace): trimming took it away, and
    // a Python block needs it back to keep its body's depth. Not part of the JSON form.
    std::string code_indent;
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

// The text of to_json(program) (pretty: as write_json_pretty gives it), written straight into
// one buffer without building the document.
std::string write_program_json(const OrinthProgram& program, bool pretty);
void write_json(JsonWriter& out, const OrinthProgram& program);

}  // namespace orinth
