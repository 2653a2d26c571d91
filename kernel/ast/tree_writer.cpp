// The program tree's JSON text written straight into one buffer: the same members, order and
// bytes as the JSON form built by to_json, without building that document first.
#include <cmath>

#include "kernel/ast/program.hpp"
#include "kernel/util/overload.hpp"

namespace orinth {
namespace {

// Walks the program tree once from the roots down and appends its JSON to the writer as it goes:
// write_json calls write_block, which calls write_node, and conditions go through the recursive
// write_expr. Nothing is sorted afterwards, so the order of the statements is the order of the
// members, and they must stay in byte order of their names to match to_json. out.key(...) hands
// back the writer, so a call such as write_text(out.key("id"), ...) writes the name first and then
// exactly one value.
void write_text(JsonWriter& out, const std::optional<std::string>& text) {
    if (text) out.string(*text);
    else out.null();
}

// Writes exactly one value with no type tag, so the string "3" and the integer 3 differ only by
// their quotes. Each std::get matches its case because kind() is the variant's index; Kind and the
// variant's alternatives must keep the same order.
void write_value(JsonWriter& out, const OrinthValue& value) {
    switch (value.kind()) {
        case OrinthValue::Null: out.null(); return;
        case OrinthValue::Bool: out.boolean(std::get<bool>(value.value)); return;
        case OrinthValue::Int: out.integer(std::get<std::int64_t>(value.value)); return;
        case OrinthValue::Float: out.number(std::get<double>(value.value)); return;
        case OrinthValue::String: out.string(std::get<std::string>(value.value)); return;
        case OrinthValue::JsonValue: out.json(std::get<Json>(value.value)); return;
    }
    // Reached when no case matches: a variant left valueless by a throwing assignment has the
    // index variant_npos, which the cast to the one-byte Kind cuts down to 255.
    out.null();
}

// ValueMap iterates in the byte order of its keys, the order of the DOM's members.
void write_map(JsonWriter& out, const ValueMap& map) {
    out.begin_object();
    for (const auto& [key, value] : map) {
        out.key(key);
        write_value(out, value);
    }
    out.end_object();
}

// Halt and Warn are bare strings, while Retry is an object around its count: a retry_count of 3
// gives {"Retry":3}, and an absent one gives {"Retry":null}.
void write_halt(JsonWriter& out, const HaltAction& action) {
    switch (action.kind) {
        case HaltAction::Halt: out.string("Halt"); return;
        case HaltAction::Warn: out.string("Warn"); return;
        case HaltAction::Retry:
            out.begin_object();
            out.key("Retry");
            if (action.retry_count) out.integer(static_cast<std::int64_t>(*action.retry_count));
            else out.null();
            out.end_object();
            return;
    }
    out.null();
}

void write_expr(JsonWriter& out, const Expr& expr);

// {"<tag>": <payload>} around what `payload` writes.
template <class F>
void tagged(JsonWriter& out, std::string_view tag, F payload) {
    out.begin_object();
    out.key(tag);
    payload();
    out.end_object();
}

// Recurses into the children, so the call depth follows the depth of the tree. A node holding
// Expr::Null gives the string "Null", which keeps it apart from an absent condition, for which
// write_node writes null. For `$x > 3` the payload of "BinOp" has {"Address":"$x"} under "left",
// name(BinOperator::Gt) under "op" and {"Int":3} under "right".
void write_expr(JsonWriter& out, const Expr& expr) {
    std::visit(Overload{
        [&](const Expr::Null&) { out.string("Null"); },
        [&](const Expr::Bool& e) { tagged(out, "Bool", [&] { out.boolean(e.value); }); },
        [&](const Expr::Int& e) { tagged(out, "Int", [&] { out.integer(e.value); }); },
        [&](const Expr::Float& e) { tagged(out, "Float", [&] { out.number(e.value); }); },
        [&](const Expr::Str& e) { tagged(out, "Str", [&] { out.string(e.value); }); },
        [&](const Expr::Address& e) { tagged(out, "Address", [&] { out.string(e.value); }); },
        [&](const Expr::Identifier& e) { tagged(out, "Identifier", [&] { out.string(e.value); }); },
        [&](const Expr::BinOp& e) {
            tagged(out, "BinOp", [&] {
                out.begin_object();
                // Both children are dereferenced without a test, so a BinOp must have them set;
                // the same holds for the child pointers of the other kinds below.
                write_expr(out.key("left"), *e.left);
                out.key("op").string(name(e.op));
                write_expr(out.key("right"), *e.right);
                out.end_object();
            });
        },
        [&](const Expr::UnaryOp& e) {
            tagged(out, "UnaryOp", [&] {
                out.begin_object();
                write_expr(out.key("expr"), *e.expr);
                out.key("op").string(name(e.op));
                out.end_object();
            });
        },
        [&](const Expr::Index& e) {
            tagged(out, "Index", [&] {
                out.begin_object();
                // "key" comes before "object" although the struct declares them the other way
                // round: the members follow byte order, not declaration order.
                write_expr(out.key("key"), *e.key);
                write_expr(out.key("object"), *e.object);
                out.end_object();
            });
        },
        [&](const Expr::DotAccess& e) {
            tagged(out, "DotAccess", [&] {
                out.begin_object();
                out.key("field").string(e.field);
                write_expr(out.key("object"), *e.object);
                out.end_object();
            });
        },
        [&](const Expr::FuncCall& e) {
            tagged(out, "FuncCall", [&] {
                out.begin_object();
                out.key("args").begin_array();
                for (const Expr& arg : e.args) write_expr(out, arg);
                out.end_array();
                out.key("name").string(e.name);
                out.end_object();
            });
        },
    }, expr.node);
}

void write_node(JsonWriter& out, const ActionNode& node) {
    out.begin_object();
    out.key("code").string(node.code);
    out.key("condition");
    if (node.condition) write_expr(out, *node.condition);
    else out.null();
    out.key("depends_on").begin_array();
    for (const std::string& address : node.depends_on) out.string(address);
    out.end_array();
    out.key("id").string(node.id);
    out.key("inputs");
    // Tests whether the list is present, not whether it has entries: an empty one still gives [].
    if (node.inputs) {
        out.begin_array();
        for (const InputBinding& input : *node.inputs) {
            out.begin_object();
            out.key("address").string(input.address);
            write_text(out.key("alias"), input.alias);
            out.key("source").begin_object();
            // The source is an object with one member whose name tells the kind: a literal 5 gives
            // {"Literal":5}, a reference to $a gives {"Ref":"$a"}.
            if (input.source.kind == InputSource::Literal) write_value(out.key("Literal"), input.source.literal);
            else out.key("Ref").string(input.source.ref);
            out.end_object();
            out.end_object();
        }
        out.end_array();
    } else {
        out.null();
    }
    out.key("language").string(node.language.name());
    out.key("meta");
    if (node.meta) {
        out.begin_object();
        write_map(out.key("extra"), node.meta->extra);
        write_text(out.key("intent"), node.meta->intent);
        out.key("safety");
        if (node.meta->safety) out.string(node.meta->safety->name());
        else out.null();
        out.end_object();
    } else {
        out.null();
    }
    out.key("outputs");
    if (node.outputs) {
        out.begin_array();
        for (const OutputBinding& output : *node.outputs) {
            out.begin_object();
            out.key("address").string(output.address);
            out.key("declared_type").string(output.declared_type.name());
            out.end_object();
        }
        out.end_array();
    } else {
        out.null();
    }
    out.key("validation");
    if (node.validation) {
        out.begin_array();
        for (const Assertion& assertion : *node.validation) {
            out.begin_object();
            write_expr(out.key("condition"), assertion.condition);
            write_halt(out.key("on_fail"), assertion.on_fail);
            out.end_object();
        }
        out.end_array();
    } else {
        out.null();
    }
    out.end_object();
}

// Writes one object with one member, named after the alternative; each lambda supplies that name
// and its payload. std::visit needs an overload for every alternative, so a new one must be added
// here as well as in to_json(const Block&).
void write_block(JsonWriter& out, const Block& block) {
    out.begin_object();
    std::visit(Overload{
        [&](const ContextBlock& b) {
            out.key("Context").begin_object();
            write_map(out.key("data"), b.data);
            write_text(out.key("id"), b.id);
            out.end_object();
        },
        [&](const ActionNode& b) { write_node(out.key("Action"), b); },
        [&](const RequestBlock& b) {
            out.key("Request").begin_object();
            out.key("context");
            if (b.context) write_map(out, *b.context);
            else out.null();
            write_map(out.key("data"), b.data);
            out.key("id").string(b.id);
            write_text(out.key("instructions"), b.instructions);
            write_text(out.key("sender"), b.sender);
            write_text(out.key("target"), b.target);
            out.end_object();
        },
        [&](const FailureBlock& b) {
            out.key("Failure").begin_object();
            write_map(out.key("data"), b.data);
            out.key("id").string(b.id);
            out.end_object();
        },
        [&](const ParallelBlock& b) {
            out.key("Parallel").begin_object();
            write_text(out.key("id"), b.id);
            out.key("nodes").begin_array();
            // Nodes inside a parallel block go in bare, without the "Action" tag a node gets as a
            // block of its own.
            for (const ActionNode& node : b.nodes) write_node(out, node);
            out.end_array();
            out.end_object();
        },
    }, block);
    out.end_object();
}

}  // namespace

// Writes the program as a single value at the writer's current place; a program with no roots
// gives {"roots":[]}.
void write_json(JsonWriter& out, const OrinthProgram& program) {
    out.begin_object();
    out.key("roots").begin_array();
    for (const RootBlock& root : program.roots) {
        out.begin_object();
        out.key("blocks").begin_array();
        for (const Block& block : root.blocks) write_block(out, block);
        out.end_array();
        out.key("id").string(root.id);
        out.end_object();
    }
    out.end_array();
    out.end_object();
}

std::string write_program_json(const OrinthProgram& program, bool pretty) {
    std::string text;
    // `pretty` changes only this argument; members, values and their order come from the same walk
    // either way.
    JsonWriter out(text, pretty ? 2 : 0);
    write_json(out, program);
    return text;
}

}  // namespace orinth
