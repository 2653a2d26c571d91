// Expression parser: parse-tree expression nodes to Expr trees, with left folds and a depth bound.
#include "kernel/parser/expression.hpp"

#include <algorithm>

#include "kernel/parser/grammar.hpp"
#include "kernel/parser/literals.hpp"
#include "kernel/parser/parse_error.hpp"

namespace orinth {
namespace {

constexpr std::uint32_t none = ParseTree::none;

// An expression under construction, held by value: it is boxed only when it becomes the child
// of another node, so the top of a condition and call arguments need no box of their own.
struct Built {
    Expr expr;
    int height;  // levels of the tree: a leaf is 1
};

class ExpressionParser {
public:
    // The arena pointer is held by reference, so an arena created in box() becomes visible to the
    // caller.
    ExpressionParser(const ParseTree& tree, std::shared_ptr<ExprArena>& arena) : t_(tree), arena_(arena) {}

    // One function walks every precedence level: single-child levels and parentheses are passed
    // through in a loop, and C++ recursion happens only where the result gains a level (an
    // operand, an index key, a call argument, the operand of a prefix chain). Recursion depth
    // is therefore bounded by the result's height, which is checked on the way in.
    Result<Built> build(std::uint32_t n, int level) {
        // Limits the recursion on the way down, while node() limits the height on the way up. Both
        // are needed: a + b + c + d recurses only to level 2, yet its left fold is 4 levels high.
        if (level > max_nesting_depth) return too_deep(t_.start(n));
        for (;;) {
            switch (t_.rule(n)) {
                case Rule::expression:
                    n = t_.first_child(n);
                    continue;
                case Rule::or_expr:
                case Rule::and_expr: {
                    std::uint32_t first = t_.first_child(n);
                    // A lone child means no operator was written at this level. Moving on in the
                    // loop keeps `level` unchanged, so the many precedence levels around a plain
                    // name do not count as depth.
                    if (t_.next_sibling(n, first) == none) {
                        n = first;
                        continue;
                    }
                    return fold_logic(n, t_.rule(n) == Rule::or_expr ? BinOperator::Or : BinOperator::And, level);
                }
                case Rule::not_expr: {
                    std::uint32_t child = t_.first_child(n);
                    if (t_.rule(child) != Rule::not_expr) {
                        n = child;
                        continue;
                    }
                    return prefix_chain(n, Rule::not_expr, UnaryOperator::Not, level);
                }
                case Rule::comparison: {
                    std::uint32_t left = t_.first_child(n);
                    std::uint32_t op = t_.next_sibling(n, left);
                    if (op == none) {
                        n = left;
                        continue;
                    }
                    return comparison(n, left, op, level);
                }
                case Rule::additive:
                case Rule::multiplicative: {
                    std::uint32_t first = t_.first_child(n);
                    if (t_.next_sibling(n, first) == none) {
                        n = first;
                        continue;
                    }
                    return fold_arithmetic(n, level);
                }
                case Rule::unary: {
                    std::uint32_t child = t_.first_child(n);
                    if (t_.rule(child) != Rule::unary) {
                        n = child;
                        continue;
                    }
                    return prefix_chain(n, Rule::unary, UnaryOperator::Neg, level);
                }
                case Rule::accessor: {
                    std::uint32_t atom = t_.first_child(n);
                    if (t_.next_sibling(n, atom) == none) {
                        n = atom;
                        continue;
                    }
                    return postfix_chain(n, atom, level);
                }
                case Rule::atom: {
                    std::uint32_t child = t_.first_child(n);
                    // An atom without a child is the literal "null"; it goes on to atom() as
                    // `none`.
                    if (child != none && t_.rule(child) == Rule::expression) {
                        n = child;  // parentheses leave no trace in the tree
                        continue;
                    }
                    return atom(child, level);
                }
                default:
                    return fail("Unexpected atom: " + std::string(rule_name(t_.rule(n))));
            }
        }
    }

private:
    const ParseTree& t_;
    std::shared_ptr<ExprArena>& arena_;

