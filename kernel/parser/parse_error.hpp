// The positioned parse error: line, column, the shown source line, its underline and the message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/parser/grammar.hpp"
#include "kernel/parser/orinth_parser.hpp"

namespace orinth {

// "expected a, b, or c", "unexpected x; expected y", or "unknown parsing error".
std::string expected_message(const std::vector<Rule>& positives, const std::vector<Rule>& negatives);

// The six-line text pointing at byte offset `position` of `source`:
//    --> L:C
//     |
//   L | <source line>
//     | <underline>^---
//     |
//     = <message>
std::string positioned_error(std::string_view source, std::size_t position, std::string_view message);

// The whole text for a failed parse (without the "Parse error: " prefix).
std::string describe_failure(std::string_view source, const ParseFailure& failure);

}  // namespace orinth
