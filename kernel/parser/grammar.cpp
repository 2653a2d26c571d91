// The 60 rules of the Orinth grammar, in rule-number order, kept as data that the engine compiles.
#include "kernel/parser/grammar.hpp"

#include <array>

namespace orinth {
namespace {

using enum RuleKind;

// One line per rule. The engine's compiler reads these texts at first use; the native leaf
// scanners (leaf_scanners.cpp) must match exactly what the atomic definitions here match.
constexpr std::array<RuleDefinition, rule_count> rules = {{
    {Rule::EOI,                "EOI",                Normal, R"peg(END)peg"},
    {Rule::WHITESPACE,         "WHITESPACE",         Silent, R"peg(" " | "\t" | "\r" | "\n")peg"},
    {Rule::COMMENT,            "COMMENT",            Silent, R"peg("//" ~ (!"\n" ~ ANY)*)peg"},
    {Rule::program,            "program",            Normal, R"peg(SOI ~ root_block* ~ EOI)peg"},
    {Rule::root_block,         "root_block",         Normal, R"peg("§ROOT" ~ hash ~ "{" ~ block* ~ "}")peg"},
    {Rule::block,              "block",              Normal, R"peg(context_block | action_node | request_block | failure_block | parallel_block)peg"},
    {Rule::context_block,      "context_block",      Normal, R"peg("::CTX" ~ hash? ~ "{" ~ ctx_pair* ~ "}")peg"},
    {Rule::ctx_pair,           "ctx_pair",           Normal, R"peg((address | key) ~ ":" ~ value ~ ","?)peg"},
    {Rule::action_node,        "action_node",        Normal, R"peg("§ACT" ~ hash ~ "{" ~ act_content ~ "}")peg"},
    {Rule::request_block,      "request_block",      Normal, R"peg("§REQ" ~ hash ~ "{" ~ req_content ~ "}")peg"},
    {Rule::failure_block,      "failure_block",      Normal, R"peg("§FAIL" ~ hash ~ "{" ~ pair* ~ "}")peg"},
    {Rule::parallel_block,     "parallel_block",     Normal, R"peg("§PAR" ~ hash? ~ "{" ~ action_node+ ~ "}")peg"},
    {Rule::act_content,        "act_content",        Normal, R"peg(meta_block? ~ in_block? ~ condition_block? ~ exec_block ~ out_block? ~ val_block?)peg"},
    {Rule::req_content,        "req_content",        Normal, R"peg(sender_field? ~ target_field? ~ context_field? ~ instructions_field? ~ pair*)peg"},
    {Rule::sender_field,       "sender_field",       Normal, R"peg("::SENDER" ~ ":" ~ string_literal)peg"},
    {Rule::target_field,       "target_field",       Normal, R"peg("::TARGET" ~ ":" ~ string_literal)peg"},
    {Rule::context_field,      "context_field",      Normal, R"peg("::CONTEXT" ~ "{" ~ pair* ~ "}")peg"},
    {Rule::instructions_field, "instructions_field", Normal, R"peg("::INSTRUCTIONS" ~ "{" ~ string_literal ~ "}")peg"},
    {Rule::meta_block,         "meta_block",         Normal, R"peg("::META" ~ "{" ~ pair* ~ "}")peg"},
    {Rule::in_block,           "in_block",           Normal, R"peg("::IN" ~ "{" ~ (ref_pair | value_pair)* ~ "}")peg"},
    {Rule::condition_block,    "condition_block",    Normal, R"peg("::CONDITION" ~ "{" ~ expression ~ "}")peg"},
    {Rule::exec_block,         "exec_block",         Normal, R"peg("::EXEC<" ~ lang ~ ">" ~ "{" ~ code_payload ~ "}")peg"},
    {Rule::out_block,          "out_block",          Normal, R"peg("::OUT" ~ "{" ~ type_pair* ~ "}")peg"},
    {Rule::val_block,          "val_block",          Normal, R"peg("::VALIDATE" ~ "{" ~ assertion* ~ "}")peg"},
    {Rule::pair,               "pair",               Normal, R"peg(key ~ ":" ~ value ~ ","?)peg"},
    {Rule::value_pair,         "value_pair",         Normal, R"peg(address ~ ":" ~ value ~ ","?)peg"},
    {Rule::ref_pair,           "ref_pair",           Normal, R"peg(address ~ alias? ~ ":" ~ "Ref(" ~ address ~ ")" ~ ","?)peg"},
    {Rule::type_pair,          "type_pair",          Normal, R"peg(address ~ ":" ~ "Type<" ~ type_name ~ ">" ~ ","?)peg"},
    {Rule::alias,              "alias",              Normal, R"peg("[" ~ identifier ~ "]")peg"},
    {Rule::assertion,          "assertion",          Normal, R"peg("ASSERT" ~ expression ~ "OR" ~ halt_action)peg"},
    {Rule::halt_action,        "halt_action",        Normal, R"peg("HALT" | "RETRY" ~ ("(" ~ number ~ ")")? | "WARN")peg"},
    {Rule::expression,         "expression",         Normal, R"peg(or_expr)peg"},
    {Rule::or_expr,            "or_expr",            Normal, R"peg(and_expr ~ ("||" ~ and_expr)*)peg"},
    {Rule::and_expr,           "and_expr",           Normal, R"peg(not_expr ~ ("&&" ~ not_expr)*)peg"},
    {Rule::not_expr,           "not_expr",           Normal, R"peg("!" ~ not_expr | comparison)peg"},
    {Rule::comparison,         "comparison",         Normal, R"peg(additive ~ (comp_op ~ additive)?)peg"},
    {Rule::comp_op,            "comp_op",            Normal, R"peg("==" | "!=" | ">=" | "<=" | ">" | "<")peg"},
    {Rule::additive,           "additive",           Normal, R"peg(multiplicative ~ (add_op ~ multiplicative)*)peg"},
    {Rule::add_op,             "add_op",             Normal, R"peg("+" | "-")peg"},
    {Rule::multiplicative,     "multiplicative",     Normal, R"peg(unary ~ (mul_op ~ unary)*)peg"},
    {Rule::mul_op,             "mul_op",             Normal, R"peg("*" | "/" | "%")peg"},
    {Rule::unary,              "unary",              Normal, R"peg("-" ~ unary | accessor)peg"},
    {Rule::accessor,           "accessor",           Normal, R"peg(atom ~ (index_access | dot_access)*)peg"},
    {Rule::index_access,       "index_access",       Normal, R"peg("[" ~ expression ~ "]")peg"},
    {Rule::dot_access,         "dot_access",         Normal, R"peg("." ~ identifier)peg"},
    {Rule::atom,               "atom",               Normal, R"peg("(" ~ expression ~ ")" | func_call | string_literal | number | boolean | "null" | address | identifier)peg"},
    {Rule::func_call,          "func_call",          Normal, R"peg(identifier ~ "(" ~ (expression ~ ("," ~ expression)*)? ~ ")")peg"},
    {Rule::key,                "key",                Atomic, R"peg(("_" | ALPHA) ~ (ALNUM | "_" | ".")*)peg"},
    {Rule::value,              "value",              Normal, R"peg(string_literal | hash | number | boolean | address | "null")peg"},
    {Rule::lang,               "lang",               Normal, R"peg("PYTHON" | "JS" | "RUST" | "SQL" | "SHELL" | "TEXT_GEN" | "TEXT" | "WASM")peg"},
    {Rule::hash,               "hash",               Atomic, R"peg("0x" ~ (HEXDIGIT | ALPHA | "_")+)peg"},
    {Rule::address,            "address",            Atomic, R"peg("$" ~ "0x"? ~ (HEXDIGIT | ALPHA | "_")+)peg"},
    {Rule::type_name,          "type_name",          Normal, R"peg("Bool" | "Int" | "Float" | "String" | "JSON_String" | "JSON_Object" | "JSON" | "Blob" | "Tensor" | "Ref" | "Map" | "List" | "Table")peg"},
    {Rule::identifier,         "identifier",         Atomic, R"peg((ALPHA | "_") ~ (ALNUM | "_")*)peg"},
    {Rule::string_literal,     "string_literal",     Atomic, R"peg("\"" ~ (escape_char | !"\"" ~ !"\\" ~ ANY)* ~ "\"")peg"},
    {Rule::escape_char,        "escape_char",        Atomic, R"peg("\\" ~ ("\"" | "\\" | "n" | "r" | "t"))peg"},
    {Rule::number,             "number",             Atomic, R"peg("-"? ~ DIGIT+ ~ ("." ~ DIGIT+)?)peg"},
    {Rule::boolean,            "boolean",            Normal, R"peg("true" | "false")peg"},
    {Rule::code_payload,       "code_payload",       Atomic, R"peg((expr_braces | !"}" ~ ANY)*)peg"},
    {Rule::expr_braces,        "expr_braces",        Normal, R"peg("{" ~ code_payload ~ "}")peg"},
}};

// "(" of a parenthesised atom and of a call, "[" of an index, prefix "!" and "-", and a brace
// nested inside a code payload.
constexpr std::array<NestingOpener, 6> openers = {{
    {Rule::not_expr, "!"},
    {Rule::unary, "-"},
    {Rule::index_access, "["},
    {Rule::atom, "("},
    {Rule::func_call, "("},
    {Rule::expr_braces, "{"},
}};

// Compares the rule stored in each entry with the index it sits at. A table with too few lines is
// caught as well: the array has rule_count entries, and those left without an initialiser are
// zeroed, so their rule reads as EOI, number 0. With 59 lines, entry 59 would hold 0 instead of 59
// and the check fails; with 61 lines the array itself does not compile.
constexpr bool rules_in_order() {
    // Rule is a scoped enumeration and does not convert to an integer by itself, hence the cast.
    // If the lines of key (47) and value (48) were swapped, the loop would stop at i = 47, where
    // the entry holds 48.
    for (std::size_t i = 0; i < rules.size(); ++i)
        if (static_cast<std::size_t>(rules[i].rule) != i) return false;
    // Reaching this point proves that the numbers 0 to 59 each appear exactly once, so a
    // duplicated or forgotten rule cannot pass. Names, kinds and definitions are not looked at: a
    // renamed rule needs its enumerator, its name text and each definition that mentions it
    // changed together.
    return true;
}
// Evaluated while compiling, so a misplaced line stops the build and costs nothing at run time.
// rule_name depends on it because it indexes the table by rule number without searching; with two
// lines swapped it would return the wrong names. A new rule needs its enumerator, a larger
// rule_count and a table line at the same position.
static_assert(rules_in_order(), "the rule table must follow the enumeration order");

}  // namespace

// The span points at the constant table, so nothing is copied and it stays valid for the whole run
// of the program. The table is built at compile time, which makes this usable even while other
// static objects are being initialised. Position i in the span is the definition of rule number i.
std::span<const RuleDefinition> grammar_rules() { return rules; }

// A direct lookup without a range check: the argument must be a real enumerator below rule_count,
// not a cast from an arbitrary number. For example, Rule::hash is number 50 and reads entry 50.
// The view refers to a string literal, so callers may keep it without copying.
std::string_view rule_name(Rule rule) { return rules[static_cast<std::size_t>(rule)].name; }

// Unlike the rule table, this list is not indexed by rule number, and a rule counts only for the
// literal paired with it. That is why "(" appears twice, while the "-" of add_op and the "[" of
// alias open no level: neither leads back into an expression. In "-(-x)" the minus, the
// parenthesis and the inner minus are open together, which makes three levels. The parser refuses
// the level that takes the count above max_nesting_depth, so 1000 open levels pass and the next
// one fails. A new recursive construct needs an entry here, or its depth goes uncounted.
std::span<const NestingOpener> nesting_openers() { return openers; }

}  // namespace orinth
