// JSON form (externally tagged, sorted members) and text form (record print) of expressions.
#include "kernel/ast/expr.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <fmt/format.h>

#include "kernel/util/node_memory.hpp"
#include "kernel/util/overload.hpp"

namespace orinth {
namespace {

// Stores expression nodes in arenas and renders expression trees as JSON or text. An arena
// constructs nodes in chunks that never move and hands out pointers without ownership, so it must
// outlive every use of them; its destructor ends the nodes and returns the storage, with full-size
// chunks going to a pool shared by all arenas. Both renderers visit the node's variant and recurse
// into its children, so child pointers must not be null and stack use grows with the depth of the
// tree. Operator names are looked up by ordinal, so the name tables must keep the enumerators'
// order.
constexpr std::array<std::string_view, 13> bin_names = {
    "Eq", "Ne", "Gt", "Lt", "Ge", "Le", "Add", "Sub", "Mul", "Div", "Mod", "And", "Or"};
constexpr std::array<std::string_view, 2> unary_names = {"Not", "Neg"};

Json tagged(const char* tag, Json payload) { return Json::object({{tag, std::move(payload)}}); }

// Text payloads print quoted, with backslash escapes for quote, backslash and control characters.
std::string quote_text(std::string_view text) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up do not compare as negative and fall under the 0x20
    // test; UTF-8 sequences pass through unchanged.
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

namespace {

constexpr std::size_t first_chunk = 16;     // nodes
constexpr std::size_t full_chunk = 1024;    // nodes
constexpr std::size_t pooled_chunks = 512;  // full chunks kept for reuse: about 45 MB
// An arena that has grown past this many chunks (a program of half a megabyte or so) takes the
// rest in large chunks on huge pages, which a large program faults in 2 MiB at a time (7% of a
// cold 10 MB check); they go back to the system with the arena, as a pool of them would hold a
// large program's memory for good.
constexpr std::size_t large_after = 24;
constexpr std::size_t large_chunk = (std::size_t{6} << 20) / sizeof(Expr);  // nodes

// Full-size chunks given back by arenas, for the next arenas; shared by every thread (a program
// is often built on one thread and freed on another). Never destroyed, so an arena freed during
// static destruction still finds it.
struct ChunkPool {
    std::mutex mutex;
    // Raw storage with no live nodes in it, guarded by the mutex. Each entry has room for exactly
    // full_chunk nodes, so no size needs to be kept.
    std::vector<void*> free;
};
ChunkPool& chunk_pool() {
    static auto* pool = new ChunkPool;
    return *pool;
}

void* take_chunk(std::size_t capacity) {
    if (capacity == large_chunk) return allocate_node_memory(capacity * sizeof(Expr));
    if (capacity == full_chunk) {
        ChunkPool& pool = chunk_pool();
        std::lock_guard lock(pool.mutex);
        if (!pool.free.empty()) {
            void* memory = pool.free.back();
            pool.free.pop_back();
            return memory;
        }
    }
    return ::operator new(capacity * sizeof(Expr));
}

void give_back(void* memory, std::size_t capacity) {
    if (capacity == large_chunk) return free_node_memory(memory, capacity * sizeof(Expr));
    if (capacity == full_chunk) {
        ChunkPool& pool = chunk_pool();
        std::lock_guard lock(pool.mutex);
        if (pool.free.size() < pooled_chunks) {
            pool.free.push_back(memory);
            return;
        }
    }
    ::operator delete(memory);
}

}  // namespace

ExprArena::~ExprArena() {
    for (Chunk& chunk : chunks_) {
        // Only the first `used` slots were ever constructed. Pointers from add own nothing, so a
        // parent can be destroyed before or after its children.
        std::destroy_n(chunk.nodes, chunk.used);
        give_back(chunk.nodes, chunk.capacity);
    }
}

void ExprArena::grow() {
    std::size_t capacity = chunks_.empty() ? first_chunk : std::min(chunks_.back().capacity * 2, full_chunk);
    if (chunks_.size() >= large_after) capacity = large_chunk;
    chunks_.reserve(chunks_.size() + 1);
    chunks_.push_back(Chunk{static_cast<Expr*>(take_chunk(capacity)), 0, capacity});
}

std::string_view name(BinOperator op) { return bin_names[static_cast<std::size_t>(op)]; }
std::string_view name(UnaryOperator op) { return unary_names[static_cast<std::size_t>(op)]; }

Json Expr::to_json() const {
    // The first lambda spells out its return type because std::visit needs the same type from
    // every alternative, and a bare literal would be a const char*. A non-finite Float keeps its
    // tag with a null payload, as JSON has no NaN or infinity.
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
            // Members are listed alphabetically, so key precedes object here, while to_text prints
            // object first.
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
            // For 1 + $a this prints BinOp { left: Int(1), op: Add, right: Address("$a") }.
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
            // An argument's text is never empty, so an empty `args` marks the first one, which
            // gets no separator. Two arguments 1 and 2 give Int(1), Int(2).
            for (const Expr& arg : e.args) args += (args.empty() ? "" : ", ") + arg.to_text();
            return fmt::format("FuncCall {{ name: {}, args: [{}] }}", quote_text(e.name), args);
        },
    }, node);
}

}  // namespace orinth
