// Compiles the rule table into machine code: reads each definition, checks it, derives first-byte facts.
#include "kernel/parser/compiled_grammar.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace orinth {
namespace {

// ---- Definitions as expression trees ------------------------------------------------------------

struct Pe {
    // The leaves are Lit to Ref; the others work on `kids`. The reader refuses empty literals, so
    // the code below may look at text[0] of a Lit without checking.
    enum Kind : std::uint8_t { Lit, Set, Any, Soi, End, Ref, Seq, Choice, Opt, Star, Plus, Not };
    Kind kind;
    std::string text;   // Lit
    ByteSet set{};      // Set
    Rule rule{};        // Ref
    // One for Opt, Star, Plus and Not; at least two for Seq and Choice, since the reader returns a
    // lone element without a wrapper.
    std::vector<Pe> kids;
};

ByteSet range_set(unsigned char lo, unsigned char hi) {
    ByteSet set{};
    // Four words of 64 bits: the upper two bits of the byte choose the word, the lower six the
    // bit. 'a' (97) is bit 33 of word 1. The counter is an int, so a range up to 255 ends; a range
    // with lo above hi gives the empty set.
    for (int c = lo; c <= hi; ++c) set[c >> 6] |= std::uint64_t{1} << (c & 63);
    return set;
}

ByteSet unite(ByteSet a, const ByteSet& b) {
    for (int i = 0; i < 4; ++i) a[i] |= b[i];
    return a;
}

Pe make_set(ByteSet set) { return Pe{Pe::Set, {}, set, {}, {}}; }

// A defect in the rule table ends the process, so the compiler's steps have no error results to
// pass on. Being noreturn, it may also stand where a value would have to be returned.
[[noreturn]] void grammar_defect(std::string_view rule, std::string_view what) {
    std::fprintf(stderr, "orinth: grammar rule %.*s: %.*s\n", static_cast<int>(rule.size()), rule.data(),
                 static_cast<int>(what.size()), what.data());
    std::abort();
}

// Reads one definition text (see grammar.hpp for its notation).
class DefinitionReader {
public:
    DefinitionReader(std::string_view rule, std::string_view text) : rule_(rule), text_(text) {}

    // Recursive descent from the loosest binding to the tightest: choice, sequence, prefix,
    // primary. So a ~ b | c reads as Choice(Seq(a, b), c). Text left over after a complete
    // expression, such as a stray closing parenthesis, is a defect.
    Pe read() {
        Pe result = choice();
        space();
        if (pos_ != text_.size()) fail("unexpected text");
        return result;
    }

private:
    std::string_view rule_;
    std::string_view text_;
    std::size_t pos_ = 0;

    [[noreturn]] void fail(std::string_view what) { grammar_defect(rule_, what); }

