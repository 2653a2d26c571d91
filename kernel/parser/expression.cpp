// Expression parser: parse-tree expression nodes to Expr trees, with left folds and a depth bound.
#include "kernel/parser/expression.hpp"

#include <algorithm>

#include "kernel/parser/grammar.hpp"
#include "kernel/parser/literals.hpp"
#include "kernel/parser/parse_error.hpp"
#include "kernel/util/overload.hpp"

namespace orinth {
namespace {

constexpr std::uint32_t none = ParseTree::none;

// Where a finished node went: into the arena (`boxed`, the parent's child pointer) or into the
// expression the caller gave (`boxed` empty); with the levels of its tree (a leaf is 1).
struct Built {
    ExprPtr boxed;
    int height;
};

class ExpressionParser {
public:
    // The arena pointer is held by reference, so an arena created in box() becomes visible to the
    // caller.
    ExpressionParser(const ParseTree& tree, std::shared_ptr<ExprArena>& arena) : t_(tree), arena_(arena) {}

    // Builds the expression of parse node n. Its top node is constructed in `*out` when out is
    // given (the top of a condition, a call argument), else in the arena; every node below it
    // goes to the arena directly. So each node is made once, where it stays, rather than built
    // by value and moved along the levels and into its box.
    //
    // One function walks every precedence level: single-child levels and parentheses are passed
    // through in a loop, and C++ recursion happens only where the result gains a level (an
    // operand, an index key, a call argument, the operand of a prefix chain). Recursion depth
    // is therefore bounded by the result's height, which is checked on the way in.
    Result<Built> build(std::uint32_t n, int level, Expr* out) {
        if (level > max_nesting_depth) return too_deep(t_.start(n));
        for (;;) {
            switch (t_.rule(n)) {
                case Rule::expression:
                    n = t_.first_child(n);
                    continue;
                case Rule::or_expr:
                case Rule::and_expr: {
                    std::uint32_t first = t_.first_child(n);
                    if (t_.next_sibling(n, first) == none) {
                        n = first;
                        continue;
                    }
                    return fold_logic(n, t_.rule(n) == Rule::or_expr ? BinOperator::Or : BinOperator::And, level, out);
                }
                case Rule::not_expr: {
                    std::uint32_t child = t_.first_child(n);
                    if (t_.rule(child) != Rule::not_expr) {
                        n = child;
                        continue;
                    }
                    return prefix_chain(n, Rule::not_expr, UnaryOperator::Not, level, out);
                }
                case Rule::comparison: {
                    std::uint32_t left = t_.first_child(n);
                    std::uint32_t op = t_.next_sibling(n, left);
                    if (op == none) {
                        n = left;
                        continue;
                    }
                    return comparison(n, left, op, level, out);
                }
                case Rule::additive:
                case Rule::multiplicative: {
                    std::uint32_t first = t_.first_child(n);
                    if (t_.next_sibling(n, first) == none) {
                        n = first;
                        continue;
                    }
                    return fold_arithmetic(n, level, out);
                }
                case Rule::unary: {
                    std::uint32_t child = t_.first_child(n);
                    if (t_.rule(child) != Rule::unary) {
                        n = child;
                        continue;
                    }
                    return prefix_chain(n, Rule::unary, UnaryOperator::Neg, level, out);
                }
                case Rule::accessor: {
                    std::uint32_t atom = t_.first_child(n);
                    if (t_.next_sibling(n, atom) == none) {
                        n = atom;
                        continue;
                    }
                    return postfix_chain(n, atom, level, out);
                }
                case Rule::atom: {
                    std::uint32_t child = t_.first_child(n);
                    if (child != none && t_.rule(child) == Rule::expression) {
                        n = child;  // parentheses leave no trace in the tree
                        continue;
                    }
                    return atom(child, level, out);
                }
                default:
                    return fail("Unexpected atom: " + std::string(rule_name(t_.rule(n))));
            }
        }
    }

private:
    const ParseTree& t_;
    std::shared_ptr<ExprArena>& arena_;

    std::unexpected<std::string> too_deep(std::uint32_t position) const {
        return fail("Parse error: " + positioned_error(t_.source, position, nesting_message));
    }

    // A finished node of the given height: in *out, or placed in the arena.
    template <class T>
    Built place(T&& value, int height, Expr* out) {
        if (out) {
            out->node = std::forward<T>(value);
            return Built{nullptr, height};
        }
        if (!arena_) arena_ = std::make_shared<ExprArena>();
        return Built{arena_->emplace(std::forward<T>(value)), height};
    }

