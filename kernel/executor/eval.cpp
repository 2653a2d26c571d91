// The expression evaluator: operators, indexing, field access and built-in functions over JSON values.
#include "kernel/executor/eval.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <variant>

#include "kernel/util/overload.hpp"

namespace orinth {
namespace {

// An intermediate value: either borrowed from the ledger or owned. Addresses, indexing and field
// access then walk into ledger values without copying them; only the final result is copied.
class Val {
public:
    // The value must outlive this Val and stay unmoved, since only its address is kept. Ledger
    // entries qualify because an evaluation reads the ledger through a const reference throughout.
    static Val borrowed(const Json& value) {
        Val v;
        v.ref_ = &value;
        return v;
    }
    static Val owned(Json value) {
        Val v;
        v.own_ = std::move(value);
        return v;
    }

    const Json& get() const { return ref_ ? *ref_ : own_; }
    // Copies a borrowed value, because the ledger keeps its own, and moves an owned one out. It
    // may be called on an expiring Val only.
    Json take() && { return ref_ ? *ref_ : std::move(own_); }

    // The element or member `child` of this value (a reference into get()).
    Val into(const Json& child) && {
        // A part of a borrowed value lives as long as the whole, so a chain such as an index
        // followed by a field copies nothing on its way down.
        if (ref_) return borrowed(child);
        // Here the child lies inside `own_`, which dies with this Val, so it is moved out rather
        // than referred to. The cast is legal because `own_` itself is not const; `child` must
        // really be a part of this value.
        return owned(std::move(const_cast<Json&>(child)));
    }

private:
    // Null means that the value is in `own_`. When set, it points outside this object and never at
    // `own_`, which is why the implicit move of a Val leaves no dangling pointer.
    const Json* ref_ = nullptr;
    Json own_;
};

using ValResult = Result<Val>;

// The budget of one evaluation and what has been spent of it.
class Spending {
public:
    // Keeps a reference, so the budget must outlive the evaluation; `eval_expr` holds both for the
    // whole call.
    explicit Spending(const EvalBudget& budget) : budget_(budget) {}

    // Charges `bytes` of work; the error once the evaluation has done too much.
    Result<void> work(std::size_t bytes) {
        // The extra 1 makes even a step of zero bytes cost something. Spending exactly the maximum
        // is still allowed: with a maximum of 16, one charge of 15 bytes passes and the next
        // charge of any size fails.
        spent_ += bytes + 1;
        if (spent_ > budget_.max_work_bytes)
            return fail("Evaluation limit exceeded: the expression does more than " +
                        std::to_string(budget_.max_work_bytes) + " bytes of work");
        return {};
    }