    void space() {
        while (pos_ < text_.size() && text_[pos_] == ' ') ++pos_;
    }
    // Spaces are consumed even when the character is not there. That does no harm between tokens,
    // but the inside of a literal must be read with escaped(), where a space counts.
    bool eat(char c) {
        space();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    Pe choice() {
        std::vector<Pe> alternatives;
        alternatives.push_back(sequence());
        while (eat('|')) alternatives.push_back(sequence());
        if (alternatives.size() == 1) return std::move(alternatives[0]);
        // A choice of single bytes is one byte set: neither records anything, so this is exact.
        bool bytes_only = true;
        // Nested choices of bytes have already become sets by now, so they merge here too: "a" |
        // ('0'..'9' | "_") ends as a single Set and needs no backtracking in the machine.
        for (const Pe& a : alternatives)
            bytes_only &= a.kind == Pe::Set || (a.kind == Pe::Lit && a.text.size() == 1);
        if (bytes_only) {
            ByteSet set{};
            for (const Pe& a : alternatives) {
                // For a Set the text is empty and this byte goes unused; for a Lit it is its one
                // byte, widened to a set below.
                auto c = static_cast<unsigned char>(a.text.empty() ? 0 : a.text[0]);
                set = unite(set, a.kind == Pe::Set ? a.set : range_set(c, c));
            }
            return make_set(set);
        }
        return Pe{Pe::Choice, {}, {}, {}, std::move(alternatives)};
    }

    Pe sequence() {
        std::vector<Pe> elements;
        elements.push_back(prefix());
        while (eat('~')) elements.push_back(prefix());
        if (elements.size() == 1) return std::move(elements[0]);
        return Pe{Pe::Seq, {}, {}, {}, std::move(elements)};
    }

    Pe prefix() {
        // A prefix binds looser than the suffixes after it: !a* is Not(Star(a)), not Star(Not(a)).
        // The recursion lets prefixes repeat.
        if (eat('!')) return Pe{Pe::Not, {}, {}, {}, {prefix()}};
        Pe result = primary();
        for (;;) {
            // Suffixes wrap from the inside out, so a?+ becomes Plus(Opt(a)). The reader accepts
            // that; the code generator rejects it, because what it repeats can match nothing.
            if (eat('?')) result = Pe{Pe::Opt, {}, {}, {}, {std::move(result)}};
            else if (eat('*')) result = Pe{Pe::Star, {}, {}, {}, {std::move(result)}};
            else if (eat('+')) result = Pe{Pe::Plus, {}, {}, {}, {std::move(result)}};
            else return result;
        }
    }

    // Reads one byte of a literal or of a range bound, resolving a backslash escape. The caller
    // has consumed the opening quote and checks for the closing one itself.
    char escaped() {
        if (pos_ >= text_.size()) fail("unterminated literal");
        char c = text_[pos_++];
        if (c != '\\') return c;
        if (pos_ >= text_.size()) fail("unterminated escape");
        switch (text_[pos_++]) {
            case 'n': return '\n';
            case 'r': return '\r';
            case 't': return '\t';
            case '"': return '"';
            case '\\': return '\\';
            case '\'': return '\'';
            default: fail("unknown escape");
        }
    }

    Pe primary() {
        space();
        if (pos_ >= text_.size()) fail("expression expected");
        char c = text_[pos_];
        if (c == '(') {
            ++pos_;
            Pe inner = choice();
            if (!eat(')')) fail("missing )");
            return inner;
        }
        if (c == '"') {
            ++pos_;
            std::string literal;
            while (pos_ < text_.size() && text_[pos_] != '"') literal.push_back(escaped());
            // The loop above also stops at the end of the text, so the closing quote has to be
            // checked before it is stepped over.
            if (pos_ >= text_.size()) fail("unterminated literal");
            ++pos_;
            if (literal.empty()) fail("empty literal");
            return Pe{Pe::Lit, literal, {}, {}, {}};
        }
        if (c == '\'') {
            ++pos_;
            char lo = escaped();
            // The bounds are read without skipping, so a space can itself be a bound, while eat()
            // allows spaces around the two dots.
            if (!eat('\'') || !eat('.') || !eat('.') || !eat('\'')) fail("malformed range");
            char hi = escaped();
            if (!eat('\'')) fail("malformed range");
            return make_set(range_set(static_cast<unsigned char>(lo), static_cast<unsigned char>(hi)));
        }
        std::size_t start = pos_;
        while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
            ++pos_;
        std::string_view name = text_.substr(start, pos_ - start);
        if (name.empty()) fail("unexpected character");
        // The built-in names are tried before the rule table, so a rule of the same name could not
        // be referred to.
        if (name == "ANY") return Pe{Pe::Any, {}, {}, {}, {}};
        if (name == "SOI") return Pe{Pe::Soi, {}, {}, {}, {}};
        if (name == "END") return Pe{Pe::End, {}, {}, {}, {}};
        ByteSet digit = range_set('0', '9');
        ByteSet alpha = unite(range_set('a', 'z'), range_set('A', 'Z'));
        if (name == "DIGIT") return make_set(digit);
        if (name == "ALPHA") return make_set(alpha);
        if (name == "ALNUM") return make_set(unite(alpha, digit));
        if (name == "HEXDIGIT") return make_set(unite(digit, unite(range_set('a', 'f'), range_set('A', 'F'))));
        // The reference holds the rule's number, not its tree, so rules may name themselves or
        // rules defined later in the table.
        for (const RuleDefinition& def : grammar_rules())
            if (def.name == name) return Pe{Pe::Ref, {}, {}, def.rule, {}};
        fail("unknown name");
    }
};

// ---- Analyses -------------------------------------------------------------------------------------

class Analysis {
public:
    // Keeps a reference: `bodies` must outlive the analysis and be indexed by rule number. The
    // table of rules must therefore list them in the order of their numbers.
    explicit Analysis(const std::vector<Pe>& bodies) : bodies_(bodies) {}

