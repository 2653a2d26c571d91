// Expression trees of conditions and assertions, their JSON form and their text form.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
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
// expression is cheap and observably the same as a deep copy. A child either owns its node (a
// tree built by hand, with Expr::make) or points into an ExprArena (a tree the parser built). The
// pointers of a parsed tree's top share in the arena's ownership, so the top and its copies keep
// every node alive; the pointers between nodes in the arena own nothing. A subtree copied out on
// its own is therefore valid only while its tree lives (consumers read subtrees in place).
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

    Expr() = default;
    template <class T>
        requires(!std::same_as<std::remove_cvref_t<T>, Expr> && std::constructible_from<Node, T &&>)
    Expr(T&& value) : node(std::forward<T>(value)) {}

    template <class T>
    static ExprPtr make(T alternative) {
        return std::make_shared<const Expr>(Expr{Node(std::move(alternative))});
    }

    Json to_json() const;
    // Nested record print: "BinOp { left: Address(\"$x\"), op: Gt, right: Int(3) }".
    std::string to_text() const;
};

// Storage for the nodes of many expression trees at once (the parser keeps one per program): nodes
// are placed in chunks that never move and are all freed together with the arena. One allocation
// per chunk instead of one per node, and freeing a tree does not recurse through its children.
// Chunks grow from small (a short program stays small) to a fixed size; full-size chunks are
// kept for reuse by later arenas (up to a bound), so a service parsing program after program does
// not hand the memory back and fault it in again each time. A large program's arena goes on in
// chunks of several megabytes on huge pages, given back when it is freed.
class ExprArena {
public:
    ExprArena() = default;
    ExprArena(const ExprArena&) = delete;
    ExprArena& operator=(const ExprArena&) = delete;
    ~ExprArena();

    // Places a node made from one of Expr's alternatives in the arena, made in its place; the
    // pointer does not own it and stays valid while the arena lives.
    template <class T>
    ExprPtr emplace(T&& alternative) {
        if (chunks_.empty() || chunks_.back().used == chunks_.back().capacity) grow();
        Chunk& chunk = chunks_.back();
        // Counted once made, so a node whose making throws is never destroyed.
        Expr* node = std::construct_at(chunk.nodes + chunk.used, std::forward<T>(alternative));
        ++chunk.used;
        ++size_;
        // The aliasing constructor with an empty owner: a pointer that shares no ownership.
        return ExprPtr(ExprPtr(), node);
    }
    std::size_t size() const { return size_; }

private:
    void grow();  // a new last chunk

    struct Chunk {
        Expr* nodes;
        std::size_t used;
        std::size_t capacity;
    };
    std::vector<Chunk> chunks_;
    std::size_t size_ = 0;
};

}  // namespace orinth