    // A new node over children of the given height; refused when the tree gets too deep.
    template <class T>
    Result<Built> node(T&& value, int child_height, std::uint32_t position, Expr* out) {
        if (child_height + 1 > max_nesting_depth) return too_deep(position);
        return place(std::forward<T>(value), child_height + 1, out);
    }

    Result<Built> fold_logic(std::uint32_t n, BinOperator op, int level, Expr* out) {
        std::uint32_t child = t_.first_child(n);
        auto acc = build(child, level + 1, nullptr);
        if (!acc) return acc;
        for (child = t_.next_sibling(n, child); child != none;) {
            auto right = build(child, level + 1, nullptr);
            if (!right) return right;
            std::uint32_t next = t_.next_sibling(n, child);
            acc = node(Expr::BinOp{std::move(acc->boxed), op, std::move(right->boxed)}, std::max(acc->height, right->height),
                       t_.start(child), next == none ? out : nullptr);
            if (!acc) return acc;
            child = next;
        }
        return acc;
    }

    Result<Built> comparison(std::uint32_t n, std::uint32_t left_node, std::uint32_t op_node, int level, Expr* out) {
        auto left = build(left_node, level + 1, nullptr);
        if (!left) return left;
        std::string_view text = t_.text(op_node);
        BinOperator op;
        if (text == "==") op = BinOperator::Eq;
        else if (text == "!=") op = BinOperator::Ne;
        else if (text == ">") op = BinOperator::Gt;
        else if (text == "<") op = BinOperator::Lt;
        else if (text == ">=") op = BinOperator::Ge;
        else if (text == "<=") op = BinOperator::Le;
        else return fail("Unknown comparison op: " + std::string(text));
        std::uint32_t right_node = t_.next_sibling(n, op_node);
        auto right = build(right_node, level + 1, nullptr);
        if (!right) return right;
        return node(Expr::BinOp{std::move(left->boxed), op, std::move(right->boxed)}, std::max(left->height, right->height),
                    t_.start(right_node), out);
    }

    // additive: multiplicative (add_op multiplicative)*; multiplicative: unary (mul_op unary)*.
    Result<Built> fold_arithmetic(std::uint32_t n, int level, Expr* out) {
        bool additive = t_.rule(n) == Rule::additive;
        std::uint32_t child = t_.first_child(n);
        auto acc = build(child, level + 1, nullptr);
        if (!acc) return acc;
        for (std::uint32_t op_node = t_.next_sibling(n, child); op_node != none;) {
            std::string_view text = t_.text(op_node);
            BinOperator op;
            if (additive) {
                if (text == "+") op = BinOperator::Add;
                else if (text == "-") op = BinOperator::Sub;
                else return fail("Unknown additive op: " + std::string(text));
            } else {
                if (text == "*") op = BinOperator::Mul;
                else if (text == "/") op = BinOperator::Div;
                else if (text == "%") op = BinOperator::Mod;
                else return fail("Unknown multiplicative op: " + std::string(text));
            }
            std::uint32_t operand = t_.next_sibling(n, op_node);
            auto right = build(operand, level + 1, nullptr);
            if (!right) return right;
            op_node = t_.next_sibling(n, operand);
            acc = node(Expr::BinOp{std::move(acc->boxed), op, std::move(right->boxed)},
                       std::max(acc->height, right->height), t_.start(operand), op_node == none ? out : nullptr);
            if (!acc) return acc;
        }
        return acc;
    }

    // "!" not_expr or "-" unary, repeated: walk down the chain, build its operand, wrap it back up.
    Result<Built> prefix_chain(std::uint32_t top, Rule rule, UnaryOperator op, int level, Expr* out) {
        int count = 0;
        std::uint32_t inner = top;
        while (t_.rule(t_.first_child(inner)) == rule) {
            inner = t_.first_child(inner);
            ++count;
        }
        auto acc = build(t_.first_child(inner), level + 1, nullptr);
        if (!acc) return acc;
        for (int wrapped = 1; wrapped <= count; ++wrapped) {
            if (acc->height + 1 > max_nesting_depth) {
                // The operator that would add the level too many: count - wrapped steps below top.
                std::uint32_t at = top;
                for (int i = 0; i < count - wrapped; ++i) at = t_.first_child(at);
                return too_deep(t_.start(at));
            }
            acc = node(Expr::UnaryOp{op, std::move(acc->boxed)}, acc->height, t_.start(top), wrapped == count ? out : nullptr);
        }
        return acc;
    }