    // Whether the expression can succeed without consuming a byte. The code generator asks this
    // before it emits a loop, because a body that matches nothing would repeat forever. A Seq
    // needs every kid to be nullable, a Choice just one.
    bool nullable(const Pe& e) {
        switch (e.kind) {
            case Pe::Lit: case Pe::Set: case Pe::Any: return false;
            case Pe::Soi: case Pe::End: case Pe::Opt: case Pe::Star: case Pe::Not: return true;
            case Pe::Plus: return nullable(e.kids[0]);
            case Pe::Seq:
                for (const Pe& k : e.kids)
                    if (!nullable(k)) return false;
                return true;
            case Pe::Choice:
                for (const Pe& k : e.kids)
                    if (nullable(k)) return true;
                return false;
            case Pe::Ref: {
                auto r = static_cast<std::size_t>(e.rule);
                if (nullable_state_[r] == 0) {
                    nullable_state_[r] = 1;  // in progress: a left-recursive path counts as non-empty
                    nullable_state_[r] = nullable(bodies_[r]) ? 2 : 3;
                }
                return nullable_state_[r] == 2;
            }
        }
        return false;
    }

    // What a failed attempt at a position whose byte is c leaves in the expected-rule list, when
    // that is certain from c alone: `count` records (2 means "two or more"), `single` the one
    // record when count is 1. Empty when the expression might match.
    struct Fail {
        int count = 0;
        int single = -1;
    };
    // `c` is a byte value, or 256 for the end of the input. The answer is cautious: an empty
    // result says the expression might match, not that it does. Terminals leave no record, so
    // their certain failure is Fail{} with count 0.
    std::optional<Fail> fails_at(const Pe& e, int c) {
        switch (e.kind) {
            case Pe::Lit:
                // A differing first byte settles the failure. An equal one settles nothing, as the
                // later bytes of the literal are unknown here.
                if (c == 256 || static_cast<unsigned char>(e.text[0]) != c) return Fail{};
                return std::nullopt;
            case Pe::Set:
                if (c == 256 || !set_has(e.set, static_cast<unsigned char>(c))) return Fail{};
                return std::nullopt;
            case Pe::Any: return c == 256 ? std::optional<Fail>(Fail{}) : std::nullopt;
            case Pe::End: return c != 256 ? std::optional<Fail>(Fail{}) : std::nullopt;
            // Opt and Star succeed whatever the byte is; Soi depends on the position and Not on
            // what its operand does, which `c` alone does not decide.
            case Pe::Soi: case Pe::Opt: case Pe::Star: case Pe::Not: return std::nullopt;
            case Pe::Plus: return fails_at(e.kids[0], c);
            case Pe::Seq: return fails_at(e.kids[0], c);  // nothing consumed, so no skipping either
            case Pe::Choice: {
                // A choice fails when all its alternatives do, and their records add up. Kids
                // leaving none, one (rule 7) and none give count 1, single 7; two kids with one
                // record each give count 2, and `single` is cleared below because neither stands
                // for the whole.
                Fail total;
                for (const Pe& k : e.kids) {
                    auto f = fails_at(k, c);
                    if (!f) return std::nullopt;
                    if (f->count == 1) total.single = f->single;
                    total.count = std::min(2, total.count + f->count);
                }
                if (total.count != 1) total.single = -1;
                return total;
            }
            case Pe::Ref: return rule_fails_at(e.rule, c);
        }
        return std::nullopt;
    }

