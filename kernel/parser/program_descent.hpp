// The program rule written out as recursive descent: the machine's parse tree, without the machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "kernel/parser/orinth_parser.hpp"
#include "kernel/parser/parse_tree.hpp"

namespace orinth {

// Matches the whole of `input` with rule program, in the grammar's own order of alternatives, and
// gives the very tree the machine gives. It keeps no record of failed attempts, so it says nothing
// about input that does not parse, and it leaves nesting deeper than `descent_depth` to the machine
// (whose stack is not the thread's): in both cases the machine decides.
struct Descended {
    // The tree, when the input parses (empty of nodes with a visitor).
    std::optional<ParseTree> tree;
    // Children of the program node handed over, also when the descent stopped later.
    std::uint32_t handed = 0;
    // When the input does not parse: where the root that failed (or the end of input that was
    // not there) begins. Empty when the descent gave up on nesting.
    std::optional<std::uint32_t> failed_root;
};

// With `visit`, each child of the program node is handed over as OrinthParser::parse_children
// hands it.
Descended descend_program(std::string_view input, const OrinthParser::ChildVisitor* visit);

inline constexpr int descent_depth = 256;

}  // namespace orinth
