// Fuzzes the evaluator over generated expressions and ledgers: it must answer, never crash.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "kernel/executor/eval.hpp"
#include "kernel/executor/ledger.hpp"

using namespace orinth;

namespace {

// Turns the fuzzer's bytes into a ledger and one expression, evaluates the expression against that
// ledger and, on success, passes the value through is_truthy and write_json. All choices come from
// one FuzzedDataProvider, so the order of the draws decides what an input means, and the same
// bytes rebuild the same case. Expressions pick addresses from the table the ledger is filled
// from, so a read can meet a written value as well as an absent one. An evaluation error is an
// accepted outcome.
const char* const addresses[] = {"$a", "$b", "$list", "$obj", "$0x1.out", "$missing"};
const char* const functions[] = {"len", "type_of", "keys", "contains", "nope"};

Json random_json(FuzzedDataProvider& in, int depth) {
    // Past depth 3 only the scalar cases 0 to 5 remain, which bounds the nesting. Once the input
    // runs out the provider returns the low end of a range, here null.
    switch (in.ConsumeIntegralInRange(0, depth > 3 ? 5 : 7)) {
        case 0: return nullptr;
        case 1: return in.ConsumeBool();
        case 2: return in.ConsumeIntegral<std::int64_t>();
        case 3: return in.ConsumeIntegral<std::uint64_t>();
        case 4: return in.ConsumeFloatingPoint<double>();
        case 5: return in.ConsumeRandomLengthString(16);
        case 6: {
            Json array = Json::array();
            for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) array.push_back(random_json(in, depth + 1));
            return array;
        }
        default: {
            Json object = Json::object();
            for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n)
                object[in.ConsumeRandomLengthString(6)] = random_json(in, depth + 1);
            return object;
        }
    }
}

ExprPtr random_expr(FuzzedDataProvider& in, int depth);

Expr random_node(FuzzedDataProvider& in, int depth) {
    // From depth 9 on only the leaf cases 0 to 6 are left, so the recursion through random_expr
    // ends.
    int last = depth > 8 ? 6 : 11;
    switch (in.ConsumeIntegralInRange(0, last)) {
        case 0: return Expr{Expr::Null{}};
        case 1: return Expr{Expr::Bool{in.ConsumeBool()}};
        case 2: return Expr{Expr::Int{in.ConsumeIntegral<std::int64_t>()}};
        case 3: return Expr{Expr::Float{in.ConsumeFloatingPoint<double>()}};
        case 4: return Expr{Expr::Str{in.ConsumeRandomLengthString(12)}};
        case 5: return Expr{Expr::Address{in.PickValueInArray(addresses)}};
        case 6: return Expr{Expr::Identifier{in.ConsumeRandomLengthString(8)}};
        // Braces fix the draws left to right, which call parentheses would not. The range has to
        // follow the number of operators, 13 here.
        case 7: return Expr{Expr::BinOp{random_expr(in, depth + 1),
                                        static_cast<BinOperator>(in.ConsumeIntegralInRange(0, 12)),
                                        random_expr(in, depth + 1)}};
        case 8: return Expr{Expr::UnaryOp{static_cast<UnaryOperator>(in.ConsumeIntegralInRange(0, 1)),
                                          random_expr(in, depth + 1)}};
        case 9: return Expr{Expr::Index{random_expr(in, depth + 1), random_expr(in, depth + 1)}};
        case 10: return Expr{Expr::DotAccess{random_expr(in, depth + 1), in.ConsumeRandomLengthString(8)}};
        default: {
            Expr::FuncCall call{in.PickValueInArray(functions), {}};
            for (int n = in.ConsumeIntegralInRange(0, 3); n > 0; --n) call.args.push_back(random_node(in, depth + 1));
            return Expr{std::move(call)};
        }
    }
}

ExprPtr random_expr(FuzzedDataProvider& in, int depth) {
    return std::make_shared<const Expr>(random_node(in, depth));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    StateLedger ledger;
    // Each address is written or left out on its own draw, so lookups of absent addresses are
    // exercised too.
    for (const char* address : addresses)
        if (in.ConsumeBool()) (void)ledger.write(address, random_json(in, 0));
    Expr expr = random_node(in, 0);
    auto value = eval_expr(expr, ledger);
    if (value) {
        (void)is_truthy(*value);
        (void)write_json(*value);
    }
    return 0;
}
