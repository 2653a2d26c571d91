// Expression trees of conditions and assertions, their JSON form and their text form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kernel/json/json.hpp"

namespace orinth {

enum class BinOperator : std::uint8_t { Eq, Ne, Gt, Lt, Ge, Le, Add, Sub, Mul, Div, Mod, And, Or };
enum class UnaryOperator : std::uint8_t { Not, Neg };

std::string_view name(BinOperator op);
std::string_view name(UnaryOperator op);

struct Expr;
// Trees are immutable once built, so children are shared rather than deep-copied: copying an
// expression is cheap and observably the same as a deep copy.
using ExprPtr = std::shared_ptr<const Expr>;

struct Expr {
    struct Null {};
    struct Bool { bool value; };
    struct Int { std::int64_t value; };
    struct Float { double value; };
    struct Str { std::string value; };
    struct Address { std::string value; };
    struct Identifier { std::string value; };
    struct BinOp { ExprPtr left; BinOperator op; ExprPtr right; };
    struct UnaryOp { UnaryOperator op; ExprPtr expr; };
    struct Index { ExprPtr object; ExprPtr key; };
    struct DotAccess { ExprPtr object; std::string field; };
    struct FuncCall { std::string name; std::vector<Expr> args; };

    using Node = std::variant<Null, Bool, Int, Float, Str, Address, Identifier, BinOp, UnaryOp, Index,
                              DotAccess, FuncCall>;
    Node node;

    template <class T>
    static ExprPtr make(T alternative) {
        return std::make_shared<const Expr>(Expr{Node(std::move(alternative))});
    }

    Json to_json() const;
    // Nested record print: "BinOp { left: Address(\"$x\"), op: Gt, right: Int(3) }".
    std::string to_text() const;
};

}  // namespace orinth
