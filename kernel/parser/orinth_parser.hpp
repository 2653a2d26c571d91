// OrinthParser: runs the compiled grammar over source text, giving a parse tree or the farthest failure.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include "kernel/parser/grammar.hpp"
#include "kernel/parser/parse_tree.hpp"

namespace orinth {

struct ParseFailure {
    enum Kind : unsigned char {
        Syntax,    // no match: `position` is the farthest attempt, with the rules expected there
        TooDeep,   // a nesting level beyond the limit opened at `position`
        TooLarge,  // input of 4 GiB or more (positions are 32-bit)
    };
    Kind kind = Syntax;
    std::size_t position = 0;
    std::vector<Rule> positives;  // sorted by rule number, no duplicates
    std::vector<Rule> negatives;
};

class OrinthParser {
public:
    struct Options {
        // Match atomic rules with their native scanners rather than by interpreting their
        // definitions (identical results; the interpreted form exists to check the scanners).
        bool native_scanners = true;
        // Skip calls that the first byte already decides (identical results, much faster).
        bool first_byte_filter = true;
        // Match rule program by its recursive-descent form, running the machine only for input
        // that form does not take (identical results, faster again).
        bool program_descent = true;
    };

    // Runs `rule` at the start of `input`. On success the tree's first node is the rule's node;
    // it need not reach the end of the input unless the rule itself demands it (program does).
    static std::expected<ParseTree, ParseFailure> parse(Rule rule, std::string_view input);
    static std::expected<ParseTree, ParseFailure> parse(Rule rule, std::string_view input, Options options);

    // The same parse, handing over the entry rule's children one by one as soon as each is
    // matched for good (no backtrack point is left that could undo it): `visit(tree, child)`
    // sees a tree holding the entry rule's node (0, still open) and the child's subtree, whose
    // nodes are dropped when it returns. So the tree never holds more than the child being
    // matched, and a caller that builds from it reads nodes still in the cache. A child is final
    // once the entry rule's body has left the repetition or option that matched it, which is how
    // program matches its roots. The outcome is that of parse(): on failure, children already
    // handed over are not taken back.
    using ChildVisitor = std::function<void(const ParseTree& tree, std::uint32_t child)>;
    static std::expected<void, ParseFailure> parse_children(Rule rule, std::string_view input, const ChildVisitor& visit);
};

}  // namespace orinth
