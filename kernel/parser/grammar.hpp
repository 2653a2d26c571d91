// The Orinth grammar as data: the rule enumeration, the 60 rule definitions and the nesting openers.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orinth {

// Rule numbers are the enumeration order; error messages sort expected rules by this number.
enum class Rule : std::uint8_t {
    EOI, WHITESPACE, COMMENT, program, root_block, block, context_block, ctx_pair, action_node,
    request_block, failure_block, parallel_block, act_content, req_content, sender_field,
    target_field, context_field, instructions_field, meta_block, in_block, condition_block,
    exec_block, out_block, val_block, pair, value_pair, ref_pair, type_pair, alias, assertion,
    halt_action, expression, or_expr, and_expr, not_expr, comparison, comp_op, additive, add_op,
    multiplicative, mul_op, unary, accessor, index_access, dot_access, atom, func_call, key, value,
    lang, hash, address, type_name, identifier, string_literal, escape_char, number, boolean,
    code_payload, expr_braces,
};
inline constexpr int rule_count = 60;

// normal: produces a node, skips white space and comments between sequence elements;
// atomic: produces one leaf node, no skipping inside, rules called inside leave no trace;
// silent: atomic and produces no node at all (WHITESPACE, COMMENT).
enum class RuleKind : std::uint8_t { Normal, Atomic, Silent };

struct RuleDefinition {
    Rule rule;
    std::string_view name;
    RuleKind kind;
    // PEG text: "literal", 'a'..'z', ANY, SOI, END (end of input), DIGIT, ALPHA, HEXDIGIT, ALNUM,
    // rule names, ~ (sequence), | (ordered choice), ? * + (postfix), ! (negative lookahead), ( ).
    std::string_view definition;
};

// All 60 rules in enumeration order.
std::span<const RuleDefinition> grammar_rules();
std::string_view rule_name(Rule rule);

// A literal that opens one nesting level inside the sequence of its rule, from its match to the
// end of that sequence. Together they cover every way the grammar can recurse, so a depth limit
// on them bounds the parser's work stack and every later tree walk.
struct NestingOpener {
    Rule rule;
    std::string_view literal;
};
std::span<const NestingOpener> nesting_openers();

inline constexpr int max_nesting_depth = 1000;
inline constexpr std::string_view nesting_message = "nesting deeper than 1000 levels";

}  // namespace orinth
