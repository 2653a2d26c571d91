// The parsing machine: backtracking over the compiled grammar with farthest-failure attempt tracking.
#include "kernel/parser/orinth_parser.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#include "kernel/parser/compiled_grammar.hpp"
#include "kernel/parser/leaf_scanners.hpp"
#include "kernel/parser/program_descent.hpp"

namespace orinth {
namespace {

enum class Lookahead : std::uint8_t { None, Positive, Negative };

// Keywords are short and usually differ in their first bytes: a plain loop beats a memcmp call.
inline bool literal_at(const unsigned char* in, std::size_t n, std::size_t at, const std::string& lit) {
    if (n - at < lit.size()) return false;
    for (std::size_t i = 0; i < lit.size(); ++i)
        if (in[at + i] != static_cast<unsigned char>(lit[i])) return false;
    return true;
}

struct Frame {
    enum Kind : std::uint8_t { Backtrack, Call, Not, Nest };
    Kind kind;
    Rule rule;
    std::uint8_t saved;   // Call: the caller's atomic flag; Not: the enclosing lookahead
    std::uint32_t pc;     // Backtrack, Not: where to resume; Call: return address
    std::uint32_t pos;    // position to restore (Backtrack, Not) or the rule's start (Call)
    std::uint32_t node;   // node count to restore (Backtrack, Not) or the rule's node (Call)
    std::uint32_t ip, in;  // Call: attempt-list lengths when the rule started (0 if elsewhere)
};

constexpr std::uint32_t no_node = UINT32_MAX;

class Machine {
public:
    Machine(std::string_view input, Rule entry, OrinthParser::Options options,
            const OrinthParser::ChildVisitor* visit = nullptr)
        : g_(compiled_grammar()), src_(input), entry_(entry), options_(options), visit_(visit) {
        for (int r = 0; r < rule_count; ++r)
            scanners_[r] = options.native_scanners ? leaf_scanner(static_cast<Rule>(r)) : nullptr;
        // Typical programs need about one node per four bytes; the reservation is address space only
        // until written, so err on the generous side and avoid copying the array while it grows.
        // Handing children over keeps the array at the size of one child.
        nodes_.reserve(visit ? 4096 : input.size() / 2 + 64);
        stack_.reserve(256);
    }

    std::expected<ParseTree, ParseFailure> run();

private:
    const CompiledGrammar& g_;
    std::string_view src_;
    Rule entry_;
    OrinthParser::Options options_;
    const OrinthParser::ChildVisitor* visit_;
    std::array<LeafScanner, rule_count> scanners_{};

    NodeVector nodes_;
    std::vector<Frame> stack_;
    bool atomic_ = false;
    Lookahead look_ = Lookahead::None;
    int depth_ = 0;

    // Farthest-failure tracking: the attempt position and the rules expected (positives) or
    // matched but not allowed (negatives) there.
    std::uint32_t attempt_pos_ = 0;
    std::vector<Rule> positives_;
    std::vector<Rule> negatives_;

    // Implicit skipping; most positions have nothing to skip, or only blanks and line breaks,
    // so those cases stay inline.
    std::uint32_t skip(std::uint32_t pos) const {
        const std::size_t n = src_.size();
        while (pos < n) {
            char c = src_[pos];
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
                ++pos;
            } else if (c == '/') {
                return static_cast<std::uint32_t>(skip_trivia(src_, pos));
            } else {
                return pos;
            }
        }
        return pos;
    }

    std::uint32_t attempts_at(std::uint32_t pos) const {
        return pos == attempt_pos_ ? static_cast<std::uint32_t>(positives_.size() + negatives_.size()) : 0;
    }

    // The record step of the rule wrapper for rule r that started at s.
    void record(Rule r, std::uint32_t s, std::uint32_t ip, std::uint32_t in) {
        if (atomic_) return;  // rules inside an atomic rule leave no trace
        std::uint32_t before = ip + in;
        std::uint32_t now = attempts_at(s);
        if (now > before && now - before == 1) return;  // one failed child says more than r
        if (s == attempt_pos_) {
            positives_.resize(ip);
            negatives_.resize(in);
        } else if (s > attempt_pos_) {
            positives_.clear();
            negatives_.clear();
            attempt_pos_ = s;
        } else {
            return;
        }
        (look_ == Lookahead::Negative ? negatives_ : positives_).push_back(r);
    }