    // The error when a value of `bytes` would be larger than any value may be.
    Result<void> value_size(std::size_t bytes) const {
        if (bytes > budget_.max_value_bytes)
            return fail("Evaluation limit exceeded: a value would be larger than " +
                        std::to_string(budget_.max_value_bytes) + " bytes");
        return {};
    }

private:
    const EvalBudget& budget_;
    // One running total for the whole expression: the same Spending is passed by reference through
    // every recursive `eval`, so the cost of subexpressions adds up.
    std::size_t spent_ = 0;
};

// Bytes a value would take as JSON text, counted up to just past `limit` and no further.
std::size_t approximate_size(const Json& value, std::size_t limit) {
    // An estimate, not a measurement: escapes in strings are not counted, and numbers, booleans
    // and null count as 8 each. The object {"a":1} gives 2 for the braces, 1 for the name, 4 for
    // its quotes, colon and comma, and 8 for the number: 15.
    switch (value.type()) {
        case Json::value_t::string: return value.get_ref<const std::string&>().size() + 2;
        case Json::value_t::array: {
            std::size_t total = 2;
            for (const auto& element : value) {
                total += approximate_size(element, limit) + 1;
                // The limit is tested after each element is added, so the result may pass it;
                // callers can learn that it was exceeded, not by how much.
                if (total > limit) break;
            }
            return total;
        }
        case Json::value_t::object: {
            std::size_t total = 2;
            for (const auto& [name, member] : value.items()) {
                total += name.size() + 4 + approximate_size(member, limit);
                if (total > limit) break;
            }
            return total;
        }
        default: return 8;
    }
}

std::string json_text(const Json& value) { return write_json(value); }

// JSON has no infinity or NaN, so such a result becomes null instead of an error. A later operator
// then sees null: 1e308 * 10 is null, and multiplying that by 2 fails as a non-number.
Json float_result(double value) { return std::isfinite(value) ? Json(value) : Json(); }

bool is_number(const Json& value) { return value.is_number(); }

double as_double(const Json& value) { return value.get<double>(); }

// Concatenation text of one operand: a string contributes its characters, anything else its JSON.
void append_concat(std::string& out, const Json& value) {
    if (value.is_string()) {
        out += value.get_ref<const std::string&>();
    } else {
        append_json(out, value);
    }
}

// Integer equality across the signed and unsigned kinds.
bool integers_equal(const Json& a, const Json& b) {
    // Each kind is compared in its own 64-bit type. Going through double would make large
    // neighbours such as 9007199254740992 and 9007199254740993 look equal.
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<std::int64_t>() == b.get<std::int64_t>();
    const Json& s = a.is_number_unsigned() ? b : a;  // the signed one
    const Json& u = a.is_number_unsigned() ? a : b;
    std::int64_t sv = s.get<std::int64_t>();
    // The sign is tested before the cast, since -1 cast to unsigned would be 18446744073709551615
    // and would equal that number.
    return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
}

// Applies one operator to two operands that are already evaluated. Operands are only read; the
// result is always a new value, and a type that the operator does not take gives an error naming
// the operand.
Result<Json> binary(BinOperator op, const Json& left, const Json& right, Spending& spending) {
    switch (op) {
        case BinOperator::Eq:
        case BinOperator::Ne: {
            // Comparing walks both sides: charge what it may read.
            if (!left.is_primitive() || !right.is_primitive() || left.is_string()) {
                std::size_t limit = std::numeric_limits<std::size_t>::max() / 4;
                // The smaller side bounds the charge: a string of 1000 bytes against one of 10
                // gives min(1002, 12), so 12 bytes of work. Numbers, booleans and null are
                // compared without this charge.
                if (auto charged = spending.work(std::min(approximate_size(left, limit), approximate_size(right, limit)));
                    !charged)
                    return std::unexpected(std::move(charged.error()));
            }
            bool equal = json_equal(left, right);
            return Json(op == BinOperator::Eq ? equal : !equal);
        }
        case BinOperator::Gt:
        case BinOperator::Lt:
        case BinOperator::Ge:
        case BinOperator::Le: {
            // Ordering is for numbers only, so "a" < "b" is an error. The left operand is checked
            // first and is the one reported when both are unsuitable.
            if (!is_number(left)) return fail("Cannot compare: " + json_text(left));
            if (!is_number(right)) return fail("Cannot compare: " + json_text(right));
            double l = as_double(left);
            double r = as_double(right);
            switch (op) {
                case BinOperator::Gt: return Json(l > r);
                case BinOperator::Lt: return Json(l < r);
                case BinOperator::Ge: return Json(l >= r);
                default: return Json(l <= r);
            }
        }
        case BinOperator::Add:
        case BinOperator::Sub:
        case BinOperator::Mul:
        case BinOperator::Div:
        case BinOperator::Mod: {
            // Two numbers are always computed as doubles, so 2 + 3 gives 5.0. Under `json_equal`
            // that is not equal to the integer 5, while >= and <= between the two both hold.
            if (is_number(left) && is_number(right)) {
                double l = as_double(left);
                double r = as_double(right);
                switch (op) {
                    case BinOperator::Add: return float_result(l + r);
                    case BinOperator::Sub: return float_result(l - r);
                    case BinOperator::Mul: return float_result(l * r);
                    case BinOperator::Div:
                        // Without this test the infinity or NaN of the division would turn into
                        // null in `float_result`, and the expression would go on silently.
                        // Negative zero is caught too.
                        if (r == 0.0) return fail("Division by zero");
                        return float_result(l / r);
                    default:
                        if (r == 0.0) return fail("Modulo by zero");
                        // The result takes the sign of the left operand: -7 modulo 3 is -1, not 2.
                        return float_result(std::fmod(l, r));
                }
            }
            // Reached when at least one side is not a number. Add then joins texts whatever the
            // types: "a" + 1 is "a1", and the arrays [1] + [2] give the string "[1][2]", not a
            // longer array.
            if (op == BinOperator::Add) {
                // The result's size is known before anything is copied: refuse it first.
                std::size_t limit = std::numeric_limits<std::size_t>::max() / 4;
                // Each count stops near a quarter of the size_t range, so the sum cannot wrap
                // round to a small number and slip under the budget. Strings count their two
                // quotes although these are not copied: "ab" + "cd" is estimated at 8 for a text
                // of 4.
                std::size_t size = approximate_size(left, limit) + approximate_size(right, limit);
                if (auto fits = spending.value_size(size); !fits) return std::unexpected(std::move(fits.error()));
                if (auto charged = spending.work(size); !charged) return std::unexpected(std::move(charged.error()));
                std::string text;
                append_concat(text, left);
                append_concat(text, right);
                // The estimate can be too low, as a number counts 8 but 18446744073709551615 takes
                // 20 characters, so the finished text is measured again.
                if (auto fits = spending.value_size(text.size()); !fits) return std::unexpected(std::move(fits.error()));
                return Json(std::move(text));
            }
            std::string message = "Cannot perform ";
            message.append(name(op));
            message += " on ";
            append_json(message, left);
            message += " and ";
            append_json(message, right);
            return fail(std::move(message));
        }
        case BinOperator::And: return Json(is_truthy(left) && is_truthy(right));
        case BinOperator::Or: return Json(is_truthy(left) || is_truthy(right));
    }
    return fail("Unknown operator");
}

// Takes the object by value so that a temporary can give up its element. `target` stays valid up
// to the last use, because std::move only casts and `into` works on this same object.
ValResult index_into(Val object, const Json& key) {
    const Json& target = object.get();
    if (target.is_array()) {
        // Only integer kinds count as an index; a float is refused even when whole. Since
        // arithmetic gives floats, an index written as 0 + 1 arrives as 1.0 and fails here, as
        // does a negative integer.
        bool whole = key.is_number_unsigned() || (key.is_number_integer() && key.get<std::int64_t>() >= 0);
        if (!whole) return fail("Array index must be integer, got: " + json_text(key));
        std::uint64_t index = key.get<std::uint64_t>();
        // Compared in 64 bits before the cast to size_t, so a huge index is refused rather than
        // shortened. An empty array refuses every index.
        if (index >= target.size()) return fail("Index " + std::to_string(index) + " out of bounds");
        return std::move(object).into(target[static_cast<std::size_t>(index)]);
    }
    if (target.is_object()) {
        if (!key.is_string()) return fail("Object key must be string, got: " + json_text(key));
        const auto& name = key.get_ref<const std::string&>();
        auto it = target.find(name);
        if (it == target.end()) return fail("Key '" + name + "' not found in object");
        return std::move(object).into(*it);
    }
    return fail("Cannot index into: " + json_text(target));
}

// Arguments arrive evaluated, so an error in one of them is reported before an unknown name or a
// wrong argument count. `len`, `type_of` and `keys` use the first argument and ignore further
// ones.
ValResult call_function(const std::string& name, const std::vector<Val>& args, Spending& spending) {
    if (name == "len") {
        if (args.empty()) return fail("len() requires 1 argument");
        const Json& value = args[0].get();
        // Counts bytes, not characters: a string holding only "é" in UTF-8 has length 2.
        if (value.is_string()) return Val::owned(Json(static_cast<std::uint64_t>(value.get_ref<const std::string&>().size())));
        if (value.is_array() || value.is_object()) return Val::owned(Json(static_cast<std::uint64_t>(value.size())));
        return fail("len() not supported for: " + json_text(value));
    }
    if (name == "type_of") {
        if (args.empty()) return fail("type_of() requires 1 argument");
        const Json& value = args[0].get();
        const char* type = "null";
        if (value.is_boolean()) type = "bool";
        else if (value.is_number()) type = "number";
        else if (value.is_string()) type = "string";
        else if (value.is_array()) type = "array";
        else if (value.is_object()) type = "object";
        return Val::owned(Json(type));
    }
    if (name == "keys") {
        if (args.empty()) return fail("keys() requires 1 argument");
        const Json& value = args[0].get();
        if (!value.is_object()) return fail("keys() requires an object, got: " + json_text(value));
        // Estimates the list as JSON text before building it: 2 for the brackets, then each name
        // with two quotes and a comma. Names "a" and "bc" give 2 + 4 + 5 = 11.
        std::size_t size = 2;
        for (const auto& [member, _] : value.items()) size += member.size() + 3;
        if (auto fits = spending.value_size(size); !fits) return std::unexpected(std::move(fits.error()));
        if (auto charged = spending.work(size); !charged) return std::unexpected(std::move(charged.error()));
        Json names = Json::array();
        // Object members iterate in ascending byte order of their names.
        for (const auto& [member, _] : value.items()) names.push_back(member);
        return Val::owned(std::move(names));
    }
    if (name == "contains") {
        if (args.size() != 2) return fail("contains() requires 2 arguments");
        const Json& haystack = args[0].get();
        const Json& needle = args[1].get();
        {
            std::size_t limit = std::numeric_limits<std::size_t>::max() / 4;
            // Charged before the haystack's type is looked at, so an unsupported one costs work as
            // well.
            if (auto charged = spending.work(approximate_size(haystack, limit)); !charged)
                return std::unexpected(std::move(charged.error()));
        }
        if (haystack.is_string()) {
            if (!needle.is_string()) return fail("contains() needle must be string");
            // Plain byte search; an empty needle is found in every string, the empty one included.
            bool found = haystack.get_ref<const std::string&>().find(needle.get_ref<const std::string&>()) !=
                         std::string::npos;
            return Val::owned(Json(found));
        }
        if (haystack.is_array()) {
            for (const auto& element : haystack) {
                // Uses the language's equality, so an array holding the integer 1 does not contain
                // 1.0. The scan ends at the first match.
                if (json_equal(element, needle)) return Val::owned(Json(true));
            }
            return Val::owned(Json(false));
        }
        return fail("contains() not supported for: " + json_text(haystack));
    }
    return fail("Unknown function: " + name);
}

// Walks the tree recursively and stops at the first error, which passes up unchanged. Ledger
// values travel as borrowed Vals through addresses, indexing and field access; operators and
// functions return owned ones.
ValResult eval(const Expr& expr, const StateLedger& ledger, Spending& spending) {
    // Costs one unit per node visited, so even an expression that builds nothing is bounded by the
    // work budget.
    if (auto charged = spending.work(0); !charged) return std::unexpected(std::move(charged.error()));
    return std::visit(Overload{
        [](const Expr::Null&) -> ValResult { return Val::owned(Json()); },
        [](const Expr::Bool& e) -> ValResult { return Val::owned(Json(e.value)); },
        [](const Expr::Int& e) -> ValResult { return Val::owned(json_int(e.value)); },
        [](const Expr::Float& e) -> ValResult { return Val::owned(float_result(e.value)); },
        [](const Expr::Str& e) -> ValResult { return Val::owned(Json(e.value)); },
        [&](const Expr::Address& e) -> ValResult {
            if (const Json* value = ledger.find(e.value)) return Val::borrowed(*value);
            return fail("Address " + e.value + " not found in ledger");
        },
        [&](const Expr::Identifier& e) -> ValResult {
            // Unlike an address, a name missing from the ledger is no error: it stands for its own
            // text, so a bare word like done evaluates to the string "done".
            if (const Json* value = ledger.find(e.value)) return Val::borrowed(*value);
            return Val::owned(Json(e.value));
        },
        [&](const Expr::BinOp& e) -> ValResult {
            // Both sides are evaluated before the operator applies, for And and Or too.
            auto left = eval(*e.left, ledger, spending);
            // A failing left side ends the evaluation before the right one is touched. A failing
            // right side is an error even where the left alone would settle And or Or.
            if (!left) return std::unexpected(std::move(left.error()));
            auto right = eval(*e.right, ledger, spending);
            if (!right) return std::unexpected(std::move(right.error()));
            auto result = binary(e.op, left->get(), right->get(), spending);
            if (!result) return std::unexpected(std::move(result.error()));
            return Val::owned(std::move(*result));
        },
        [&](const Expr::UnaryOp& e) -> ValResult {
            auto operand = eval(*e.expr, ledger, spending);
            if (!operand) return operand;
            const Json& value = operand->get();
            if (e.op == UnaryOperator::Not) return Val::owned(Json(!is_truthy(value)));
            if (!value.is_number()) return fail("Cannot negate: " + json_text(value));
            // Negation gives a float too: the integer 5 becomes -5.0.
            return Val::owned(float_result(-as_double(value)));
        },
        [&](const Expr::Index& e) -> ValResult {
            auto object = eval(*e.object, ledger, spending);
            if (!object) return object;
            auto key = eval(*e.key, ledger, spending);
            if (!key) return key;
            return index_into(std::move(*object), key->get());
        },
        [&](const Expr::DotAccess& e) -> ValResult {
            auto object = eval(*e.object, ledger, spending);
            if (!object) return object;
            const Json& target = object->get();
            if (!target.is_object()) return fail("Cannot access field '" + e.field + "' on: " + json_text(target));
            auto it = target.find(e.field);
            if (it == target.end()) return fail("Field '" + e.field + "' not found in object");
            // `it` points into the value held by `object`, which is still intact here; `into` then
            // borrows the field or moves it out.
            return std::move(*object).into(*it);
        },
        [&](const Expr::FuncCall& e) -> ValResult {
            std::vector<Val> args;
            args.reserve(e.args.size());
            for (const Expr& arg : e.args) {
                auto value = eval(arg, ledger, spending);
                if (!value) return value;
                args.push_back(std::move(*value));
            }
            return call_function(e.name, args, spending);
        },
    }, expr.node);
}

}  // namespace

bool is_truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        // Both zeros are false, 0.0 and -0.0 alike.
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        // Only the length matters, so the strings "false" and "0" are true.
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        default: return false;
    }
}

