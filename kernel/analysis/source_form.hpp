// Expressions and assertions written back the way a program states them, for messages to people.
#pragma once

#include <string>
#include <vector>

#include "kernel/ast/expr.hpp"
#include "kernel/ast/program.hpp"

namespace orinth {

// "$balance >= 0 && !done": the fewest parentheses that keep the expression's meaning.
std::string source_form(const Expr& expr);

// The addresses an expression reads, each once, in the order they are written: what a message
// shows the values of.
std::vector<std::string> addresses_read(const Expr& expr);

// "ASSERT $balance >= 0 OR HALT", "… OR RETRY(2)".
std::string source_form(const Assertion& assertion);

}  // namespace orinth
