// The grammar compiled for the parsing machine: instructions, literal and set tables, rule facts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/parser/grammar.hpp"

namespace orinth {

// Instructions of the parsing machine (a backtracking PEG machine with an explicit stack, so that
// deep input grows a heap vector rather than the thread's stack).
enum class Op : std::uint8_t {
    Byte,      // match the single byte `byte`
    Literal,   // match literals[arg]
    Set,       // match one byte of sets[arg]
    Any,       // match one character
    Soi,       // succeed only at the start of the input
    End,       // succeed only at the end of the input
    Choice,    // push a backtrack point that resumes at arg
    Commit,    // drop the top backtrack point and jump to arg
    Call,      // run rule arg through the rule wrapper
    Return,    // leave the current rule successfully
    Skip,      // implicit white space and comments (not inside atomic rules); folded away
    NotBegin,  // start a negative lookahead; on failure of its body continue at arg
    NotEnd,    // the lookahead's body matched: the lookahead fails
    Nest,      // one nesting level deeper; the opener of arg bytes ends here
    Unnest,    // the nested sequence is done
    Halt,      // the entry rule returned: the parse succeeded
};

struct Instr {
    Op op;
    std::uint8_t byte = 0;
    // Implicit skipping before this instruction (a Skip folded into its successor, which saves a
    // dispatch between almost every pair of sequence elements).
    bool skip = false;
    std::int32_t arg = 0;
    // Choice: its row of CompiledGrammar::choice_entries.
    std::uint16_t row = 0;
};

// An entry of a choice row: what trying the choice's first alternative comes to at a position
// whose byte is c, outside lookaheads. When the first byte already makes the alternative fail, and
// the next alternative is again a choice that looks at the same position, the row follows that one
// too, so a list of alternatives is decided in one lookup. Bits 0-15: the instruction where the
// decision lands; bits 16-29: the records the failed alternatives leave, an offset into
// CompiledGrammar::choice_records (a count, then the rule numbers; offset 0 is the empty list);
// bits 30-31 say what happens at the landing instruction:
inline constexpr std::uint32_t choice_jump = 0u << 30;  // run it (every alternative before it failed)
inline constexpr std::uint32_t choice_push = 1u << 30;  // a choice whose first alternative may match
inline constexpr std::uint32_t choice_ask = 2u << 30;   // a choice the first byte does not decide

using ByteSet = std::array<std::uint64_t, 4>;

inline bool set_has(const ByteSet& set, unsigned char c) { return (set[c >> 6] >> (c & 63)) & 1; }

struct CompiledGrammar {
    std::vector<Instr> code;
    std::vector<std::string> literals;
    std::vector<ByteSet> sets;
    std::array<std::uint32_t, rule_count> body{};   // first instruction of each rule's body
    std::array<RuleKind, rule_count> kind{};
    // Entry of a parse starting with rule r: code[2r] = Call r, code[2r+1] = Halt.
    static std::uint32_t start(Rule r) { return 2 * static_cast<std::uint32_t>(r); }
    // first_fail[r][c] >= 0: a call of rule r at a position whose byte is c (256: end of input)
    // fails without consuming, and its only lasting trace is one record of that rule number.
    std::array<std::array<std::int16_t, 257>, rule_count> first_fail{};
    // The machine's first-byte table, by byte class: bytes that every row treats alike share a
    // class (byte_class[256] is the end of input). choice_entries[row * class_count + class] is
    // the entry of a Choice's row (Instr::row) for the byte at its first alternative's position.
    std::array<std::uint8_t, 257> byte_class{};
    std::uint32_t class_count = 0;
    std::vector<std::uint32_t> choice_entries;
    std::vector<std::uint8_t> choice_records;
};

// Built once on first use from the rule table; a defect in the table stops the process.
const CompiledGrammar& compiled_grammar();

}  // namespace orinth
