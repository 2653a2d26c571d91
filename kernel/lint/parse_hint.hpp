// Hints for parse errors: one line beside the parser's message that says what to write instead.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orinth {

// For source that does not parse: what to write instead of what stands at the error (the valid
// section names, languages or types with the nearest one, the form of a node id, an input, an
// output or an assertion), or, for an error that comes only at the end of the text, where the
// brace that is never closed opened. None when the source parses or there is nothing to add to
// the parser's message. The message itself never changes; this is said beside it.
std::optional<std::string> parse_hint(std::string_view source);

}  // namespace orinth
