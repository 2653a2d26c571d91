// The expression evaluator of conditions and assertions, and the truthiness rule that reads them.
#pragma once

#include "kernel/ast/expr.hpp"
#include "kernel/executor/ledger.hpp"
#include "kernel/json/json.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// What one evaluation may spend: no value it builds (a concatenated string, a list of keys) may
// exceed `max_value_bytes`, and the bytes it builds and compares in all stay within
// `max_work_bytes`. Program text is small, ledger values are not: without these, a short
// expression that doubles a large string a few times would take all the memory or a core.
struct EvalBudget {
    std::size_t max_value_bytes = 16 * 1024 * 1024;
    std::size_t max_work_bytes = 16 * max_value_bytes;

    // The budget of values up to `max_value_bytes` (ORINTH_EVAL_MAX_BYTES), work up to 16 times it.
    static EvalBudget of(std::size_t max_value_bytes);
};

// The JSON value of `expr` against the ledger's current contents, or the first error met.
// Reads the ledger only. Integers keep their kind; every arithmetic result is a float (null when
// not finite). Going over the budget (by default, the default setting's) is an error like any other.
Result<Json> eval_expr(const Expr& expr, const StateLedger& ledger);
Result<Json> eval_expr(const Expr& expr, const StateLedger& ledger, const EvalBudget& budget);

// null is false; a boolean is itself; a number is true unless it equals zero; a string, array or
// object is true unless it is empty.
bool is_truthy(const Json& value);

// The language's equality: same JSON type and equal; an integer never equals a float, unsigned and
// signed integers of one value are equal; arrays and objects member by member under the same rule.
bool json_equal(const Json& left, const Json& right);

}  // namespace orinth