    std::optional<Fail> rule_fails_at(Rule rule, int c) {
        auto r = static_cast<std::size_t>(rule);
        std::int16_t& memo = memo_[r][c];
        // The rule was reached again at the same position while being worked out, which is left
        // recursion. "Might match" is the answer that promises nothing, and it ends the recursion.
        if (memo == busy) return std::nullopt;
        if (memo == unknown_yet) {
            memo = busy;
            auto inner = fails_at(bodies_[r], c);
            RuleKind kind = grammar_rules()[r].kind;
            // A silent rule passes on what its body left. A single record is stored as its rule
            // number, other counts as -2 - count: none is -2, two or more is -4.
            if (!inner) memo = may_match;
            else if (kind == RuleKind::Silent) memo = static_cast<std::int16_t>(inner->count == 1 ? inner->single : -2 - inner->count);
            // An atomic rule's inner records are suppressed; a normal rule with exactly one failed
            // child at its own position leaves that child's record instead of its own.
            else if (kind == RuleKind::Normal && inner->count == 1) memo = static_cast<std::int16_t>(inner->single);
            else memo = static_cast<std::int16_t>(r);
        }
        // Undoes the encoding: zero and up is one record, and -2 - memo gives the count back, so
        // -4 reads as 2.
        if (memo == may_match) return std::nullopt;
        if (memo >= 0) return Fail{1, memo};
        return Fail{-2 - memo, -1};  // silent rule that recorded nothing or several
    }

private:
    // Kept well below the encoded counts, which go down to -4, so that a marker cannot be taken
    // for a count or a rule number.
    static constexpr std::int16_t unknown_yet = -100, busy = -101, may_match = -102;
    const std::vector<Pe>& bodies_;
    // 0 not asked yet, 1 in progress, 2 can match nothing, 3 cannot.
    std::array<int, rule_count> nullable_state_{};
    // Indexed by rule, then by byte, with column 256 for the end of input. It has to be filled
    // explicitly, since a zero would read as "leaves a record of rule 0".
    std::array<std::array<std::int16_t, 257>, rule_count> memo_ = [] {
        std::array<std::array<std::int16_t, 257>, rule_count> m{};
        for (auto& row : m) row.fill(unknown_yet);
        return m;
    }();
};

// ---- Code generation ------------------------------------------------------------------------------

class CodeGenerator {
public:
    // Holds references to the program being built and to the analysis; both must outlive the
    // generator.
    CodeGenerator(CompiledGrammar& out, Analysis& analysis) : out_(out), analysis_(analysis) {}

    // Emits one rule and resets the state that emit() reads for it. White space is skipped between
    // elements in normal rules alone; atomic and silent ones get no Skip. The start is noted
    // before the body is emitted, as the address callers will enter at.
    void rule(const RuleDefinition& def, const Pe& body) {
        def_ = &def;
        skipping_ = def.kind == RuleKind::Normal;
        opener_.clear();
        for (const NestingOpener& o : nesting_openers())
            if (o.rule == def.rule) opener_ = std::string(o.literal);
        opener_used_ = false;
        out_.body[static_cast<std::size_t>(def.rule)] = here();
        emit(body);
        add({Op::Return});
        // An opener that is listed for this rule but was not met in its definition means that the
        // two tables disagree.
        if (!opener_.empty() && !opener_used_) grammar_defect(def.name, "nesting opener not found");
    }

private:
    CompiledGrammar& out_;
    Analysis& analysis_;
    const RuleDefinition* def_ = nullptr;
    bool skipping_ = false;
    std::string opener_;
    bool opener_used_ = false;

    std::uint32_t here() const { return static_cast<std::uint32_t>(out_.code.size()); }
    std::uint32_t add(Instr instr) {
        out_.code.push_back(instr);
        return here() - 1;
    }
    // Points the jump at `at` to the next instruction to be emitted, so it must be called exactly
    // when the target is reached.
    void patch(std::uint32_t at) { out_.code[at].arg = static_cast<std::int32_t>(here()); }

