// The front end's single entry: source text to program tree, or one positioned error message.
#pragma once

#include <string_view>

#include "kernel/ast/program.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

Result<OrinthProgram> parse_orinth(std::string_view source);

}  // namespace orinth