bool json_equal(const Json& left, const Json& right) {
    // Must come before the type comparison: signed and unsigned integers are different JSON types,
    // so a 3 of each kind would otherwise be unequal.
    if (left.is_number_integer() && right.is_number_integer()) return integers_equal(left, right);
    if (left.type() != right.type()) return false;
    switch (left.type()) {
        case Json::value_t::null: return true;
        case Json::value_t::boolean: return left.get<bool>() == right.get<bool>();
        case Json::value_t::number_float: return left.get<double>() == right.get<double>();
        case Json::value_t::string:
            return left.get_ref<const std::string&>() == right.get_ref<const std::string&>();
        case Json::value_t::array: {
            if (left.size() != right.size()) return false;
            for (std::size_t i = 0; i < left.size(); ++i) {
                if (!json_equal(left[i], right[i])) return false;
            }
            return true;
        }
        case Json::value_t::object: {
            const auto& l = left.get_ref<const Json::object_t&>();
            const auto& r = right.get_ref<const Json::object_t&>();
            // The loop below tests only the left iterator for its end; equal sizes are what keep
            // the right one in range.
            if (l.size() != r.size()) return false;
            // Both maps iterate in key order, so equal key sets line up member by member.
            for (auto a = l.begin(), b = r.begin(); a != l.end(); ++a, ++b) {
                if (a->first != b->first || !json_equal(a->second, b->second)) return false;
            }
            return true;
        }
        default: return false;
    }
}

EvalBudget EvalBudget::of(std::size_t max_value_bytes) {
    EvalBudget budget;
    budget.max_value_bytes = max_value_bytes;
    // Multiplying by 16 could wrap to a tiny budget, so beyond a sixteenth of the size_t range the
    // work limit becomes the largest value instead. Below that, 1024 bytes per value allow 16384
    // bytes of work.
    budget.max_work_bytes = budget.max_value_bytes > std::numeric_limits<std::size_t>::max() / 16
                                ? std::numeric_limits<std::size_t>::max()
                                : 16 * budget.max_value_bytes;
    return budget;
}

Result<Json> eval_expr(const Expr& expr, const StateLedger& ledger) {
    return eval_expr(expr, ledger, EvalBudget{});
}

Result<Json> eval_expr(const Expr& expr, const StateLedger& ledger, const EvalBudget& budget) {
    Spending spending(budget);
    auto value = eval(expr, ledger, spending);
    if (!value) return std::unexpected(std::move(value.error()));
    // The one place where a borrowed result is copied, so the caller's value does not depend on
    // later changes to the ledger.
    return std::move(*value).take();
}

}  // namespace orinth
