// The expression parser: folds the expression nodes of a parse tree into an Expr tree.
#pragma once

#include <cstdint>
#include <memory>

#include "kernel/ast/expr.hpp"
#include "kernel/parser/parse_tree.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// `node` is an `expression` node of `tree`. Precedence comes from the grammar; this only folds
// operand lists into left-associative binary trees and reads literals. A tree deeper than
// max_nesting_depth levels is refused with the positioned "nesting deeper than 1000 levels"
// parse error, so later recursive walks (evaluation, JSON, text form) stay bounded.
//
// The nodes below the top are placed in `arena` (created on first need, so several expressions
// can share one); the returned expression keeps the arena alive.
Result<Expr> parse_expression(const ParseTree& tree, std::uint32_t node, std::shared_ptr<ExprArena>& arena);

}  // namespace orinth
