// Where guest code holds strings and comments, read the way its own language reads them.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "kernel/ast/enums.hpp"

namespace orinth {

struct GuestSpan {
    enum Kind : unsigned char { String, Comment };
    Kind kind;
    std::size_t begin;  // byte offsets into the code, `end` one past the span
    std::size_t end;
};

struct GuestText {
    // In code order. The expression parts of Python f-strings and JavaScript template literals
    // ({…}, ${…}) are code, not string: a string may come in several spans.
    std::vector<GuestSpan> spans;
    // The code ends inside a string or comment (of the span last listed).
    bool ends_inside = false;
};

// Strings and comments of Python (quotes of one or three, f-strings, # comments), JavaScript
// (quotes, template literals, // and /* */ comments) and shell (quotes, # comments at the start of
// a word). A reading for the linter and the parse hints, not a parser: what it cannot place it
// counts as code. Other languages have none.
GuestText guest_text(std::string_view code, GuestLang language);

// What byte `offset` of the code stands in: a string, a comment, or neither (code).
std::optional<GuestSpan::Kind> span_at(const GuestText& text, std::size_t offset);

}  // namespace orinth
