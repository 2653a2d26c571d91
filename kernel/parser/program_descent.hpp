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
// (whose stack is not the thread's): in both cases it returns nothing, and the machine decides.
// With `visit`, each child of the program node is handed over as OrinthParser::parse_children
// hands it (the tree returned is then empty) and `handed` counts those handed over, also when
// the descent gives up later.
std::optional<ParseTree> descend_program(std::string_view input, const OrinthParser::ChildVisitor* visit,
                                         std::uint32_t& handed);

inline constexpr int descent_depth = 256;

}  // namespace orinth