    // The record step of a leaf call that started and ended at s, with nothing recorded between.
    void record_at_call(Rule r, std::uint32_t s) {
        std::uint32_t ip = 0, in = 0;
        if (s == attempt_pos_) {
            ip = static_cast<std::uint32_t>(positives_.size());
            in = static_cast<std::uint32_t>(negatives_.size());
        }
        record(r, s, ip, in);
    }

    // The records a choice row lists (a count, then the rules), all at s: record_single of each.
    void record_list(const std::uint8_t* list, std::uint32_t s) {
        if (atomic_ || s < attempt_pos_) return;
        if (s > attempt_pos_) {
            positives_.clear();
            negatives_.clear();
            attempt_pos_ = s;
        }
        for (std::uint8_t i = 1; i <= list[0]; ++i) positives_.push_back(static_cast<Rule>(list[i]));
    }

    // The lasting effect of a call that the first byte decides: one record of rule q at s.
    void record_single(std::int16_t q, std::uint32_t s) {
        if (atomic_ || s < attempt_pos_) return;
        if (s > attempt_pos_) {
            positives_.clear();
            negatives_.clear();
            attempt_pos_ = s;
        }
        positives_.push_back(static_cast<Rule>(q));
    }

    // Whether `ins` fails at `at` without consuming anything, leaving the same trace as running it.
    // Whether the instruction at pc fails at `at` (the position after its own skipping) without
    // consuming anything. A choice does when each of its alternatives does. With `apply`, the
    // records that running it would leave are made, in the order running it would make them.
    bool fails_at_once(std::uint32_t pc, std::uint32_t at, bool apply = true) {
        const Instr& ins = g_.code[pc];
        const auto* in = reinterpret_cast<const unsigned char*>(src_.data());
        std::size_t n = src_.size();
        switch (ins.op) {
            case Op::Byte: return at >= n || in[at] != ins.byte;
            case Op::Literal: {
                const std::string& lit = g_.literals[static_cast<std::size_t>(ins.arg)];
                return !literal_at(in, n, at, lit);
            }
            case Op::Set: return at >= n || !set_has(g_.sets[static_cast<std::size_t>(ins.arg)], in[at]);
            case Op::Call: {
                if (look_ != Lookahead::None) return false;
                std::int16_t q = g_.first_fail[static_cast<std::size_t>(ins.arg)][at < n ? in[at] : 256];
                if (q < 0) return false;
                if (apply) record_single(q, at);
                return true;
            }
            case Op::Choice: {
                auto second = static_cast<std::uint32_t>(ins.arg);
                if (g_.code[pc + 1].skip || g_.code[second].skip) return false;
                if (!fails_at_once(pc + 1, at, false) || !fails_at_once(second, at, false)) return false;
                if (apply) {
                    fails_at_once(pc + 1, at, true);
                    fails_at_once(second, at, true);
                }
                return true;
            }
            default: return false;
        }
    }

    // Hands the finished children of the entry rule's node (the first `count` nodes are in use)
    // to the visitor and drops them; gives the new count. Only when the entry rule's frame is all
    // that is left on the stack: then no backtrack point can cut the node array back, and every
    // rule below has returned.
    std::uint32_t hand_over(std::uint32_t count) {
        if (count <= 1) return count;
        nodes_.resize(count);
        ParseTree tree{src_, std::move(nodes_)};
        for (std::uint32_t child = 1; child < count; child = tree.nodes[child].next) (*visit_)(tree, child);
        nodes_ = std::move(tree.nodes);
        nodes_.resize(nodes_.capacity());  // the machine writes into the whole array
        return 1;
    }

    std::expected<ParseTree, ParseFailure> failure(ParseFailure::Kind kind, std::size_t position) {
        ParseFailure f;
        f.kind = kind;
        f.position = position;
        return std::unexpected(std::move(f));
    }