    // A child node: placed in the arena, the top of the tree holds it.
    ExprPtr box(Expr&& e) {
        // Created with the first boxed child, so an expression that is a single leaf needs no
        // arena. If the caller passes an existing arena, the nodes are added to it.
        if (!arena_) arena_ = std::make_shared<ExprArena>();
        return arena_->add(std::move(e));
    }

    std::unexpected<std::string> too_deep(std::uint32_t position) const {
        return fail("Parse error: " + positioned_error(t_.source, position, nesting_message));
    }

    // A new node over children of the given height; refused when the tree gets too deep.
    Result<Built> node(Expr::Node value, int child_height, std::uint32_t position) const {
        // The new node is one level above its highest child. Without children the caller passes 0,
        // which gives height 1, the same as a leaf. `position` is only used to place the error.
        if (child_height + 1 > max_nesting_depth) return too_deep(position);
        return Built{Expr{std::move(value)}, child_height + 1};
    }

    Result<Built> leaf(Expr::Node value) const {
        return Built{Expr{std::move(value)}, 1};
    }

    Result<Built> fold_logic(std::uint32_t n, BinOperator op, int level) {
        std::uint32_t child = t_.first_child(n);
        auto acc = build(child, level + 1);
        if (!acc) return acc;
        // The children here are operands only; unlike in fold_arithmetic(), no operator nodes
        // stand between them. Three operands a, b, c fold to ((a, b), c) with height 3.
        for (child = t_.next_sibling(n, child); child != none; child = t_.next_sibling(n, child)) {
            auto right = build(child, level + 1);
            if (!right) return right;
            // Only `expr` is moved out, so both heights can still be read in the same call,
            // whatever order the arguments are evaluated in.
            acc = node(Expr::BinOp{box(std::move(acc->expr)), op, box(std::move(right->expr))}, std::max(acc->height, right->height),
                       t_.start(child));
            if (!acc) return acc;
        }
        return acc;
    }

    Result<Built> comparison(std::uint32_t n, std::uint32_t left_node, std::uint32_t op_node, int level) {
        auto left = build(left_node, level + 1);
        if (!left) return left;
        // The operator is recognized by its source text, after the left side has been built, so an
        // error in the left side is reported first.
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
        auto right = build(right_node, level + 1);
        if (!right) return right;
        return node(Expr::BinOp{box(std::move(left->expr)), op, box(std::move(right->expr))}, std::max(left->height, right->height),
                    t_.start(right_node));
    }

    // additive: multiplicative (add_op multiplicative)*; multiplicative: unary (mul_op unary)*.
    Result<Built> fold_arithmetic(std::uint32_t n, int level) {
        bool additive = t_.rule(n) == Rule::additive;
        std::uint32_t child = t_.first_child(n);
        auto acc = build(child, level + 1);
        if (!acc) return acc;
        // Children alternate operand, operator, operand, so each round takes two. For 10 - 3 - 2
        // the accumulator goes from 10 to (10 - 3) to ((10 - 3) - 2), which is 5; grouping from
        // the right would give 9.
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
            auto right = build(operand, level + 1);
            if (!right) return right;
            acc = node(Expr::BinOp{box(std::move(acc->expr)), op, box(std::move(right->expr))},
                       std::max(acc->height, right->height), t_.start(operand));
            if (!acc) return acc;
            op_node = t_.next_sibling(n, operand);
        }
        return acc;
    }

    // "!" not_expr or "-" unary, repeated: walk down the chain, build its operand, wrap it back up.
    Result<Built> prefix_chain(std::uint32_t top, Rule rule, UnaryOperator op, int level) {
        int count = 0;
        std::uint32_t inner = top;
        // Each operator adds one nested node of the same rule. For "--x" the walk makes two steps,
        // so count is 2 and `inner` is the third node, whose child is the operand.
        while (t_.rule(t_.first_child(inner)) == rule) {
            inner = t_.first_child(inner);
            ++count;
        }
        // The whole chain costs one level of recursion, however long it is; its real depth is
        // checked while wrapping.
        auto acc = build(t_.first_child(inner), level + 1);
        if (!acc) return acc;
        for (int wrapped = 1; wrapped <= count; ++wrapped) {
            if (acc->height + 1 > max_nesting_depth) {
                // The operator that would add the level too many: count - wrapped steps below top.
                std::uint32_t at = top;
                // The first wrap belongs to the innermost operator. With count 5 and wrapped 2,
                // the operator sits 3 steps below top.
                for (int i = 0; i < count - wrapped; ++i) at = t_.first_child(at);
                return too_deep(t_.start(at));
            }
            // This cannot fail, because the same bound was tested just above. That test is made
            // here, and not left to node(), so that the error points at the operator concerned and
            // not at the start of the chain.
            acc = node(Expr::UnaryOp{op, box(std::move(acc->expr))}, acc->height, t_.start(top));
        }
        return acc;
    }

