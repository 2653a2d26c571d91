// The program rule written out as recursive descent: the grammar table's rules as functions,
// rules of one shape sharing one.
#include "kernel/parser/program_descent.hpp"

#include <cstring>
#include <utility>

#include "kernel/parser/leaf_scanners.hpp"

namespace orinth {
namespace {

// Each function below is its rule's definition read literally: a sequence skips white space and
// comments between its elements (a failed optional element keeps what was skipped before it), a
// repetition skips before each repetition after the first and gives that back when it fails, a
// choice tries its alternatives in order from the same place. A rule that fails may leave any
// state behind: whoever tries an alternative, an optional part or a repetition puts the state
// back to its mark. Node layout and positions are the machine's, so the trees are equal.
class Descent {
public:
    // `in_` caches the raw start of the input for the byte tests, while the scanners take the
    // view. Nothing is copied, so the text must outlive both this object and the tree it returns.
    Descent(std::string_view input, const OrinthParser::ChildVisitor* visit)
        : src_(input), in_(input.data()), n_(static_cast<std::uint32_t>(input.size())), visit_(visit) {
        // The size is a starting guess, and push() grows the array when it runs out. With a
        // visitor the array holds one root at a time, so a fixed start does; without one it holds
        // the whole tree, so it follows the input length.
        nodes_.resize(visit ? 4096 : input.size() / 2 + 64);  // as the machine sizes its array
        node_ = nodes_.data();
        room_ = static_cast<std::uint32_t>(nodes_.size());
    }

    // Thrown where the descent leaves the input to the machine: nesting beyond its depth.
    struct GiveUp {};

    // Returns no tree when something other than a root block stands before the end of input. Empty
    // input matches: no roots, then a program node and an EOI node, both at position 0.
    std::optional<ParseTree> program() {
        push({0, 0, 0, Rule::program});
        skip();
        repeat([this] {
            // Set before each attempt, after the repetition has skipped white space and comments,
            // so that on failure it holds the start of the root that did not parse and not the gap
            // before it.
            last_root_ = pos_;
            if (!root_block()) return false;
            // Runs before repeat() takes its next mark. The mark then records the shortened array,
            // and a later failed root cannot bring back nodes that were already handed over.
            hand_over();
            return true;
        });
        // The repetition gave back the white space after the last root, so it has to be skipped
        // again here; otherwise a trailing newline would fail the end-of-input test.
        skip();
        if (pos_ != n_) return std::nullopt;
        push({pos_, pos_, count_ + 1, Rule::EOI});
        // The program node was pushed with placeholder extents, as its end is known only now.
        // `next` is taken after EOI is pushed, so EOI counts as a child of the program.
        node_[0].end = pos_;
        node_[0].next = count_;
        hand_over();
        nodes_.resize(count_);
        return ParseTree{src_, std::move(nodes_)};
    }

    std::uint32_t handed() const { return handed_; }
    std::uint32_t last_root() const { return last_root_; }

private:
    // All that backtracking has to undo. Nodes past `count` are abandoned in place and overwritten
    // by later pushes, so going back costs three assignments however much was parsed. `depth` is
    // included because a rule that fails after nest() returns without calling unnest().
    struct Mark {
        std::uint32_t pos, count;
        int depth;
    };

    std::string_view src_;
    const char* in_;
    std::uint32_t n_;
    std::uint32_t pos_ = 0;
    NodeVector nodes_;
    // Raw pointer into `nodes_`, kept beside its size `room_`. Both must be refreshed whenever the
    // vector is resized or moved, as push() and hand_over() do.
    ParseNode* node_;
    std::uint32_t count_ = 0;
    std::uint32_t room_;
    int depth_ = 0;
    const OrinthParser::ChildVisitor* visit_;
    std::uint32_t handed_ = 0;
    std::uint32_t last_root_ = 0;  // where the last root tried (or the end of input) begins

    Mark mark() const { return {pos_, count_, depth_}; }
    void restore(Mark m) {
        pos_ = m.pos;
        count_ = m.count;
        depth_ = m.depth;
    }