    std::expected<ParseTree, ParseFailure> syntax_failure() {
        auto tidy = [](std::vector<Rule>& rules) {
            std::sort(rules.begin(), rules.end());
            rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
        };
        tidy(positives_);
        tidy(negatives_);
        ParseFailure f;
        f.position = attempt_pos_;
        f.positives = std::move(positives_);
        f.negatives = std::move(negatives_);
        return std::unexpected(std::move(f));
    }
};

// The dispatch is threaded: every handler ends in its own indirect jump to the next one, which
// the processor predicts far better than the one shared jump of a switch in a loop; and an
// instruction's implicit skipping has handlers of its own, so it costs no test where there is none.
// (Labels as values are a GNU extension, which both compilers we build with provide.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
// An instruction as the dispatch reads it: the address of its handler first.
struct Threaded {
    const void* handler;
    std::int32_t arg;
    std::uint16_t row;  // Choice: its row; a call of a normal rule: the rule's body
    std::uint8_t byte;
    bool skip;
};

std::expected<ParseTree, ParseFailure> Machine::run() {
    const auto* const in = reinterpret_cast<const unsigned char*>(src_.data());
    const auto n = static_cast<std::uint32_t>(src_.size());
    const bool filter = options_.first_byte_filter;
    const std::uint8_t* const byte_class = g_.byte_class.data();
    const std::uint32_t classes = g_.class_count;
    const std::uint32_t* const choice_entries = g_.choice_entries.data();
    std::uint32_t pc = CompiledGrammar::start(entry_);
    std::uint32_t pos = 0;
    const Threaded* ins = nullptr;

    // The stack and the node array live in their vectors, sized ahead; the top of the stack and
    // the node count are kept here, where the compiler can hold them in registers.
    stack_.resize(std::max<std::size_t>(stack_.capacity(), 256));
    Frame* stack_base = stack_.data();
    Frame* top = stack_base;  // one past the last frame
    Frame* stack_end = stack_base + stack_.size();
    nodes_.resize(nodes_.capacity());
    ParseNode* nodes = nodes_.data();
    std::uint32_t count = 0;  // nodes in use
    auto node_room = static_cast<std::uint32_t>(nodes_.size());
#define ORINTH_PUSH(...)                                               \
    do {                                                               \
        if (top == stack_end) {                                        \
            std::size_t used = static_cast<std::size_t>(top - stack_base); \
            stack_.resize(2 * stack_.size());                          \
            stack_base = stack_.data();                                \
            top = stack_base + used;                                   \
            stack_end = stack_base + stack_.size();                    \
        }                                                              \
        *top++ = Frame{__VA_ARGS__};                                   \
    } while (0)
#define ORINTH_NODE(start, end, next, rule)                                  \
    do {                                                                     \
        if (count == node_room) {                                            \
            nodes_.resize(2 * static_cast<std::size_t>(node_room) + 64);     \
            nodes = nodes_.data();                                           \
            node_room = static_cast<std::uint32_t>(nodes_.size());           \
        }                                                                    \
        ParseNode made{start, end, next, rule};                              \
        nodes[count++] = made;                                               \
    } while (0)
#define ORINTH_TREE() (nodes_.resize(count), ParseTree{src_, std::move(nodes_)})

    // Two handlers per operation: [2 * op] without skipping, [2 * op + 1] with it.
    static const void* const handlers[] = {
        &&byte_op, &&skip_byte_op, &&literal_op, &&skip_literal_op, &&set_op, &&skip_set_op,
        &&any_op, &&skip_any_op, &&soi_op, &&skip_soi_op, &&end_op, &&skip_end_op,
        &&choice_op, &&skip_choice_op, &&commit_op, &&skip_commit_op, &&call_op, &&skip_call_op,
        &&return_op, &&skip_return_op, &&skip_op, &&skip_op, &&not_begin_op, &&skip_not_begin_op,
        &&not_end_op, &&skip_not_end_op, &&nest_op, &&skip_nest_op, &&unnest_op, &&skip_unnest_op,
        &&halt_op, &&skip_halt_op,
    };
    static_assert(sizeof(handlers) / sizeof(handlers[0]) == 2 * (static_cast<int>(Op::Halt) + 1));
    // The grammar's code with each instruction's handler resolved, made once for each way of
    // matching atomic rules: the dispatch is then one load and one jump, small enough for the
    // compiler to copy into every handler. With native scanners a call goes straight to the
    // handler for its kind of rule: a leaf with a scanner, or a normal rule.
    const void* const call_leaf[] = {&&call_leaf_op, &&skip_call_leaf_op};
    const void* const call_rule[] = {&&call_rule_op, &&skip_call_rule_op};
    auto translate = [this, &call_leaf, &call_rule](bool native) {
        std::vector<Threaded> out;
        out.reserve(g_.code.size());
        for (std::size_t at = 0; at < g_.code.size(); ++at) {
            const Instr& i = g_.code[at];
            Threaded t{handlers[2 * static_cast<unsigned>(i.op) + (i.skip ? 1 : 0)], i.arg, i.row, i.byte, i.skip};
            bool entry = at < 2 * static_cast<std::size_t>(rule_count);  // the entry calls keep the general handler
            if (i.op == Op::Call && native && !entry) {
                auto r = static_cast<std::size_t>(i.arg);
                if (leaf_scanner(static_cast<Rule>(r))) {
                    t.handler = call_leaf[i.skip ? 1 : 0];
                } else if (g_.kind[r] == RuleKind::Normal) {
                    t.handler = call_rule[i.skip ? 1 : 0];
                    t.row = static_cast<std::uint16_t>(g_.body[r]);
                }
            }
            out.push_back(t);
        }
        return out;
    };
    static const std::vector<Threaded> native_code = translate(true);
    static const std::vector<Threaded> plain_code = translate(false);
    const Threaded* const code = options_.native_scanners ? native_code.data() : plain_code.data();
#define ORINTH_NEXT()         \
    do {                      \
        ins = &code[pc];      \
        goto* ins->handler;   \
    } while (0)
#define ORINTH_SKIPPING(name) \
    skip_##name:              \
    if (!atomic_) pos = skip(pos);

    ORINTH_NEXT();

    ORINTH_SKIPPING(byte_op)
byte_op:
    if (pos < n && in[pos] == ins->byte) {
        ++pos;
        ++pc;
        ORINTH_NEXT();
    }
    goto fail;

    ORINTH_SKIPPING(literal_op)
literal_op: {
    const std::string& lit = g_.literals[static_cast<std::size_t>(ins->arg)];
    if (literal_at(in, n, pos, lit)) {
        pos += static_cast<std::uint32_t>(lit.size());
        ++pc;
        ORINTH_NEXT();
    }
    goto fail;
}

    ORINTH_SKIPPING(set_op)
set_op:
    if (pos < n && set_has(g_.sets[static_cast<std::size_t>(ins->arg)], in[pos])) {
        ++pos;
        ++pc;
        ORINTH_NEXT();
    }
    goto fail;

    ORINTH_SKIPPING(any_op)
any_op:
    if (pos < n) {
        pos += static_cast<std::uint32_t>(char_length(src_, pos));
        ++pc;
        ORINTH_NEXT();
    }
    goto fail;

    ORINTH_SKIPPING(soi_op)
soi_op:
    if (pos == 0) {
        ++pc;
        ORINTH_NEXT();
    }
    goto fail;

    ORINTH_SKIPPING(end_op)
end_op:
    if (pos == n) {
        ++pc;
        ORINTH_NEXT();
    }
    goto fail;

    ORINTH_SKIPPING(choice_op)
choice_op:
    // Most alternatives and repetitions fail on their first step; when the first byte already
    // says so, take the other branch without a backtrack point.
    if (filter) {
        std::uint32_t at = code[pc + 1].skip && !atomic_ ? skip(pos) : pos;
        if (look_ == Lookahead::None) {
            std::uint32_t entry = choice_entries[ins->row * classes + byte_class[at < n ? in[at] : 256]];
            if (std::uint32_t records = (entry >> 16) & 0x3FFF) record_list(&g_.choice_records[records], at);
            pc = entry & 0xFFFF;
            switch (entry & (3u << 30)) {
                case choice_jump: ORINTH_NEXT();
                case choice_push: ins = &code[pc]; goto push_backtrack;
                default: ins = &code[pc]; break;  // choice_ask
            }
        }
        if (fails_at_once(pc + 1, at)) {
            pc = static_cast<std::uint32_t>(ins->arg);
            ORINTH_NEXT();
        }
    }
push_backtrack:
    ORINTH_PUSH(Frame::Backtrack, Rule::EOI, 0, static_cast<std::uint32_t>(ins->arg), pos, count, 0, 0);
    ++pc;
    ORINTH_NEXT();

skip_commit_op:  // a commit never skips: its successor does
commit_op:
    --top;
    pc = static_cast<std::uint32_t>(ins->arg);
    if (visit_ && top == stack_base + 1) count = hand_over(count);
    ORINTH_NEXT();

skip_op:  // folded into the next instruction by the compiler
    ++pc;
    ORINTH_NEXT();

    ORINTH_SKIPPING(call_op)
call_op: {
    auto r = static_cast<std::size_t>(ins->arg);
    Rule rule = static_cast<Rule>(ins->arg);
    bool outermost = top == stack_base;  // the entry rule itself records nothing
    // No first-byte test here: a call reached through a choice has passed the choice's row, and
    // a call in sequence almost always matches in a program that parses. Where it fails, running
    // it leaves what the test would have recorded.
    std::uint32_t ip = 0, inn = 0;
    if (pos == attempt_pos_) {
        ip = static_cast<std::uint32_t>(positives_.size());
        inn = static_cast<std::uint32_t>(negatives_.size());
    }
    bool make_node = !atomic_ && look_ == Lookahead::None && g_.kind[r] != RuleKind::Silent;
    if (LeafScanner scan = scanners_[r]) {
        ScanResult found = scan(src_, pos, depth_);
        if (found.kind == ScanResult::Match) {
            auto end = static_cast<std::uint32_t>(found.end);
            if (make_node) ORINTH_NODE(pos, end, count + 1, rule);
            if (look_ == Lookahead::Negative && !outermost) record(rule, pos, ip, inn);
            pos = end;
            if (outermost) return ORINTH_TREE();
            ++pc;
            ORINTH_NEXT();
        }
        if (found.kind == ScanResult::TooDeep) return failure(ParseFailure::TooDeep, found.end);
        if (look_ != Lookahead::Negative && !outermost) record(rule, pos, ip, inn);
        goto fail;
    }
    std::uint32_t node = no_node;
    if (make_node) {
        node = count;
        ORINTH_NODE(pos, pos, 0, rule);
    }
    ORINTH_PUSH(Frame::Call, rule, static_cast<std::uint8_t>(atomic_), pc + 1, pos, node, ip, inn);
    if (g_.kind[r] != RuleKind::Normal) atomic_ = true;
    pc = g_.body[r];
    ORINTH_NEXT();
}

    // A call of an atomic rule that has a native scanner (never the entry rule's call).
    ORINTH_SKIPPING(call_leaf_op)
call_leaf_op: {
    Rule rule = static_cast<Rule>(ins->arg);
    ScanResult found = scanners_[static_cast<std::size_t>(ins->arg)](src_, pos, depth_);
    if (found.kind == ScanResult::Match) {
        auto end = static_cast<std::uint32_t>(found.end);
        if (!atomic_ && look_ == Lookahead::None) ORINTH_NODE(pos, end, count + 1, rule);
        if (look_ == Lookahead::Negative) record_at_call(rule, pos);
        pos = end;
        ++pc;
        ORINTH_NEXT();
    }
    if (found.kind == ScanResult::TooDeep) return failure(ParseFailure::TooDeep, found.end);
    if (look_ != Lookahead::Negative) record_at_call(rule, pos);
    goto fail;
}

    // A call of a normal rule (never the entry rule's call).
    ORINTH_SKIPPING(call_rule_op)
call_rule_op: {
    std::uint32_t ip = 0, inn = 0;
    if (pos == attempt_pos_) {
        ip = static_cast<std::uint32_t>(positives_.size());
        inn = static_cast<std::uint32_t>(negatives_.size());
    }
    std::uint32_t node = no_node;
    if (!atomic_ && look_ == Lookahead::None) {
        node = count;
        ORINTH_NODE(pos, pos, 0, static_cast<Rule>(ins->arg));
    }
    ORINTH_PUSH(Frame::Call, static_cast<Rule>(ins->arg), static_cast<std::uint8_t>(atomic_), pc + 1, pos, node, ip, inn);
    pc = ins->row;
    ORINTH_NEXT();
}

skip_return_op:  // a return never skips
return_op: {
    const Frame& f = *--top;
    atomic_ = f.saved != 0;
    if (f.node != no_node) {
        nodes[f.node].end = pos;
        nodes[f.node].next = count;
    }
    pc = f.pc;
    if (look_ == Lookahead::Negative && top != stack_base) record(f.rule, f.pos, f.ip, f.in);
    ORINTH_NEXT();
}

    ORINTH_SKIPPING(not_begin_op)
not_begin_op:
    ORINTH_PUSH(Frame::Not, Rule::EOI, static_cast<std::uint8_t>(look_), static_cast<std::uint32_t>(ins->arg), pos,
                count, 0, 0);
    look_ = look_ == Lookahead::Negative ? Lookahead::Positive : Lookahead::Negative;
    ++pc;
    ORINTH_NEXT();

    ORINTH_SKIPPING(not_end_op)
not_end_op: {
    // The body matched, so the negative lookahead fails where it started.
    const Frame& f = *--top;
    pos = f.pos;
    look_ = static_cast<Lookahead>(f.saved);
    count = f.node;
    goto fail;
}

    ORINTH_SKIPPING(nest_op)
nest_op:
    if (++depth_ > max_nesting_depth) return failure(ParseFailure::TooDeep, pos - static_cast<std::uint32_t>(ins->arg));
    ORINTH_PUSH(Frame::Nest, Rule::EOI, 0, 0, 0, 0, 0, 0);
    ++pc;
    ORINTH_NEXT();

    ORINTH_SKIPPING(unnest_op)
unnest_op:
    --top;
    --depth_;
    ++pc;
    ORINTH_NEXT();

    ORINTH_SKIPPING(halt_op)
halt_op:
    if (visit_) count = hand_over(count);
    return ORINTH_TREE();

fail:
    // The current instruction failed: unwind to the nearest backtrack point.
    for (;;) {
        if (top == stack_base) return syntax_failure();
        const Frame& f = top[-1];
        if (f.kind == Frame::Backtrack || f.kind == Frame::Not) {
            // Backtrack: the alternative resumes. Not: the body failed, so the lookahead holds.
            pos = f.pos;
            count = f.node;
            pc = f.pc;
            if (f.kind == Frame::Not) look_ = static_cast<Lookahead>(f.saved);
            --top;
            ORINTH_NEXT();
        }
        if (f.kind == Frame::Call) {
            Frame call = f;
            --top;
            atomic_ = call.saved != 0;
            if (look_ != Lookahead::Negative && top != stack_base) record(call.rule, call.pos, call.ip, call.in);
            continue;
        }
        --depth_;  // Nest
        --top;
    }
#undef ORINTH_SKIPPING
#undef ORINTH_NEXT
#undef ORINTH_TREE
#undef ORINTH_NODE
#undef ORINTH_PUSH
}
#pragma GCC diagnostic pop

// The failure of a program that the descent found not to parse at `root`, where a root (or the
// end of input) failed to match. The machine's attempts at the roots before it all lie before it
// and its later ones at or past it, so the farthest failure is that of matching the rest of the
// input from there as a program of its own, whose start is where the root begins. Nothing when
// the rest matches after all; the whole input then goes to the machine.
std::optional<ParseFailure> failure_from(std::string_view input, std::uint32_t root,
                                         OrinthParser::Options options) {
    auto rest = Machine(input.substr(root), Rule::program, options).run();
    if (rest) return std::nullopt;
    ParseFailure failure = std::move(rest.error());
    failure.position += root;
    return failure;
}

}  // namespace

