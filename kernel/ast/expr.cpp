// JSON form (externally tagged, sorted members) and text form (record print) of expressions.
#include "kernel/ast/expr.hpp"

#include <array>
#include <fmt/format.h>

#include "kernel/util/overload.hpp"

namespace orinth {
namespace {

constexpr std::array<std::string_view, 13> bin_names = {
    "Eq", "Ne", "Gt", "Lt", "Ge", "Le", "Add", "Sub", "Mul", "Div", "Mod", "And", "Or"};
constexpr std::array<std::string_view, 2> unary_names = {"Not", "Neg"};

Json tagged(const char* tag, Json payload) { return Json::object({{tag, std::move(payload)}}); }

// Text payloads print quoted, with backslash escapes for quote, backslash and control characters.
std::string quote_text(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

}  // namespace

std::string_view name(BinOperator op) { return bin_names[static_cast<std::size_t>(op)]; }
std::string_view name(UnaryOperator op) { return unary_names[static_cast<std::size_t>(op)]; }

Json Expr::to_json() const {
    return std::visit(Overload{
        [](const Null&) -> Json { return "Null"; },
        [](const Bool& e) { return tagged("Bool", e.value); },
        [](const Int& e) { return tagged("Int", json_int(e.value)); },
        [](const Float& e) { return tagged("Float", std::isfinite(e.value) ? Json(e.value) : Json()); },
        [](const Str& e) { return tagged("Str", e.value); },
        [](const Address& e) { return tagged("Address", e.value); },
        [](const Identifier& e) { return tagged("Identifier", e.value); },
        [](const BinOp& e) {
            return tagged("BinOp", Json::object({{"left", e.left->to_json()},
                                                 {"op", std::string(name(e.op))},
                                                 {"right", e.right->to_json()}}));
        },
        [](const UnaryOp& e) {
            return tagged("UnaryOp", Json::object({{"expr", e.expr->to_json()},
                                                   {"op", std::string(name(e.op))}}));
        },
        [](const Index& e) {
            return tagged("Index", Json::object({{"key", e.key->to_json()},
                                                 {"object", e.object->to_json()}}));
        },
        [](const DotAccess& e) {
            return tagged("DotAccess", Json::object({{"field", e.field},
                                                     {"object", e.object->to_json()}}));
        },
        [](const FuncCall& e) {
            Json args = Json::array();
            for (const Expr& arg : e.args) args.push_back(arg.to_json());
            return tagged("FuncCall", Json::object({{"args", std::move(args)}, {"name", e.name}}));
        },
    }, node);
}

std::string Expr::to_text() const {
    return std::visit(Overload{
        [](const Null&) -> std::string { return "Null"; },
        [](const Bool& e) { return fmt::format("Bool({})", e.value); },
        [](const Int& e) { return fmt::format("Int({})", e.value); },
        [](const Float& e) { return "Float(" + expr_float(e.value) + ")"; },
        [](const Str& e) { return "Str(" + quote_text(e.value) + ")"; },
        [](const Address& e) { return "Address(" + quote_text(e.value) + ")"; },
        [](const Identifier& e) { return "Identifier(" + quote_text(e.value) + ")"; },
        [](const BinOp& e) {
            return fmt::format("BinOp {{ left: {}, op: {}, right: {} }}", e.left->to_text(),
                               name(e.op), e.right->to_text());
        },
        [](const UnaryOp& e) {
            return fmt::format("UnaryOp {{ op: {}, expr: {} }}", name(e.op), e.expr->to_text());
        },
        [](const Index& e) {
            return fmt::format("Index {{ object: {}, key: {} }}", e.object->to_text(), e.key->to_text());
        },
        [](const DotAccess& e) {
            return fmt::format("DotAccess {{ object: {}, field: {} }}", e.object->to_text(),
                               quote_text(e.field));
        },
        [](const FuncCall& e) {
            std::string args;
            for (const Expr& arg : e.args) args += (args.empty() ? "" : ", ") + arg.to_text();
            return fmt::format("FuncCall {{ name: {}, args: [{}] }}", quote_text(e.name), args);
        },
    }, node);
}

}  // namespace orinth