    void push(ParseNode node) {
        if (count_ == room_) {
            // May move the array, which is why open() gives out an index and not a pointer. `node`
            // is held by value, so it survives the move.
            nodes_.resize(2 * static_cast<std::size_t>(room_) + 64);
            node_ = nodes_.data();
            room_ = static_cast<std::uint32_t>(nodes_.size());
        }
        node_[count_++] = node;
    }
    // A normal rule's node, opened where the rule starts and closed where it ends.
    std::uint32_t open(Rule rule) {
        // `next` stays 0 until close(). If the rule fails, the half-made node remains in the array
        // until the caller restores its mark.
        push({pos_, pos_, 0, rule});
        return count_ - 1;
    }
    bool close(std::uint32_t node) {
        // Everything pushed since open() lies between `node` and `count_`, so the current count is
        // the index one past the subtree.
        node_[node].end = pos_;
        node_[node].next = count_;
        return true;
    }
    // A normal rule whose whole match is text of its own: a node without children.
    bool text_node(Rule rule, std::uint32_t start) {
        // `count_ + 1` is computed before the push, so it is the index just after this node: a
        // subtree of one.
        push({start, pos_, count_ + 1, rule});
        return true;
    }
    bool leaf(Rule rule, LeafScanner scan) {
        ScanResult found = scan(src_, pos_, 0);
        // A failed leaf has moved no position and pushed no node. Choices made of leaves and
        // literals, such as value(), rely on this and try the next alternative without restoring a
        // mark.
        if (found.kind == ScanResult::NoMatch) return false;
        // The scanner met its own nesting limit. That is neither a match nor a mismatch, so no
        // other alternative may be tried, and the exception leaves the whole descent.
        if (found.kind == ScanResult::TooDeep) throw GiveUp{};
        auto end = static_cast<std::uint32_t>(found.end);
        push({pos_, end, count_ + 1, rule});
        pos_ = end;
        return true;
    }

    // The children of the program node go to the visitor as soon as they are final, and leave the
    // array: the machine hands over each root when the repetition has taken it, and EOI at the end.
    void hand_over() {
        if (!visit_ || count_ <= 1) return;
        // Cuts off the unused slots so the visitor sees an array that ends with the last finished
        // node. The vector is moved into the tree and back, not copied.
        nodes_.resize(count_);
        ParseTree tree{src_, std::move(nodes_)};
        // Index 0 is the program node and its children start at 1. Stepping by `next` jumps over
        // each child's whole subtree.
        for (std::uint32_t child = 1; child < count_; child = tree.nodes[child].next) {
            (*visit_)(tree, child);
            ++handed_;
        }
        nodes_ = std::move(tree.nodes);
        // Growing back to the existing capacity needs no reallocation, so the same storage serves
        // the next root. Only the program node is kept, and the next root's node lands at index 1
        // again.
        nodes_.resize(nodes_.capacity());
        node_ = nodes_.data();
        room_ = static_cast<std::uint32_t>(nodes_.size());
        count_ = 1;
    }

