// The expression evaluator of conditions and assertions, and the truthiness rule that reads them.
#pragma once

#include "kernel/ast/expr.hpp"
#include "kernel/executor/ledger.hpp"
#include "kernel/json/json.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// The JSON value of `expr` against the ledger's current contents, or the first error met.
// Reads the ledger only. Integers keep their kind; every arithmetic result is a float (null when
// not finite).
Result<Json> eval_expr(const Expr& expr, const StateLedger& ledger);

// null is false; a boolean is itself; a number is true unless it equals zero; a string, array or
// object is true unless it is empty.
bool is_truthy(const Json& value);

// The language's equality: same JSON type and equal; an integer never equals a float, unsigned and
// signed integers of one value are equal; arrays and objects member by member under the same rule.
bool json_equal(const Json& left, const Json& right);

}  // namespace orinth