    Result<Built> postfix_chain(std::uint32_t n, std::uint32_t atom_node, int level, Expr* out) {
        auto acc = build(atom_node, level + 1, nullptr);
        if (!acc) return acc;
        for (std::uint32_t c = t_.next_sibling(n, atom_node); c != none;) {
            std::uint32_t next = t_.next_sibling(n, c);
            Expr* target = next == none ? out : nullptr;
            if (t_.rule(c) == Rule::index_access) {
                auto key = build(t_.first_child(c), level + 1, nullptr);
                if (!key) return key;
                acc = node(Expr::Index{std::move(acc->boxed), std::move(key->boxed)}, std::max(acc->height, key->height),
                           t_.start(c), target);
            } else {
                acc = node(Expr::DotAccess{std::move(acc->boxed), std::string(t_.text(t_.first_child(c)))}, acc->height,
                           t_.start(c), target);
            }
            if (!acc) return acc;
            c = next;
        }
        return acc;
    }

    // The content of an atom (none for the literal "null").
    Result<Built> atom(std::uint32_t child, int level, Expr* out) {
        if (child == none) return place(Expr::Null{}, 1, out);
        std::string_view text = t_.text(child);
        switch (t_.rule(child)) {
            case Rule::func_call: {
                Expr::FuncCall call{std::string(t_.text(t_.first_child(child))), {}};
                std::size_t count = 0;
                for (std::uint32_t c : t_.children(child)) count += t_.rule(c) == Rule::expression;
                call.args.resize(count);  // arguments are held by value: each is built in its place
                std::size_t i = 0;
                int height = 0;
                for (std::uint32_t c : t_.children(child)) {
                    if (t_.rule(c) != Rule::expression) continue;
                    auto arg = build(c, level + 1, &call.args[i++]);
                    if (!arg) return arg;
                    height = std::max(height, arg->height);
                }
                return node(std::move(call), height, t_.start(child), out);
            }
            case Rule::address: return place(Expr::Address{std::string(text)}, 1, out);
            case Rule::identifier:
                if (text == "null") return place(Expr::Null{}, 1, out);
                return place(Expr::Identifier{std::string(text)}, 1, out);
            case Rule::string_literal: return place(Expr::Str{std::string(text.substr(1, text.size() - 2))}, 1, out);
            case Rule::number:
                if (text.find('.') != std::string_view::npos) return place(Expr::Float{read_float_literal(text)}, 1, out);
                else {
                    auto value = read_int_literal(text);
                    if (!value) return std::unexpected(value.error());
                    return place(Expr::Int{*value}, 1, out);
                }
            case Rule::boolean: return place(Expr::Bool{text == "true"}, 1, out);
            default: return fail("Unexpected atom: " + std::string(rule_name(t_.rule(child))));
        }
    }
};

// Makes the pointers from the top's own part of the tree (the top, and the arguments it holds
// by value, all the way down) into the arena share in `arena`, which keeps the whole tree alive.
void hold_arena(Expr& top, const std::shared_ptr<const void>& arena) {
    auto hold = [&arena](ExprPtr& child) { child = ExprPtr(arena, child.get()); };
    std::visit(Overload{
                   [&](Expr::BinOp& e) {
                       hold(e.left);
                       hold(e.right);
                   },
                   [&](Expr::UnaryOp& e) { hold(e.expr); },
                   [&](Expr::Index& e) {
                       hold(e.object);
                       hold(e.key);
                   },
                   [&](Expr::DotAccess& e) { hold(e.object); },
                   [&](Expr::FuncCall& e) {
                       for (Expr& arg : e.args) hold_arena(arg, arena);
                   },
                   [](auto&) {},
               },
               top.node);
}

}  // namespace

Result<Expr> parse_expression(const ParseTree& tree, std::uint32_t node, std::shared_ptr<ExprArena>& arena) {
    Expr top;
    auto built = ExpressionParser(tree, arena).build(node, 1, &top);
    if (!built) return std::unexpected(built.error());
    if (arena) hold_arena(top, arena);
    return top;
}

}  // namespace orinth