    void emit(const Pe& e) {
        switch (e.kind) {
            case Pe::Lit:
                // A single byte fits in the instruction itself; longer literals go to a pool and
                // the instruction carries their index.
                if (e.text.size() == 1) {
                    add({Op::Byte, static_cast<std::uint8_t>(e.text[0]), false, 0});
                } else {
                    out_.literals.push_back(e.text);
                    add({Op::Literal, 0, false, static_cast<std::int32_t>(out_.literals.size() - 1)});
                }
                break;
            case Pe::Set:
                out_.sets.push_back(e.set);
                add({Op::Set, 0, false, static_cast<std::int32_t>(out_.sets.size() - 1)});
                break;
            case Pe::Any: add({Op::Any}); break;
            case Pe::Soi: add({Op::Soi}); break;
            case Pe::End: add({Op::End}); break;
            // The argument is the rule's number rather than an address, so a rule can be called
            // before its code has been emitted.
            case Pe::Ref: add({Op::Call, 0, false, static_cast<std::int32_t>(e.rule)}); break;
            case Pe::Seq: {
                bool nested = false;
                for (std::size_t i = 0; i < e.kids.size(); ++i) {
                    emit(e.kids[i]);
                    // The first literal equal to the opener starts the nesting, provided something
                    // follows it in the sequence. Nest comes straight after the literal and before
                    // the Skip, and its argument is the opener's length in bytes. One Unnest at
                    // the end of the sequence closes it, which is why `nested` allows a single
                    // Nest for each sequence.
                    if (!nested && !opener_.empty() && e.kids[i].kind == Pe::Lit && e.kids[i].text == opener_ &&
                        i + 1 < e.kids.size()) {
                        add({Op::Nest, 0, false, static_cast<std::int32_t>(opener_.size())});
                        nested = opener_used_ = true;
                    }
                    // Skips stand between elements and not after the last, so a rule does not take
                    // in the white space that follows it.
                    if (skipping_ && i + 1 < e.kids.size()) add({Op::Skip});
                }
                if (nested) add({Op::Unnest});
                break;
            }
            case Pe::Choice: {
                std::vector<std::uint32_t> exits;
                for (std::size_t i = 0; i < e.kids.size(); ++i) {
                    // The last alternative has no Choice of its own: when it fails, the whole
                    // expression fails. The layout of a | b | c is Choice(L1) a Commit(end) L1:
                    // Choice(L2) b Commit(end) L2: c end:
                    if (i + 1 == e.kids.size()) {
                        emit(e.kids[i]);
                        break;
                    }
                    std::uint32_t choice = add({Op::Choice});
                    emit(e.kids[i]);
                    exits.push_back(add({Op::Commit}));
                    patch(choice);
                }
                for (std::uint32_t exit : exits) patch(exit);
                break;
            }
            case Pe::Opt: {
                std::uint32_t choice = add({Op::Choice});
                emit(e.kids[0]);
                std::uint32_t commit = add({Op::Commit});
                // Both jumps go to the same place: the expression succeeds whether its operand
                // matched or not.
                patch(choice);
                patch(commit);
                break;
            }
            case Pe::Star: case Pe::Plus: {
                // The loop has no test for progress, so an operand that matches nothing would keep
                // it running without moving on.
                if (analysis_.nullable(e.kids[0])) grammar_defect(def_->name, "repetition of an expression that can match nothing");
                // The first repetition has no skipping before it; each further one does, and a
                // further repetition that fails gives its skipped white space back.
                std::uint32_t first_choice = 0;
                if (e.kind == Pe::Star) first_choice = add({Op::Choice});
                // The operand is emitted twice, here and in the loop, so nested repetitions
                // multiply the code: (a+)+ holds four copies of a.
                emit(e.kids[0]);
                // here() is still the index this Commit will get, so here() + 1 is the instruction
                // after it, the start of the loop.
                if (e.kind == Pe::Star) add({Op::Commit, 0, false, static_cast<std::int32_t>(here() + 1)});
                std::uint32_t loop = here();
                std::uint32_t choice = add({Op::Choice});
                if (skipping_) add({Op::Skip});
                emit(e.kids[0]);
                add({Op::Commit, 0, false, static_cast<std::int32_t>(loop)});
                patch(choice);
                // Layout of a*: Choice(end) a Commit(loop) loop: Choice(end) Skip a Commit(loop) end:
                if (e.kind == Pe::Star) patch(first_choice);
                break;
            }
            case Pe::Not: {
                // NotEnd is reached when the operand has matched, which is when the Not must fail.
                // When the operand fails, matching goes on at the address patched into NotBegin.
                std::uint32_t begin = add({Op::NotBegin});
                emit(e.kids[0]);
                add({Op::NotEnd});
                patch(begin);
                break;
            }
        }
    }
};

// Removes every Skip instruction, marking its successor instead. A jump to a Skip becomes a jump
// to the marked successor, which skips too, so the machine's behaviour is unchanged.
void fold_skips(CompiledGrammar& g) {
    // Maps old addresses to new ones. It has one entry more than the code because a jump may point
    // just past the last instruction.
    std::vector<std::int32_t> new_index(g.code.size() + 1);
    std::vector<Instr> folded;
    bool pending = false;
    for (std::size_t i = 0; i < g.code.size(); ++i) {
        // A Skip gets the index its successor is about to take: for A Skip B the map is 0, 1, 1,
        // and B ends up at 1 with its skip mark set.
        new_index[i] = static_cast<std::int32_t>(folded.size());
        if (g.code[i].op == Op::Skip) {
            pending = true;
            continue;
        }
        Instr instr = g.code[i];
        instr.skip = pending;
        pending = false;
        folded.push_back(instr);
    }
    if (pending) grammar_defect("program", "skip at the end of the code");
    new_index[g.code.size()] = static_cast<std::int32_t>(folded.size());
    for (Instr& instr : folded) {
        // These three hold code addresses. The arguments of the others are pool indices, rule
        // numbers or lengths and must stay as they are.
        if (instr.op == Op::Choice || instr.op == Op::Commit || instr.op == Op::NotBegin)
            instr.arg = new_index[static_cast<std::size_t>(instr.arg)];
    }
    for (auto& body : g.body) body = static_cast<std::uint32_t>(new_index[body]);
    g.code = std::move(folded);
}

// The first-byte rows of the Choice instructions. first_alternative(pc, c) mirrors the machine's
// check of the instruction at pc (Machine::fails_at_once) for a position whose byte is c.
class ChoiceRows {
public:
    explicit ChoiceRows(CompiledGrammar& g) : g_(g) { g_.choice_records.push_back(0); }  // offset 0: no records