std::expected<ParseTree, ParseFailure> OrinthParser::parse(Rule rule, std::string_view input) {
    return parse(rule, input, Options{});
}

std::expected<ParseTree, ParseFailure> OrinthParser::parse(Rule rule, std::string_view input, Options options) {
    if (input.size() >= UINT32_MAX) {
        ParseFailure f;
        f.kind = ParseFailure::TooLarge;
        return std::unexpected(std::move(f));
    }
    if (rule == Rule::program && options.program_descent) {
        Descended descended = descend_program(input, nullptr);
        if (descended.tree) return std::move(*descended.tree);
        if (descended.failed_root)
            if (auto failure = failure_from(input, *descended.failed_root, options))
                return std::unexpected(std::move(*failure));
    }
    return Machine(input, rule, options).run();
}

std::expected<void, ParseFailure> OrinthParser::parse_children(Rule rule, std::string_view input, const ChildVisitor& visit) {
    if (input.size() >= UINT32_MAX) {
        ParseFailure f;
        f.kind = ParseFailure::TooLarge;
        return std::unexpected(std::move(f));
    }
    std::uint32_t handed = 0;
    if (rule == Rule::program) {
        Descended descended = descend_program(input, &visit);
        if (descended.tree) return {};
        if (descended.failed_root)
            if (auto failure = failure_from(input, *descended.failed_root, Options{}))
                return std::unexpected(std::move(*failure));
        handed = descended.handed;
    }
    // The machine decides; the children the descent handed over are the machine's first ones,
    // and are not handed over twice.
    std::uint32_t seen = 0;
    const ChildVisitor rest = [&](const ParseTree& tree, std::uint32_t child) {
        if (seen++ >= handed) visit(tree, child);
    };
    auto done = Machine(input, rule, Options{}, &rest).run();
    if (!done) return std::unexpected(std::move(done.error()));
    return {};
}

}  // namespace orinth
