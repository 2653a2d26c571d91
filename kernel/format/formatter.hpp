// The formatter: one canonical layout for a program that parses, never changing what it means.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kernel/util/result.hpp"

namespace orinth {

// Lines longer than this are broken where the layout allows (lists of pairs, sections).
inline constexpr std::size_t format_width = 100;

// The program in the canonical layout: blocks and sections one per line, indented by two spaces;
// a list of pairs, inputs, outputs or assertions on one line when it was written on one line and
// fits, else one item per line, each ended by a comma where the list takes commas; one space
// around binary operators; roots apart by one empty line, empty lines elsewhere kept (one at
// most). Guest code, strings and comments are kept byte for byte, so the program tree of the
// result equals that of the source, and formatting the result again changes nothing.
// A source that does not parse gives the parse error ("Parse error: …"), as the checker does.
Result<std::string> format_source(std::string_view source);

// The layout alone, unchecked, for a source that parses: what format_source checks and hands out.
std::string canonical_layout(std::string_view source);

}  // namespace orinth