    Result<Built> postfix_chain(std::uint32_t n, std::uint32_t atom_node, int level) {
        auto acc = build(atom_node, level + 1);
        if (!acc) return acc;
        // Each access wraps everything to its left: a[b].c becomes a DotAccess over an Index, with
        // heights 1, 2 and 3. The key is a separate subtree, so a deep key can decide the height.
        for (std::uint32_t c = t_.next_sibling(n, atom_node); c != none; c = t_.next_sibling(n, c)) {
            if (t_.rule(c) == Rule::index_access) {
                auto key = build(t_.first_child(c), level + 1);
                if (!key) return key;
                acc = node(Expr::Index{box(std::move(acc->expr)), box(std::move(key->expr))}, std::max(acc->height, key->height),
                           t_.start(c));
            } else {
                std::string field(t_.text(t_.first_child(c)));
                acc = node(Expr::DotAccess{box(std::move(acc->expr)), std::move(field)}, acc->height, t_.start(c));
            }
            if (!acc) return acc;
        }
        return acc;
    }

    // The content of an atom (none for the literal "null").
    Result<Built> atom(std::uint32_t child, int level) {
        if (child == none) return leaf(Expr::Null{});
        std::string_view text = t_.text(child);
        switch (t_.rule(child)) {
            case Rule::func_call: {
                Expr::FuncCall call{std::string(t_.text(t_.first_child(child))), {}};
                // Arguments are stored by value but still count as a level below the call. Staying
                // at 0 without arguments gives the call height 1.
                int height = 0;
                for (std::uint32_t c : t_.children(child)) {
                    // The children also include the function's name, which is not an argument.
                    if (t_.rule(c) != Rule::expression) continue;
                    auto arg = build(c, level + 1);
                    if (!arg) return arg;
                    call.args.push_back(std::move(arg->expr));
                    height = std::max(height, arg->height);
                }
                return node(std::move(call), height, t_.start(child));
            }
            case Rule::address: return leaf(Expr::Address{std::string(text)});
            case Rule::identifier:
                // The word can also arrive as an identifier node; it gives the same Null as the
                // atom without a child.
                if (text == "null") return leaf(Expr::Null{});
                return leaf(Expr::Identifier{std::string(text)});
            // Drops the first and last byte, the quotes, and copies the rest as written; escape
            // sequences are not decoded here.
            case Rule::string_literal: return leaf(Expr::Str{std::string(text.substr(1, text.size() - 2))});
            case Rule::number:
                // The dot alone decides between Float and Int. Only the integer reader can report
                // an error, which is passed on unchanged.
                if (text.find('.') != std::string_view::npos) return leaf(Expr::Float{read_float_literal(text)});
                else {
                    auto value = read_int_literal(text);
                    if (!value) return std::unexpected(value.error());
                    return leaf(Expr::Int{*value});
                }
            case Rule::boolean: return leaf(Expr::Bool{text == "true"});
            default: return fail("Unexpected atom: " + std::string(rule_name(t_.rule(child))));
        }
    }
};

}  // namespace

Result<Expr> parse_expression(const ParseTree& tree, std::uint32_t node, std::shared_ptr<ExprArena>& arena) {
    // The root is level 1, matching the height of a leaf, so both depth checks use the same scale.
    auto built = ExpressionParser(tree, arena).build(node, 1);
    if (!built) return std::unexpected(built.error());
    // The root takes a share in the arena that holds its descendants. The pointer is still null if
    // the caller passed none and nothing was boxed. After an error, nodes that were already boxed
    // stay in the arena.
    if (arena) built->expr.storage = arena;
    return std::move(built->expr);
}

}  // namespace orinth
