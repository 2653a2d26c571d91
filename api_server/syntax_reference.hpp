// The syntax reference: a short, fixed summary of the language that clients hand to a language model.
#pragma once

#include <string_view>

#include "kernel/json/json.hpp"

namespace orinth {

// The document as compiled in from api_server/syntax_reference.json (kept readable there; the
// answer is its compact, sorted form).
extern const std::string_view SYNTAX_REFERENCE_JSON;

// The document as a JSON value; the same value on every call.
Json syntax_reference();

}  // namespace orinth