    void skip() {
        while (pos_ < n_) {
            char c = in_[pos_];
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
                ++pos_;
            } else if (c == '/') {
                // The loop is not resumed afterwards, so any white space behind a comment is for
                // skip_trivia to pass. A slash may also be a division, as in `a / b`; the position
                // must then stay put for multiplicative() to find the operator.
                pos_ = static_cast<std::uint32_t>(skip_trivia(src_, pos_));
                return;
            } else {
                return;
            }
        }
    }
    bool byte(char c) {
        if (pos_ < n_ && in_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    template <std::size_t N>
    bool literal(const char (&text)[N]) {
        // N counts the terminating zero, which is not compared. The size is in bytes, so in UTF-8
        // "§ROOT" takes 6. The match does not look at what follows the text, so where one keyword
        // begins another, the longer must be tried first.
        constexpr std::uint32_t size = N - 1;
        if (n_ - pos_ < size || std::memcmp(in_ + pos_, text, size) != 0) return false;
        pos_ += size;
        return true;
    }
    // The literals that open a nesting level ("(", "[", prefix "!" and "-") count until the end
    // of their sequence.
    bool nest(char opener) {
        if (!byte(opener)) return false;
        // Exactly `descent_depth` open levels are accepted and one more gives up. Each level is a
        // round of recursive calls, so this also bounds the call stack.
        if (++depth_ > descent_depth) throw GiveUp{};
        return true;
    }
    void unnest() { --depth_; }

    // part? and part*, which always match, and part+. Inside a normal rule the caller skips
    // before the first; each further repetition skips first and gives that back when it fails.
    template <class Part>
    bool optional(Part part) {
        // The caller has skipped white space before this mark, so a failed part goes back to the
        // place after that space.
        Mark m = mark();
        if (!part()) restore(m);
        return true;
    }
    template <class Part>
    bool repeat(Part part) {
        Mark m = mark();
        while (part()) {
            // The mark moves forward after each success and before the skip, so the final failed
            // attempt gives back both its own traces and the space before it. A part must consume
            // at least one character when it matches, or this loop would not end.
            m = mark();
            skip();
        }
        restore(m);
        return true;
    }
    template <class Part>
    bool at_least_once(Part part) {
        // Returns without restoring, unlike repeat(): here failure is a real result, and the
        // caller puts the state back.
        if (!part()) return false;
        Mark m;
        do {
            m = mark();
            skip();
        } while (part());
        restore(m);
        return true;
    }

    // ---- Blocks and sections -----------------------------------------------------------------

    // keyword ~ id ~ "{" ~ body ~ "}", the shape of every block and of most sections, where the
    // id is a hash, an optional hash or nothing.
    enum class Id { none, hash, optional_hash };
    template <std::size_t N, class Body>
    bool braced(Rule rule, const char (&keyword)[N], Id id, Body body) {
        // Opened before the keyword is tested, because a node must precede its children in the
        // array. Every early return below leaves it unfinished for the caller's mark to drop.
        std::uint32_t node = open(rule);
        if (!literal(keyword)) return false;
        skip();
        if (id != Id::none) {
            // When the hash is optional and missing, leaf() has changed nothing, and the second
            // skip finds no more to pass.
            if (!leaf(Rule::hash, scan_hash) && id == Id::hash) return false;
            skip();
        }
        if (!byte('{')) return false;
        skip();
        if (!body()) return false;
        skip();
        if (!byte('}')) return false;
        return close(node);
    }
    template <std::size_t N>
    bool pairs(Rule rule, const char (&keyword)[N], Id id = Id::none) {
        return braced(rule, keyword, id, [this] { return repeat([this] { return pair(); }); });
    }

    bool root_block() {
        return braced(Rule::root_block, "§ROOT", Id::hash, [this] { return repeat([this] { return block(); }); });
    }

    bool block() {
        std::uint32_t node = open(Rule::block);
        // Taken after the block node is opened, so restoring between alternatives drops the failed
        // attempt's nodes but keeps the block node itself.
        Mark m = mark();
        auto tried = [&](bool matched) {
            if (!matched) restore(m);
            return matched;
        };
        if (tried(context_block()) || tried(action_node()) || tried(request_block()) || tried(failure_block()) ||
            tried(parallel_block()))
            return close(node);
        return false;
    }

    bool context_block() {
        return braced(Rule::context_block, "::CTX", Id::optional_hash,
                      [this] { return repeat([this] { return ctx_pair(); }); });
    }
    bool action_node() { return braced(Rule::action_node, "§ACT", Id::hash, [this] { return act_content(); }); }
    bool request_block() { return braced(Rule::request_block, "§REQ", Id::hash, [this] { return req_content(); }); }
    bool failure_block() { return pairs(Rule::failure_block, "§FAIL", Id::hash); }
    bool parallel_block() {
        return braced(Rule::parallel_block, "§PAR", Id::optional_hash,
                      [this] { return at_least_once([this] { return action_node(); }); });
    }

    bool act_content() {
        std::uint32_t node = open(Rule::act_content);
        // The sections have a fixed order and only ::EXEC is required. A malformed or misplaced
        // optional section is not an error at this point: it is undone, and the parse fails at the
        // next thing that must match, such as ::EXEC or the closing brace.
        optional([this] { return pairs(Rule::meta_block, "::META"); });
        skip();
        optional([this] { return in_block(); });
        skip();
        optional([this] { return braced(Rule::condition_block, "::CONDITION", Id::none, [this] { return expression(); }); });
        skip();
        if (!exec_block()) return false;
        skip();
        optional([this] {
            return braced(Rule::out_block, "::OUT", Id::none, [this] { return repeat([this] { return type_pair(); }); });
        });
        skip();
        optional([this] {
            return braced(Rule::val_block, "::VALIDATE", Id::none, [this] { return repeat([this] { return assertion(); }); });
        });
        return close(node);
    }

    bool req_content() {
        std::uint32_t node = open(Rule::req_content);
        // Each part may be absent, so this rule matches an empty body too and yields a node
        // without children. Loose pairs are taken only after the named fields.
        optional([this] { return string_field(Rule::sender_field, "::SENDER"); });
        skip();
        optional([this] { return string_field(Rule::target_field, "::TARGET"); });
        skip();
        optional([this] { return pairs(Rule::context_field, "::CONTEXT"); });
        skip();
        optional([this] {
            return braced(Rule::instructions_field, "::INSTRUCTIONS", Id::none,
                          [this] { return leaf(Rule::string_literal, scan_string_literal); });
        });
        skip();
        repeat([this] { return pair(); });
        return close(node);
    }

    // sender_field and target_field: keyword ~ ":" ~ string_literal.
    template <std::size_t N>
    bool string_field(Rule rule, const char (&keyword)[N]) {
        std::uint32_t node = open(rule);
        if (!literal(keyword)) return false;
        skip();
        if (!byte(':')) return false;
        skip();
        if (!leaf(Rule::string_literal, scan_string_literal)) return false;
        return close(node);
    }

    bool in_block() {
        return braced(Rule::in_block, "::IN", Id::none, [this] {
            return repeat([this] {
                Mark m = mark();
                // Both kinds of pair begin with an address, so they part only later, at the
                // optional alias or at `Ref(` after the colon. The restore removes the address
                // node that ref_pair() had already pushed.
                if (ref_pair()) return true;
                restore(m);
                return value_pair();
            });
        });
    }

    bool exec_block() {
        std::uint32_t node = open(Rule::exec_block);
        if (!literal("::EXEC<")) return false;
        skip();
        if (!lang()) return false;
        skip();
        if (!byte('>')) return false;
        skip();
        if (!byte('{')) return false;
        // White space at the start of the body is passed here and so is not part of the payload
        // node. Where the payload ends is decided by the scanner, and a closing brace must follow.
        skip();
        if (!leaf(Rule::code_payload, scan_code_payload)) return false;
        skip();
        if (!byte('}')) return false;
        return close(node);
    }

    bool lang() {
        std::uint32_t start = pos_;
        // TEXT_GEN comes before TEXT: the other way round, TEXT would match first and leave `_GEN`
        // where `>` is required.
        if (literal("PYTHON") || literal("JS") || literal("RUST") || literal("SQL") || literal("SHELL") ||
            literal("TEXT_GEN") || literal("TEXT") || literal("WASM"))
            return text_node(Rule::lang, start);
        return false;
    }

    // ---- Pairs -------------------------------------------------------------------------------

    // name ~ ":" ~ value ~ ","?, for the names each kind of pair takes.
    bool named_value(Rule rule, bool (Descent::*name)()) {
        std::uint32_t node = open(rule);
        if (!(this->*name)()) return false;
        skip();
        if (!byte(':')) return false;
        skip();
        if (!value()) return false;
        skip();
        // The result is ignored because the comma is optional. The node ends after the comma or,
        // without one, after the space skipped in search of it: for `k: 1 }` starting at 0, the
        // pair ends at 5, right before the brace.
        byte(',');
        return close(node);
    }
    bool address() { return leaf(Rule::address, scan_address); }
    bool key() { return leaf(Rule::key, scan_key); }
    // The address is tried first, so a name that both scanners accept becomes an address node.
    bool address_or_key() { return address() || key(); }

    bool pair() { return named_value(Rule::pair, &Descent::key); }
    bool value_pair() { return named_value(Rule::value_pair, &Descent::address); }
    bool ctx_pair() { return named_value(Rule::ctx_pair, &Descent::address_or_key); }

    bool ref_pair() {
        std::uint32_t node = open(Rule::ref_pair);
        if (!address()) return false;
        skip();
        // The alias is the optional middle child. The target address is the last child whether or
        // not an alias is there.
        optional([this] { return alias(); });
        skip();
        if (!byte(':')) return false;
        skip();
        if (!literal("Ref(")) return false;
        skip();
        if (!address()) return false;
        skip();
        if (!byte(')')) return false;
        skip();
        byte(',');
        return close(node);
    }

    bool type_pair() {
        std::uint32_t node = open(Rule::type_pair);
        if (!address()) return false;
        skip();
        if (!byte(':')) return false;
        skip();
        if (!literal("Type<")) return false;
        skip();
        if (!type_name()) return false;
        skip();
        if (!byte('>')) return false;
        skip();
        byte(',');
        return close(node);
    }

    bool alias() {
        std::uint32_t node = open(Rule::alias);
        if (!byte('[')) return false;
        skip();
        if (!leaf(Rule::identifier, scan_identifier)) return false;
        skip();
        if (!byte(']')) return false;
        return close(node);
    }

    bool type_name() {
        std::uint32_t start = pos_;
        // JSON_String and JSON_Object precede JSON, which would otherwise match their first four
        // letters and leave the rest in front of `>`.
        if (literal("Bool") || literal("Int") || literal("Float") || literal("String") || literal("JSON_String") ||
            literal("JSON_Object") || literal("JSON") || literal("Blob") || literal("Tensor") || literal("Ref") ||
            literal("Map") || literal("List") || literal("Table"))
            return text_node(Rule::type_name, start);
        return false;
    }

    bool value() {
        std::uint32_t node = open(Rule::value);
        // `null` is the one alternative that pushes no node, so a value node without children
        // means null.
        if (leaf(Rule::string_literal, scan_string_literal) || leaf(Rule::hash, scan_hash) ||
            leaf(Rule::number, scan_number) || boolean() || address() || literal("null"))
            return close(node);
        return false;
    }

    bool boolean() {
        std::uint32_t start = pos_;
        if (literal("true") || literal("false")) return text_node(Rule::boolean, start);
        return false;
    }

    // ---- Assertions and expressions ----------------------------------------------------------

    bool assertion() {
        std::uint32_t node = open(Rule::assertion);
        if (!literal("ASSERT")) return false;
        skip();
        if (!expression()) return false;
        skip();
        if (!literal("OR")) return false;
        skip();
        if (!halt_action()) return false;
        return close(node);
    }

    bool halt_action() {
        std::uint32_t node = open(Rule::halt_action);
        // The chosen word gets no node of its own, so HALT, WARN and a RETRY without a count are
        // told apart by the node's text.
        if (literal("HALT")) return close(node);
        if (literal("RETRY")) {
            skip();
            // A parenthesis that does not hold a single number is undone as a whole. RETRY still
            // matches, and the parenthesis is left for the enclosing rule to reject.
            optional([this] {
                if (!byte('(')) return false;
                skip();
                if (!leaf(Rule::number, scan_number)) return false;
                skip();
                return byte(')');
            });
            return close(node);
        }
        if (literal("WARN")) return close(node);
        return false;
    }

    bool expression() {
        std::uint32_t node = open(Rule::expression);
        if (!or_expr()) return false;
        return close(node);
    }

    // operand ~ (operator ~ operand)*, where `op` matches one operator (making its node if it
    // has one): the four levels of binary operators but comparison.
    template <bool (Descent::*Operand)(), class Operator>
    bool chain(Rule rule, Operator op) {
        // The node is made even when no operator follows, so a lone operand still passes through
        // every level. Operands lie side by side: `1 - 2 + 3` gives an additive node with operand,
        // add_op, operand, add_op, operand, and the grouping is left to the reader of the tree.
        std::uint32_t node = open(rule);
        if (!(this->*Operand)()) return false;
        skip();
        // An operator without a right operand fails the whole repetition, so its node is dropped
        // and the text from the operator on is left for the enclosing rule.
        repeat([&] {
            if (!op()) return false;
            skip();
            return (this->*Operand)();
        });
        return close(node);
    }
    // An operator of one character, with a node of its own.
    bool operator_node(Rule rule, bool matched) {
        if (!matched) return false;
        ++pos_;
        return text_node(rule, pos_ - 1);
    }
    // The zero returned at the end of input equals none of the operator characters, so the callers
    // need no end test of their own.
    char next() const { return pos_ < n_ ? in_[pos_] : '\0'; }

    // `||` and `&&` push no node, so the children of these two rules are operands only, unlike the
    // arithmetic levels below.
    bool or_expr() { return chain<&Descent::and_expr>(Rule::or_expr, [this] { return literal("||"); }); }
    bool and_expr() { return chain<&Descent::not_expr>(Rule::and_expr, [this] { return literal("&&"); }); }
    bool additive() {
        return chain<&Descent::multiplicative>(Rule::additive, [this] {
            char c = next();
            return operator_node(Rule::add_op, c == '+' || c == '-');
        });
    }
    bool multiplicative() {
        return chain<&Descent::unary>(Rule::multiplicative, [this] {
            char c = next();
            return operator_node(Rule::mul_op, c == '*' || c == '/' || c == '%');
        });
    }

    // opener ~ rule | operand: the prefix operators "!" and "-".
    template <bool (Descent::*Self)(), bool (Descent::*Operand)()>
    bool prefixed(Rule rule, char opener) {
        std::uint32_t node = open(rule);
        // The mark lies after open(), so the fallback to the operand reuses this node. The opener
        // pushes none: a prefixed node is known by its child having the same rule as itself, as in
        // a unary inside a unary for `-x`.
        Mark m = mark();
        if (nest(opener)) {
            skip();
            if ((this->*Self)()) {
                unnest();
                return close(node);
            }
            restore(m);
        }
        if (!(this->*Operand)()) return false;
        return close(node);
    }
    // The operand is a whole comparison, so `!a == b` reads as `!(a == b)`, while unary minus
    // takes just the accessor after it.
    bool not_expr() { return prefixed<&Descent::not_expr, &Descent::comparison>(Rule::not_expr, '!'); }
    bool unary() { return prefixed<&Descent::unary, &Descent::accessor>(Rule::unary, '-'); }

    bool comparison() {
        std::uint32_t node = open(Rule::comparison);
        if (!additive()) return false;
        skip();
        // At most one operator is taken: in `a < b < c` the second `<` stays unread and the
        // enclosing rule fails on it.
        optional([this] {
            if (!comp_op()) return false;
            skip();
            return additive();
        });
        return close(node);
    }

    bool comp_op() {
        std::uint32_t start = pos_;
        // The two-character operators come first, or `>=` would match as `>` and leave a stray
        // `=`.
        if (literal("==") || literal("!=") || literal(">=") || literal("<=") || byte('>') || byte('<'))
            return text_node(Rule::comp_op, start);
        return false;
    }

    bool accessor() {
        std::uint32_t node = open(Rule::accessor);
        if (!atom()) return false;
        skip();
        // Accesses are siblings and not nested: `f(x)[0].b` gives an atom, an index_access and a
        // dot_access in source order, to be applied from left to right.
        repeat([this] {
            Mark m = mark();
            if (index_access()) return true;
            restore(m);
            return dot_access();
        });
        return close(node);
    }

    bool index_access() {
        std::uint32_t node = open(Rule::index_access);
        if (!nest('[')) return false;
        skip();
        if (!expression()) return false;
        skip();
        if (!byte(']')) return false;
        // The level is released at the bracket, so `[0][1]` in a row uses one level at a time;
        // only an index inside an index goes deeper.
        unnest();
        return close(node);
    }

    bool dot_access() {
        std::uint32_t node = open(Rule::dot_access);
        if (!byte('.')) return false;
        skip();
        if (!leaf(Rule::identifier, scan_identifier)) return false;
        return close(node);
    }

    bool atom() {
        std::uint32_t node = open(Rule::atom);
        Mark m = mark();
        if (nest('(')) {
            skip();
            if (expression()) {
                skip();
                if (byte(')')) {
                    unnest();
                    return close(node);
                }
            }
            restore(m);
        }
        // Tried before the plain leaves because a call begins with an identifier: a leaf would
        // take the name of `f(x)` and leave `(x)` behind.
        if (func_call()) return close(node);
        // func_call() may have left its own node, the identifier and a raised depth. The leaves
        // after this point clean up after themselves and need no further restore.
        restore(m);
        if (leaf(Rule::string_literal, scan_string_literal) || leaf(Rule::number, scan_number) || boolean() ||
            literal("null") || address() || leaf(Rule::identifier, scan_identifier))
            return close(node);
        return false;
    }

    bool func_call() {
        std::uint32_t node = open(Rule::func_call);
        if (!leaf(Rule::identifier, scan_identifier)) return false;
        skip();
        if (!nest('(')) return false;
        skip();
        // With no arguments the failed expression is undone and `f()` still matches. In `f(a,)`
        // the comma is given back, so the test for the closing parenthesis meets it and the call
        // fails.
        optional([this] {
            if (!expression()) return false;
            skip();
            return repeat([this] {
                if (!byte(',')) return false;
                skip();
                return expression();
            });
        });
        skip();
        if (!byte(')')) return false;
        unnest();
        return close(node);
    }
};

}  // namespace

// Three outcomes: a tree; no tree with `failed_root` set, for input that does not match; and no
// tree with `failed_root` left untouched, when the descent gave up.
Descended descend_program(std::string_view input, const OrinthParser::ChildVisitor* visit) {
    Descent descent(input, visit);
    Descended out;
    try {
        out.tree = descent.program();
        if (!out.tree) out.failed_root = descent.last_root();
    } catch (const Descent::GiveUp&) {
    }
    // Reported in every outcome, after a throw too, because roots already given to the visitor
    // cannot be taken back and the caller has to know how many it has seen.
    out.handed = descent.handed();
    return out;
}

}  // namespace orinth