    // Runs on the final code: the entries store addresses, so no instruction may move afterwards,
    // and first_fail must be filled already because first_alternative() reads it. Row numbers are
    // kept in 16 bits, and so are addresses, in the lower half of an entry; hence the two limits.
    void build() {
        std::vector<std::uint32_t> choices;
        for (std::uint32_t pc = 0; pc < g_.code.size(); ++pc) {
            if (g_.code[pc].op != Op::Choice) continue;
            if (choices.size() > UINT16_MAX) grammar_defect("program", "too many choices");
            g_.code[pc].row = static_cast<std::uint16_t>(choices.size());
            choices.push_back(pc);
        }
        if (g_.code.size() > UINT16_MAX) grammar_defect("program", "code too long for choice rows");
        rows_.resize(choices.size());
        // A row continues in the row of the choice its first alternative falls through to, which
        // comes later in the code: so the rows are made from the last choice to the first.
        for (auto it = choices.rbegin(); it != choices.rend(); ++it)
            for (int c = 0; c < 257; ++c) rows_[g_.code[*it].row][static_cast<std::size_t>(c)] = entry(*it, c);
        classify();
    }

private:
    enum class Outcome { Fails, Matches, Unsure };  // Matches: the check says "does not fail at once"
    // A list starts with its length in one byte.
    static constexpr std::size_t max_records = 255;
    // Bits 16 to 29 of an entry hold the offset of a record list, between the address below and
    // the flags in the top bits.
    static constexpr std::uint32_t records_field = 0x3FFFu << 16;
    CompiledGrammar& g_;
    std::vector<std::array<std::uint32_t, 257>> rows_;  // one per choice, indexed by the byte
    std::unordered_map<std::uint32_t, std::uint32_t> single_;      // one record: its list's offset
    std::unordered_map<std::uint64_t, std::uint32_t> joined_;      // two lists' offsets: their concatenation's

