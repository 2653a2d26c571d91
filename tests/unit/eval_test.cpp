// Expression evaluator: results with their number kinds, every error text, truthiness, strict equality.
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "kernel/executor/eval.hpp"
#include "kernel/parser/grammar.hpp"

namespace orinth {
namespace {

// Small builders, so that cases read like the expressions they stand for.
Expr e_null() { return Expr{Expr::Null{}}; }
Expr e_bool(bool v) { return Expr{Expr::Bool{v}}; }
// Builds a literal, so e_int(-3) is an integer node, while e_neg(e_int(3)) is an operator applied
// to a literal and evaluates to the float -3.0. The cases use both forms on purpose and they are
// not interchangeable.
Expr e_int(std::int64_t v) { return Expr{Expr::Int{v}}; }
Expr e_float(double v) { return Expr{Expr::Float{v}}; }
Expr e_str(std::string v) { return Expr{Expr::Str{std::move(v)}}; }
Expr e_addr(std::string v) { return Expr{Expr::Address{std::move(v)}}; }
Expr e_ident(std::string v) { return Expr{Expr::Identifier{std::move(v)}}; }
// Children sit behind shared pointers to const nodes. Copying an operator node therefore copies
// pointers instead of whole subtrees, and one subtree can hang under several parents; doubled()
// relies on this.
ExprPtr box(Expr e) { return std::make_shared<const Expr>(std::move(e)); }
Expr e_bin(Expr l, BinOperator op, Expr r) { return Expr{Expr::BinOp{box(std::move(l)), op, box(std::move(r))}}; }
Expr e_not(Expr e) { return Expr{Expr::UnaryOp{UnaryOperator::Not, box(std::move(e))}}; }
Expr e_neg(Expr e) { return Expr{Expr::UnaryOp{UnaryOperator::Neg, box(std::move(e))}}; }
Expr e_index(Expr o, Expr k) { return Expr{Expr::Index{box(std::move(o)), box(std::move(k))}}; }
Expr e_dot(Expr o, std::string f) { return Expr{Expr::DotAccess{box(std::move(o)), std::move(f)}}; }
Expr e_call(std::string name, std::vector<Expr> args = {}) { return Expr{Expr::FuncCall{std::move(name), std::move(args)}}; }

using Op = BinOperator;

// Dereferences the reader's result without a check, so the text has to be valid JSON. The spelling
// fixes the number kind: "2" gives an integer and "2.0" a float, which json_equal tells apart.
Json parse(const char* text) { return *read_json(text); }

// Returns a new ledger on each call, so a test may write extra entries without affecting the
// others. The key "plain" has no dollar sign because it serves the identifier lookup, which uses
// the bare name as its key.
StateLedger fixture() {
    StateLedger ledger;
    const std::pair<const char*, const char*> entries[] = {
        {"$n", "2"},           {"$neg", "-2"},           {"$arr", "[10, 20]"},
        {"$ints", "[1, 2]"},   {"$obj", "{\"a\": 1}"},   {"$o", "{\"b\": 1, \"a\": 2}"},
        {"$s", "\"str\""},     {"$t", "true"},           {"$f", "false"},
        {"$big", "1e308"},     {"plain", "\"from ledger\""},
        {"$deep", "{\"rows\": [{\"id\": 7}, {\"id\": 8}]}"},
    };
    // An EXPECT is needed here because the ASSERT macros return without a value, which does not
    // compile in a function that returns a ledger.
    for (auto [address, value] : entries) EXPECT_TRUE(ledger.write(address, parse(value)));
    return ledger;
}

// One row of a test table. The builders ok() and err() fill it by position, so the order of the
// members matters.
struct Case {
    const char* what;
    Expr expr;
    std::string expected;  // compact JSON of the value, or the error message
    bool error = false;
};

// The expected text is compared byte for byte with the output of write_json: no spaces, and a
// string result carries its own quotes and escapes. The string ok is therefore written "\"ok\"" in
// C++.
Case ok(const char* what, Expr expr, std::string json) { return {what, std::move(expr), std::move(json), false}; }
// The message has to match in full, not just in part, so any rewording in the evaluator shows up
// here.
Case err(const char* what, Expr expr, std::string message) { return {what, std::move(expr), std::move(message), true}; }

// Evaluates each row against the same ledger, which is passed as const. A failed ASSERT returns
// from this helper only: the remaining rows of that table are skipped, but the calling test
// carries on with its next statement.
void run_cases(const std::vector<Case>& cases, const StateLedger& ledger) {
    for (const Case& c : cases) {
        auto result = eval_expr(c.expr, ledger);
        if (c.error) {
            // The streamed text is evaluated only when the assertion fails, that is, when a value
            // exists, so dereferencing the result here is valid. The same holds in reverse for
            // result.error() in the other branch.
            ASSERT_FALSE(result) << c.what << " gave " << write_json(*result);
            EXPECT_EQ(result.error(), c.expected) << c.what;
        } else {
            ASSERT_TRUE(result) << c.what << " failed: " << result.error();
            // The compact text tells the kinds apart: 3 is an integer, 3.0 a float.
            EXPECT_EQ(write_json(*result), c.expected) << c.what;
        }
    }
}

// A missing address is an error, whereas an identifier without a ledger entry falls back to its
// own name as a string. Infinity is expected as null because JSON has no notation for it; the text
// alone cannot tell it from a real null.
TEST(Eval, LiteralsAndNames) {
    StateLedger ledger = fixture();
    run_cases({
        ok("null", e_null(), "null"),
        ok("bool", e_bool(true), "true"),
        ok("int", e_int(5), "5"),
        ok("negative int", e_int(-3), "-3"),
        ok("float", e_float(2.0), "2.0"),
        ok("infinite float", e_float(std::numeric_limits<double>::infinity()), "null"),
        ok("string", e_str("a\"b"), "\"a\\\"b\""),
        ok("address", e_addr("$arr"), "[10,20]"),
        err("missing address", e_addr("$missing"), "Address $missing not found in ledger"),
        err("address is exact", e_addr("n"), "Address n not found in ledger"),
        ok("identifier without key is its name", e_ident("ok"), "\"ok\""),
        ok("identifier with key reads the ledger", e_ident("plain"), "\"from ledger\""),
    }, ledger);

    // Literal integers keep the kind the reader would give them.
    EXPECT_TRUE(eval_expr(e_int(5), ledger)->is_number_unsigned());
    // is_number_integer() is true for signed and unsigned integers alike, so the next check is
    // needed to pin the negative literal to the signed kind.
    EXPECT_TRUE(eval_expr(e_int(-5), ledger)->is_number_integer());
    EXPECT_FALSE(eval_expr(e_int(-5), ledger)->is_number_unsigned());
}

// Arithmetic on two numbers yields a float even for whole operands, so 1 + 2 is 3.0. The remainder
// takes the sign of the left operand: -7 % 3 is -1.0 and 7 % -3 is 1.0. 1e308 * 10 exceeds the
// range of a double and prints as null instead of failing. A negative zero divisor counts as zero.
// Type errors show both operands as compact JSON, left one first.
TEST(Eval, ArithmeticGivesFloats) {
    StateLedger ledger = fixture();
    run_cases({
        ok("$n + 1", e_bin(e_addr("$n"), Op::Add, e_int(1)), "3.0"),
        ok("1 + 2", e_bin(e_int(1), Op::Add, e_int(2)), "3.0"),
        ok("10 - 2.5", e_bin(e_int(10), Op::Sub, e_float(2.5)), "7.5"),
        ok("6 * 7", e_bin(e_int(6), Op::Mul, e_int(7)), "42.0"),
        ok("7 / 2", e_bin(e_int(7), Op::Div, e_int(2)), "3.5"),
        ok("-7 % 3", e_bin(e_neg(e_int(7)), Op::Mod, e_int(3)), "-1.0"),
        ok("7 % -3", e_bin(e_int(7), Op::Mod, e_neg(e_int(3))), "1.0"),
        ok("overflow is null", e_bin(e_addr("$big"), Op::Mul, e_int(10)), "null"),
        ok("-$n", e_neg(e_addr("$n")), "-2.0"),
        ok("-$neg", e_neg(e_addr("$neg")), "2.0"),
        err("1 / 0", e_bin(e_int(1), Op::Div, e_int(0)), "Division by zero"),
        err("1 / -0.0", e_bin(e_int(1), Op::Div, e_neg(e_float(0.0))), "Division by zero"),
        err("5 % 0", e_bin(e_int(5), Op::Mod, e_int(0)), "Modulo by zero"),
        err("5 % 0.0", e_bin(e_int(5), Op::Mod, e_float(0.0)), "Modulo by zero"),
        err("\"a\" - 1", e_bin(e_str("a"), Op::Sub, e_int(1)), "Cannot perform Sub on \"a\" and 1"),
        err("$ints * 2.0", e_bin(e_addr("$ints"), Op::Mul, e_float(2.0)), "Cannot perform Mul on [1,2] and 2.0"),
        err("null / 1", e_bin(e_null(), Op::Div, e_int(1)), "Cannot perform Div on null and 1"),
        err("$obj % $s", e_bin(e_addr("$obj"), Op::Mod, e_addr("$s")), "Cannot perform Mod on {\"a\":1} and \"str\""),
        err("-\"x\"", e_neg(e_str("x")), "Cannot negate: \"x\""),
        err("-null", e_neg(e_null()), "Cannot negate: null"),
    }, ledger);
}

// Strings join without their quotes, other values as their compact JSON. So "n=" + 2 becomes n=2,
// and the object followed by str becomes {"a":1}str; the extra escapes in the expected text come
// from writing that result as a JSON string again. Two booleans also concatenate, since neither is
// a number.
TEST(Eval, AddConcatenatesWhenEitherSideIsNotANumber) {
    StateLedger ledger = fixture();
    run_cases({
        ok("\"n=\" + $n", e_bin(e_str("n="), Op::Add, e_addr("$n")), "\"n=2\""),
        ok("$ints + \"x\"", e_bin(e_addr("$ints"), Op::Add, e_str("x")), "\"[1,2]x\""),
        ok("1 + \"a\"", e_bin(e_int(1), Op::Add, e_str("a")), "\"1a\""),
        ok("\"x\" + null", e_bin(e_str("x"), Op::Add, e_null()), "\"xnull\""),
        ok("true + false", e_bin(e_bool(true), Op::Add, e_bool(false)), "\"truefalse\""),
        ok("\"v=\" + 2.0", e_bin(e_str("v="), Op::Add, e_float(2.0)), "\"v=2.0\""),
        ok("$obj + $s", e_bin(e_addr("$obj"), Op::Add, e_addr("$s")), "\"{\\\"a\\\":1}str\""),
    }, ledger);
}

// Equality looks at the number kind, ordering only at the value. $n + 1 is the float 3.0, so == 3
// is false while >= 3 is true. Ordering accepts numbers alone, booleans excluded, and the error
// names the first operand that is not one, checking the left before the right: null <= $s reports
// null, 1 < "a" reports "a".
TEST(Eval, ComparisonAndStrictEquality) {
    StateLedger ledger = fixture();
    run_cases({
        ok("$n + 1 == 3 (float against integer)", e_bin(e_bin(e_addr("$n"), Op::Add, e_int(1)), Op::Eq, e_int(3)), "false"),
        ok("$n + 1 >= 3", e_bin(e_bin(e_addr("$n"), Op::Add, e_int(1)), Op::Ge, e_int(3)), "true"),
        ok("$n == 2", e_bin(e_addr("$n"), Op::Eq, e_int(2)), "true"),
        ok("$n != 2.0", e_bin(e_addr("$n"), Op::Ne, e_float(2.0)), "true"),
        ok("$neg == -2 literal", e_bin(e_addr("$neg"), Op::Eq, e_int(-2)), "true"),
        ok("\"2\" == 2", e_bin(e_str("2"), Op::Eq, e_int(2)), "false"),
        ok("null == null", e_bin(e_null(), Op::Eq, e_null()), "true"),
        ok("$ints == $ints", e_bin(e_addr("$ints"), Op::Eq, e_addr("$ints")), "true"),
        ok("2 < 2.5", e_bin(e_int(2), Op::Lt, e_float(2.5)), "true"),
        ok("-2 > $neg", e_bin(e_int(-2), Op::Gt, e_addr("$neg")), "false"),
        ok("2 <= 2.0", e_bin(e_int(2), Op::Le, e_float(2.0)), "true"),
        err("\"a\" > 1", e_bin(e_str("a"), Op::Gt, e_int(1)), "Cannot compare: \"a\""),
        err("1 < \"a\"", e_bin(e_int(1), Op::Lt, e_str("a")), "Cannot compare: \"a\""),
        err("null <= $s reports the left", e_bin(e_null(), Op::Le, e_addr("$s")), "Cannot compare: null"),
        err("true >= 1", e_bin(e_bool(true), Op::Ge, e_int(1)), "Cannot compare: true"),
    }, ledger);
}

// There is no short circuit: $f && $undefined fails although the left side already settles the
// answer. The result is a boolean and not one of the operands, so $f || $arr gives true, not the
// array. When both sides fail, the error of the left one is reported.
TEST(Eval, LogicEvaluatesBothSides) {
    StateLedger ledger = fixture();
    run_cases({
        ok("$t && 1", e_bin(e_addr("$t"), Op::And, e_int(1)), "true"),
        ok("$t && \"\"", e_bin(e_addr("$t"), Op::And, e_str("")), "false"),
        ok("$f || $arr", e_bin(e_addr("$f"), Op::Or, e_addr("$arr")), "true"),
        ok("!\"\"", e_not(e_str("")), "true"),
        ok("!0", e_not(e_int(0)), "true"),
        ok("!\"0\"", e_not(e_str("0")), "false"),
        ok("!$obj", e_not(e_addr("$obj")), "false"),
        err("$f && $undefined", e_bin(e_addr("$f"), Op::And, e_addr("$undefined")), "Address $undefined not found in ledger"),
        err("$t || $undefined", e_bin(e_addr("$t"), Op::Or, e_addr("$undefined")), "Address $undefined not found in ledger"),
        err("left error wins", e_bin(e_addr("$m1"), Op::Add, e_addr("$m2")), "Address $m1 not found in ledger"),
    }, ledger);
}

// An array index has to be a non-negative integer. Prefix minus turns 1 into the float -1.0, and
// the literal -1 is a signed integer; both get the kind error, not the bounds error. $arr holds
// two elements, so 2 is the first index out of bounds. In the chained case, $deep.rows gives the
// array, [1] gives {"id":8}, and .id gives 8.
TEST(Eval, IndexAndFieldAccess) {
    StateLedger ledger = fixture();
    run_cases({
        ok("$arr[1]", e_index(e_addr("$arr"), e_int(1)), "20"),
        err("$arr[2]", e_index(e_addr("$arr"), e_int(2)), "Index 2 out of bounds"),
        err("$arr[1.0]", e_index(e_addr("$arr"), e_float(1.0)), "Array index must be integer, got: 1.0"),
        err("$arr[-1] (prefix minus gives a float)", e_index(e_addr("$arr"), e_neg(e_int(1))), "Array index must be integer, got: -1.0"),
        err("$arr[Int -1]", e_index(e_addr("$arr"), e_int(-1)), "Array index must be integer, got: -1"),
        err("$arr[\"0\"]", e_index(e_addr("$arr"), e_str("0")), "Array index must be integer, got: \"0\""),
        ok("$obj[\"a\"]", e_index(e_addr("$obj"), e_str("a")), "1"),
        err("$obj[1]", e_index(e_addr("$obj"), e_int(1)), "Object key must be string, got: 1"),
        err("$obj[\"q\"]", e_index(e_addr("$obj"), e_str("q")), "Key 'q' not found in object"),
        err("$n[0]", e_index(e_addr("$n"), e_int(0)), "Cannot index into: 2"),
        err("index error after key error order", e_index(e_addr("$missing"), e_addr("$other")), "Address $missing not found in ledger"),
        ok("$obj.a", e_dot(e_addr("$obj"), "a"), "1"),
        err("$obj.zz", e_dot(e_addr("$obj"), "zz"), "Field 'zz' not found in object"),
        err("$s.a", e_dot(e_addr("$s"), "a"), "Cannot access field 'a' on: \"str\""),
        err("$arr.a", e_dot(e_addr("$arr"), "a"), "Cannot access field 'a' on: [10,20]"),
        ok("$deep.rows[1].id", e_dot(e_index(e_dot(e_addr("$deep"), "rows"), e_int(1)), "id"), "8"),
        ok("keys($o)[1] (into a computed value)", e_index(e_call("keys", {e_addr("$o")}), e_int(1)), "\"b\""),
    }, ledger);
    // Reading through values must leave the ledger as it was.
    EXPECT_EQ(write_json(*ledger.read("$deep")), R"({"rows":[{"id":7},{"id":8}]})");
}

// The length of a string is its UTF-8 byte count: é takes two bytes, so héllo has 6, and this file
// must stay saved as UTF-8. Argument counts differ by function: len() ignores extras, contains()
// wants exactly two. Searching an array uses strict equality, so 2.0 is not found in [1,2].
// Arguments are evaluated before the function name is looked up, so a bad address hides an unknown
// function.
TEST(Eval, BuiltInFunctions) {
    StateLedger ledger = fixture();
    run_cases({
        ok("len(\"héllo\") counts bytes", e_call("len", {e_str("héllo")}), "6"),
        ok("len($arr)", e_call("len", {e_addr("$arr")}), "2"),
        ok("len($o)", e_call("len", {e_addr("$o")}), "2"),
        ok("len(\"\", 1) ignores extras", e_call("len", {e_str(""), e_int(1)}), "0"),
        err("len(5)", e_call("len", {e_int(5)}), "len() not supported for: 5"),
        err("len(null)", e_call("len", {e_null()}), "len() not supported for: null"),
        err("len()", e_call("len"), "len() requires 1 argument"),
        ok("type_of(null)", e_call("type_of", {e_null()}), "\"null\""),
        ok("type_of(1.5)", e_call("type_of", {e_float(1.5)}), "\"number\""),
        ok("type_of(-1)", e_call("type_of", {e_int(-1)}), "\"number\""),
        ok("type_of(true)", e_call("type_of", {e_bool(true)}), "\"bool\""),
        ok("type_of($s)", e_call("type_of", {e_addr("$s")}), "\"string\""),
        ok("type_of($arr)", e_call("type_of", {e_addr("$arr")}), "\"array\""),
        ok("type_of($obj)", e_call("type_of", {e_addr("$obj")}), "\"object\""),
        err("type_of()", e_call("type_of"), "type_of() requires 1 argument"),
        ok("keys($o) sorted", e_call("keys", {e_addr("$o")}), "[\"a\",\"b\"]"),
        err("keys(1)", e_call("keys", {e_int(1)}), "keys() requires an object, got: 1"),
        err("keys()", e_call("keys"), "keys() requires 1 argument"),
        ok("contains(\"abc\", \"bc\")", e_call("contains", {e_str("abc"), e_str("bc")}), "true"),
        ok("contains(\"abc\", \"x\")", e_call("contains", {e_str("abc"), e_str("x")}), "false"),
        ok("contains($ints, 2)", e_call("contains", {e_addr("$ints"), e_int(2)}), "true"),
        ok("contains($ints, 2.0)", e_call("contains", {e_addr("$ints"), e_float(2.0)}), "false"),
        err("contains(\"abc\", 1)", e_call("contains", {e_str("abc"), e_int(1)}), "contains() needle must be string"),
        err("contains($obj, \"a\")", e_call("contains", {e_addr("$obj"), e_str("a")}), "contains() not supported for: {\"a\":1}"),
        err("contains(\"a\")", e_call("contains", {e_str("a")}), "contains() requires 2 arguments"),
        err("contains with three", e_call("contains", {e_str("a"), e_str("a"), e_str("a")}), "contains() requires 2 arguments"),
        err("unknown", e_call("foo", {e_int(1)}), "Unknown function: foo"),
        err("names are case-sensitive", e_call("LEN", {e_str("a")}), "Unknown function: LEN"),
        err("arguments before the name", e_call("foo", {e_addr("$missing")}), "Address $missing not found in ledger"),
        err("first argument error wins", e_call("len", {e_addr("$m1"), e_addr("$m2")}), "Address $m1 not found in ledger"),
    }, ledger);
}

// The overlay supplies its own $n while $arr still comes from the base: 40 + 10 is 50.0. Had the
// base's $n been read, the sum would be 12.0.
TEST(Eval, ReadsThroughAnOverlay) {
    StateLedger base = fixture();
    StateLedger task = StateLedger::overlay_on(base);
    ASSERT_TRUE(task.write("$n", json_int(40)));
    auto sum = eval_expr(e_bin(e_addr("$n"), Op::Add, e_index(e_addr("$arr"), e_int(0))), task);
    ASSERT_TRUE(sum);
    EXPECT_EQ(write_json(*sum), "50.0");
}

// A balanced tree of `depth` concatenations of `leaf`: 2^depth copies of it.
Expr doubled(Expr leaf, int depth) {
    // With depth 0 the leaf comes back unchanged.
    Expr tree = std::move(leaf);
    // Both arguments are copies of the current tree, and their children are shared through the
    // boxes. Each step adds just a few nodes, so depth 30 stays small in memory although it
    // describes 2^30 leaves.
    for (int i = 0; i < depth; ++i) tree = e_bin(tree, Op::Add, tree);
    return tree;
}

// Two separate limits are tested: the size of a single value, and the total work of one
// evaluation. An expression can break the second while every value in it stays small.
TEST(Eval, BudgetBoundsValuesAndWork) {
    StateLedger ledger = fixture();
    // 6 doublings give 64 * 1000 = 64000 bytes, just under the cap of 65536; a seventh gives
    // 128000 and goes over.
    ASSERT_TRUE(ledger.write("$long", Json(std::string(1000, 'x'))));
    // As text this array takes 200 digits, 199 commas and 2 brackets, 401 bytes. Seven doublings
    // would still fit with 51328 bytes; the eighth reaches 102656.
    ASSERT_TRUE(ledger.write("$wide", Json(std::vector<int>(200, 7))));
    ASSERT_TRUE(ledger.write("$text", Json(std::string(3000, 'x'))));
    EvalBudget budget;
    // The two messages below spell these limits out as 65536 and 2097152, so numbers and texts
    // have to change together.
    budget.max_value_bytes = 64 * 1024;
    budget.max_work_bytes = 2 * 1024 * 1024;
    const std::string too_large = "Evaluation limit exceeded: a value would be larger than 65536 bytes";
    const std::string too_much = "Evaluation limit exceeded: the expression does more than 2097152 bytes of work";
    struct BudgetCase {
        const char* what;
        Expr expr;
        std::optional<std::string> error;  // none: evaluates within the budget
    };
    const std::vector<BudgetCase> cases = {
        {"doubling within the cap", doubled(e_addr("$long"), 6), std::nullopt},
        {"doubling past the cap", doubled(e_addr("$long"), 7), too_large},
        {"deep doubling stops at the cap, not at the end", doubled(e_addr("$long"), 30), too_large},
        {"an array's text counts too", doubled(e_addr("$wide"), 8), too_large},
        {"many small concatenations add up to the work limit",
         [] {
             // No deeper than the parser lets a tree grow.
             Expr chain = e_addr("$text");
             // Each step adds one byte to a text of about 3000, so the values stay far from the
             // cap while the bytes produced pile up: the results alone pass 2097152 after 633
             // steps. The case therefore depends on max_nesting_depth, and lowering that constant
             // may keep it from reaching the limit.
             for (int i = 0; i < max_nesting_depth; ++i) chain = e_bin(chain, Op::Add, e_str("y"));
             return chain;
         }(),
         too_much},
        {"comparisons of large values are work",
         [] {
             Expr all = e_bool(true);
             // One step fewer than the limit, because the comparison under the innermost And adds
             // a level of its own. Every comparison holds and yields just a boolean, so only the
             // reading and comparing of the texts can use up the budget.
             for (int i = 0; i + 1 < max_nesting_depth; ++i)
                 all = e_bin(all, Op::And, e_bin(e_addr("$text"), Op::Eq, e_addr("$text")));
             return all;
         }(),
         too_much},
    };
    for (const auto& c : cases) {
        auto result = eval_expr(c.expr, ledger, budget);
        if (!c.error) {
            // Only success is checked here, not the value. The conditional avoids asking a
            // successful result for its error.
            EXPECT_TRUE(result) << c.what << ": " << (result ? "" : result.error());
            // Skips the checks below, which dereference c.error and so need it to hold a message.
            continue;
        }
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error(), *c.error) << c.what;
    }
    // The default budget lets ordinary expressions through untouched.
    auto fine = eval_expr(doubled(e_addr("$long"), 10), ledger);
    ASSERT_TRUE(fine);
    // Ten doublings of 1000 bytes make 1024000 bytes, well over the 64 KiB cap set above, so this
    // also shows that a call without a budget does not use those limits.
    EXPECT_EQ(fine->get_ref<const std::string&>().size(), 1000u * 1024);
}

// Zero of either number kind, negative zero included, is false, as are null and empty strings,
// arrays and objects. For containers only emptiness counts, not the content: [0] and {"a":null}
// are true. The string "false" is true because it is not empty.
TEST(Eval, Truthiness) {
    const std::pair<const char*, bool> cases[] = {
        {"null", false}, {"true", true},  {"false", false}, {"0", false},    {"-0.0", false},
        {"0.0", false},  {"-1", true}, {"0.5", true},  {"\"\"", false}, {"\"false\"", true},
        {"[]", false},   {"[0]", true},   {"{}", false},    {"{\"a\":null}", true},
    };
    for (auto [text, truthy] : cases) EXPECT_EQ(is_truthy(parse(text)), truthy) << text;
}

TEST(Eval, StrictEqualityKeepsNumberKindsApart) {
    // Hides the outer Case within this test; here a row holds two values and whether they are
    // equal.
    struct Case {
        Json left, right;
        bool equal;
    };
    // Signed and unsigned integers compare by value, so both kinds of 5 are equal. -1 and the
    // largest unsigned 64-bit number share the same bits, so a plain cast would wrongly make them
    // equal. A float does not equal an integer of the same value, at any nesting depth: [1,[2]]
    // differs from [1,[2.0]]. Json() is null, which differs from both false and the empty string.
    const Case cases[] = {
        {Json(std::int64_t{5}), Json(std::uint64_t{5}), true},
        {Json(std::uint64_t{5}), Json(std::int64_t{5}), true},
        {Json(std::int64_t{-1}), Json(std::numeric_limits<std::uint64_t>::max()), false},
        {Json(std::uint64_t{2}), Json(2.0), false},
        {Json(2.0), Json(2.0), true},
        {Json(0.0), Json(-0.0), true},
        {parse("[1,[2]]"), parse("[1,[2]]"), true},
        {parse("[1,[2]]"), parse("[1,[2.0]]"), false},
        {parse("[1,2]"), parse("[1,2,3]"), false},
        {parse("{\"a\":1}"), parse("{\"b\":1}"), false},
        {parse("{\"a\":1}"), parse("{\"a\":1,\"b\":2}"), false},
        {parse("{\"a\":{\"b\":[true]}}"), parse("{\"a\":{\"b\":[true]}}"), true},
        {parse("{\"a\":1}"), parse("{\"a\":1.0}"), false},
        {Json(), Json(), true},
        {Json(), Json(false), false},
        {Json(""), Json(), false},
    };
    for (const Case& c : cases) {
        // Both values are printed on failure, since these rows have no description of their own.
        EXPECT_EQ(json_equal(c.left, c.right), c.equal) << write_json(c.left) << " vs " << write_json(c.right);
    }
}

}  // namespace
}  // namespace orinth
