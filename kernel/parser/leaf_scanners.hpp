// Native matchers for the atomic rules: the same language as their grammar definitions, in one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kernel/parser/grammar.hpp"

namespace orinth {

// What a leaf scanner found at a position: a match up to `end`, no match, or a nesting level
// beyond the limit at `end` (only code payloads nest).
struct ScanResult {
    enum Kind : std::uint8_t { Match, NoMatch, TooDeep };
    Kind kind;
    std::size_t end;
};

using LeafScanner = ScanResult (*)(std::string_view input, std::size_t pos, int depth);

// The scanner of an atomic rule, or nullptr for rules the engine interprets.
LeafScanner leaf_scanner(Rule rule);

// The scanners themselves, for matchers that call them by name.
ScanResult scan_key(std::string_view input, std::size_t pos, int depth);
ScanResult scan_identifier(std::string_view input, std::size_t pos, int depth);
ScanResult scan_hash(std::string_view input, std::size_t pos, int depth);
ScanResult scan_address(std::string_view input, std::size_t pos, int depth);
ScanResult scan_string_literal(std::string_view input, std::size_t pos, int depth);
ScanResult scan_number(std::string_view input, std::size_t pos, int depth);
ScanResult scan_code_payload(std::string_view input, std::size_t pos, int depth);

// Implicit skipping between sequence elements: (WHITESPACE | COMMENT)*.
std::size_t skip_trivia(std::string_view input, std::size_t pos);

// Byte length of the character starting at `pos` (never past the end, never over an ASCII byte).
std::size_t char_length(std::string_view input, std::size_t pos);

}  // namespace orinth