    // Groups the bytes that every row treats alike, and writes the machine's table by group: a
    // few dozen columns instead of 257 keep it in the cache.
    void classify() {
        auto same = [&](int a, int b) {
            for (const auto& row : rows_)
                if (row[static_cast<std::size_t>(a)] != row[static_cast<std::size_t>(b)]) return false;
            return true;
        };
        // The hash just narrows the search; same() compares the whole columns, so a collision
        // cannot merge bytes that differ.
        auto hash = [&](int c) {
            std::uint64_t h = 14695981039346656037u;
            for (const auto& row : rows_) h = (h ^ row[static_cast<std::size_t>(c)]) * 1099511628211u;
            return h;
        };
        std::unordered_multimap<std::uint64_t, int> seen;  // a column's hash: the first byte with it
        std::vector<int> representative;
        for (int c = 0; c < 257; ++c) {
            std::uint64_t h = hash(c);
            int found = -1;
            for (auto [it, end] = seen.equal_range(h); it != end && found < 0; ++it)
                if (same(it->second, c)) found = g_.byte_class[static_cast<std::size_t>(it->second)];
            if (found < 0) {
                found = static_cast<int>(representative.size());
                // Class numbers are stored as bytes, so there can be 256 classes at most, although
                // there are 257 columns.
                if (found > UINT8_MAX) grammar_defect("program", "too many byte classes");
                representative.push_back(c);
                seen.emplace(h, c);
            }
            g_.byte_class[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(found);
        }
        g_.class_count = static_cast<std::uint32_t>(representative.size());
        // Written row by row, so the entry for row r and class k is at r * class_count + k: with
        // 40 classes, row 3 and class 5 it is 125.
        for (const auto& row : rows_)
            for (int c : representative) g_.choice_entries.push_back(row[static_cast<std::size_t>(c)]);
    }

    // Decides what a choice does when it sees `c`. A first alternative that does not fail at once
    // is marked with choice_push, an undecided one with choice_ask, both with the choice's own
    // address. A certain failure becomes a jump to the next alternative, along with the records it
    // leaves.
    std::uint32_t entry(std::uint32_t pc, int c) {
        std::uint32_t own = 0;
        Outcome o = first_alternative(pc + 1, c, own);
        if (o == Outcome::Matches) return pc | choice_push;
        if (o == Outcome::Unsure) return pc | choice_ask;
        auto next = static_cast<std::uint32_t>(g_.code[pc].arg);
        // Chaining: for a | b | c where neither a nor b can start with this byte, the entry of the
        // first choice leads straight to c and carries the records of both. It needs equal skip
        // marks on the two first alternatives, so that `c` is the same byte for both.
        const Instr& target = g_.code[next];
        // The next alternative is a choice that looks at the same position: its row goes on.
        if (target.op == Op::Choice && !target.skip && g_.code[next + 1].skip == g_.code[pc + 1].skip) {
            std::uint32_t further = rows_[target.row][static_cast<std::size_t>(c)];
            std::uint32_t records = join(own, (further & records_field) >> 16);
            // Address and flags come from the further row; just the record list is replaced by the
            // joined one. When the join is too long, the entry falls back to a plain jump to the
            // next choice.
            if (records != no_list) return (further & ~records_field) | records << 16;
        }
        return next | own << 16 | choice_jump;
    }

    static constexpr std::uint32_t no_list = UINT32_MAX;

    std::uint32_t length(std::uint32_t list) const { return g_.choice_records[list]; }

    std::uint32_t add_list(const std::uint8_t* first, std::size_t count, const std::uint8_t* second, std::size_t more) {
        auto offset = static_cast<std::uint32_t>(g_.choice_records.size());
        // The offset has to fit the 14 bits of records_field. Offsets from 16384 on would spill
        // into the flags.
        if (offset + 1 + count + more >= (std::size_t{1} << 14)) grammar_defect("program", "too many choice records");
        // Copied out first: the pointers may point into the vector, which may move as it grows.
        std::vector<std::uint8_t> list{static_cast<std::uint8_t>(count + more)};
        list.insert(list.end(), first, first + count);
        list.insert(list.end(), second, second + more);
        g_.choice_records.insert(g_.choice_records.end(), list.begin(), list.end());
        return offset;
    }

    // The list of one record.
    std::uint32_t single(std::uint8_t rule) {
        // Made once for each rule and shared after that, which saves room in the limited offsets.
        // Records are bytes, so rule numbers have to stay below 256.
        auto [it, added] = single_.try_emplace(rule, 0);
        if (added) it->second = add_list(&rule, 1, nullptr, 0);
        return it->second;
    }

    // The records of list a followed by those of list b, or no_list when that is too long.
    std::uint32_t join(std::uint32_t a, std::uint32_t b) {
        // List 0 is the empty one, so joining with it needs no new list.
        if (a == 0) return b;
        if (b == 0) return a;
        if (length(a) + length(b) > max_records) return no_list;
        // Keyed by the two offsets in order, since a's records come first: the pair (3, 5) is a
        // different key from (5, 3).
        auto [it, added] = joined_.try_emplace(std::uint64_t{a} << 32 | b, 0);
        if (added) {
            const std::uint8_t* records = g_.choice_records.data();
            it->second = add_list(records + a + 1, length(a), records + b + 1, length(b));
        }
        return it->second;
    }

    // Fails: `records` is the list the failure leaves.
    Outcome first_alternative(std::uint32_t pc, int c, std::uint32_t& records) {
        // Judges one instruction without running it. Byte and Set are settled by `c`; a Literal
        // whose first byte agrees is Unsure, because the rest has still to be compared.
        const Instr& ins = g_.code[pc];
        records = 0;
        switch (ins.op) {
            case Op::Byte: return c == 256 || c != ins.byte ? Outcome::Fails : Outcome::Matches;
            case Op::Literal: {
                const std::string& lit = g_.literals[static_cast<std::size_t>(ins.arg)];
                return c == 256 || c != static_cast<unsigned char>(lit[0]) ? Outcome::Fails : Outcome::Unsure;
            }
            case Op::Set:
                return c == 256 || !set_has(g_.sets[static_cast<std::size_t>(ins.arg)], static_cast<unsigned char>(c))
                           ? Outcome::Fails
                           : Outcome::Matches;
            case Op::Call: {
                std::int16_t q = g_.first_fail[static_cast<std::size_t>(ins.arg)][static_cast<std::size_t>(c)];
                // A negative entry means the rule has to be run, so the call does not fail at
                // once. Otherwise the entry is the one record its failure leaves.
                if (q < 0) return Outcome::Matches;
                records = single(static_cast<std::uint8_t>(q));
                return Outcome::Fails;
            }
            case Op::Choice: {
                auto second = static_cast<std::uint32_t>(ins.arg);
                // After a skip the machine would look at another byte than `c`, so nothing can be
                // said about either branch.
                if (g_.code[pc + 1].skip || g_.code[second].skip) return Outcome::Matches;
                std::uint32_t first_records = 0, second_records = 0;
                Outcome a = first_alternative(pc + 1, c, first_records);
                Outcome b = first_alternative(second, c, second_records);
                // The inner choice fails at once just when both branches do. One branch that gets
                // going is enough for Matches, and failing that, one undecided branch makes the
                // whole undecided.
                if (a == Outcome::Matches || b == Outcome::Matches) return Outcome::Matches;
                if (a == Outcome::Unsure || b == Outcome::Unsure) return Outcome::Unsure;
                records = join(first_records, second_records);
                // A list too long to store is reported as Unsure, which leaves the decision to the
                // machine.
                return records == no_list ? Outcome::Unsure : Outcome::Fails;
            }
            default: return Outcome::Matches;
        }
    }
};

// The order matters: all definitions are read before the analysis, which follows references
// between them; the code is generated before its skips are folded; and the rows come last, as they
// need final addresses and first_fail.
CompiledGrammar compile() {
    CompiledGrammar g;
    std::vector<Pe> bodies;
    for (const RuleDefinition& def : grammar_rules()) {
        bodies.push_back(DefinitionReader(def.name, def.definition).read());
        g.kind[static_cast<std::size_t>(def.rule)] = def.kind;
    }
    // Two instructions for each rule at the front of the code, so that rule r can be started at
    // address 2 * r and stops at the Halt after it. They contain no Skip, so folding does not move
    // them.
    for (int r = 0; r < rule_count; ++r) {
        g.code.push_back({Op::Call, 0, false, r});
        g.code.push_back({Op::Halt});
    }
    Analysis analysis(bodies);
    CodeGenerator generator(g, analysis);
    for (const RuleDefinition& def : grammar_rules())
        generator.rule(def, bodies[static_cast<std::size_t>(def.rule)]);
    fold_skips(g);
    for (int r = 0; r < rule_count; ++r) {
        for (int c = 0; c < 257; ++c) {
            auto rule = static_cast<Rule>(r);
            auto f = analysis.rule_fails_at(rule, c);
            // Silent rules and the entry rule record nothing of their own; they always run.
            bool usable = f && f->count == 1 && g.kind[r] != RuleKind::Silent && rule != Rule::program;
            g.first_fail[r][c] = static_cast<std::int16_t>(usable ? f->single : -1);
        }
    }
    ChoiceRows(g).build();
    return g;
}

}  // namespace

const CompiledGrammar& compiled_grammar() {
    // Compiled on the first call and kept until the program ends. The language makes this
    // initialisation happen once, even when several threads arrive together.
    static const CompiledGrammar grammar = compile();
    return grammar;
}

}  // namespace orinth
