// Printing expressions in source form: each operator's binding strength decides the parentheses.
#include "kernel/analysis/source_form.hpp"

#include <algorithm>

#include "kernel/json/json.hpp"
#include "kernel/util/overload.hpp"

namespace orinth {
namespace {

// Binding strength, loosest first, as the grammar nests its rules.
enum Strength : int { OrLevel = 1, AndLevel, NotLevel, CompareLevel, AddLevel, MulLevel, NegLevel, PostfixLevel, Atom };

// The six comparison operators share the default, so an enumerator added to BinOperator without
// its own case here would print as a comparison.
Strength strength(BinOperator op) {
    switch (op) {
        case BinOperator::Or: return OrLevel;
        case BinOperator::And: return AndLevel;
        case BinOperator::Add:
        case BinOperator::Sub: return AddLevel;
        case BinOperator::Mul:
        case BinOperator::Div:
        case BinOperator::Mod: return MulLevel;
        default: return CompareLevel;
    }
}

// The switch names every enumerator and has no default; "?" is reached only by a value outside the
// enumeration.
std::string_view symbol(BinOperator op) {
    switch (op) {
        case BinOperator::Eq: return "==";
        case BinOperator::Ne: return "!=";
        case BinOperator::Gt: return ">";
        case BinOperator::Lt: return "<";
        case BinOperator::Ge: return ">=";
        case BinOperator::Le: return "<=";
        case BinOperator::Add: return "+";
        case BinOperator::Sub: return "-";
        case BinOperator::Mul: return "*";
        case BinOperator::Div: return "/";
        case BinOperator::Mod: return "%";
        case BinOperator::And: return "&&";
        case BinOperator::Or: return "||";
    }
    return "?";
}

// The generic last lambda takes literals, addresses, identifiers and calls. As Atom is the highest
// level, none of these is ever put in parentheses.
Strength strength(const Expr& expr) {
    return std::visit(Overload{
                          [](const Expr::BinOp& e) { return strength(e.op); },
                          [](const Expr::UnaryOp& e) { return e.op == UnaryOperator::Not ? NotLevel : NegLevel; },
                          [](const Expr::Index&) { return PostfixLevel; },
                          [](const Expr::DotAccess&) { return PostfixLevel; },
                          [](const auto&) { return Atom; },
                      },
                      expr.node);
}

// Declared ahead because the two overloads call each other: operands go through this one, which
// may add parentheses.
std::string print(const Expr& expr, int at_least);

// Adds no parentheses around the expression itself, so it suits the outermost expression and
// places already delimited, such as an index key or a call argument.
std::string print(const Expr& expr) {
    return std::visit(
        Overload{
            [](const Expr::Null&) -> std::string { return "null"; },
            [](const Expr::Bool& e) -> std::string { return e.value ? "true" : "false"; },
            [](const Expr::Int& e) -> std::string { return std::to_string(e.value); },
            [](const Expr::Float& e) -> std::string { return write_json(Json(e.value)); },
            [](const Expr::Str& e) -> std::string { return "\"" + e.value + "\""; },
            [](const Expr::Address& e) -> std::string { return e.value; },
            [](const Expr::Identifier& e) -> std::string { return e.value; },
            [](const Expr::BinOp& e) -> std::string {
                // For Sub the level is 5: the left side needs 5, the right side 6. A tree for (a -
                // b) - c therefore prints "a - b - c", while a - (b - c) keeps its parentheses,
                // without which it would read as the first tree.
                const int level = strength(e.op);
                // Comparisons do not chain: both sides bind tighter. The others fold to the left.
                const int left = level == CompareLevel ? level + 1 : level;
                return print(*e.left, left) + " " + std::string(symbol(e.op)) + " " + print(*e.right, level + 1);
            },
            [](const Expr::UnaryOp& e) -> std::string {
                // Not binds looser than comparison, so a negated a == b prints "!a == b", but a
                // negated a && b (2 against 3) prints "!(a && b)". Neg binds tighter than Mul, so
                // a negated product is parenthesised.
                return e.op == UnaryOperator::Not ? "!" + print(*e.expr, NotLevel) : "-" + print(*e.expr, NegLevel);
            },
            [](const Expr::Index& e) -> std::string { return print(*e.object, PostfixLevel) + "[" + print(*e.key) + "]"; },
            [](const Expr::DotAccess& e) -> std::string { return print(*e.object, PostfixLevel) + "." + e.field; },
            [](const Expr::FuncCall& e) -> std::string {
                std::string out = e.name + "(";
                // Arguments need no minimum strength, since the commas and the closing parenthesis
                // bound them.
                for (std::size_t i = 0; i < e.args.size(); ++i) out += (i ? ", " : "") + print(e.args[i]);
                return out + ")";
            },
        },
        expr.node);
}

// Equal strength stays bare; only a looser expression is wrapped. An Add (5) under a Mul, which
// asks for at least 6, becomes "(a + b) * c".
std::string print(const Expr& expr, int at_least) {
    std::string text = print(expr);
    return strength(expr) < at_least ? "(" + text + ")" : text;
}

// Walks the tree depth first and appends to `out`, which also serves as the record of what was
// already seen, so the caller must start with an empty vector to get the addresses of one
// expression alone.
void collect_addresses(const Expr& expr, std::vector<std::string>& out) {
    std::visit(Overload{
                   [&](const Expr::Address& e) {
                       // The linear search keeps first-occurrence order without a second
                       // container; its cost grows with the number of distinct addresses.
                       if (std::find(out.begin(), out.end(), e.value) == out.end()) out.push_back(e.value);
                   },
                   [&](const Expr::BinOp& e) {
                       // Left before right gives the order of writing: for $b > $a + $b the result
                       // is $b, $a.
                       collect_addresses(*e.left, out);
                       collect_addresses(*e.right, out);
                   },
                   [&](const Expr::UnaryOp& e) { collect_addresses(*e.expr, out); },
                   [&](const Expr::Index& e) {
                       collect_addresses(*e.object, out);
                       collect_addresses(*e.key, out);
                   },
                   [&](const Expr::DotAccess& e) { collect_addresses(*e.object, out); },
                   [&](const Expr::FuncCall& e) {
                       // Only the arguments can hold addresses; the function's name is not
                       // collected.
                       for (const Expr& arg : e.args) collect_addresses(arg, out);
                   },
                   [](const auto&) {},
               },
               expr.node);
}

}  // namespace

std::vector<std::string> addresses_read(const Expr& expr) {
    std::vector<std::string> out;
    collect_addresses(expr, out);
    return out;
}

std::string source_form(const Expr& expr) { return print(expr); }

// The condition is printed without outer parentheses even when it is an Or, which shows as "||"
// and so stays distinct from the keyword OR.
std::string source_form(const Assertion& assertion) {
    std::string out = "ASSERT " + print(assertion.condition) + " OR ";
    switch (assertion.on_fail.kind) {
        case HaltAction::Halt: return out + "HALT";
        case HaltAction::Warn: return out + "WARN";
        case HaltAction::Retry:
            out += "RETRY";
            // Tests whether a count is present, not its value: a count of 0 prints "RETRY(0)", an
            // absent one plain "RETRY".
            if (assertion.on_fail.retry_count) out += "(" + std::to_string(*assertion.on_fail.retry_count) + ")";
            return out;
    }
    // Reached only by a kind outside the enumeration; the text then ends after "OR ".
    return out;
}

}  // namespace orinth
