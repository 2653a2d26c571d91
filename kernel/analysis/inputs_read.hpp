// Which of a run's inputs a program reads: the warning for each one no node looks at.
#pragma once

#include <string>
#include <vector>

#include "kernel/ast/program.hpp"
#include "kernel/json/json.hpp"

namespace orinth {

// "Input $x is not read by any node" for each input address that no ::IN reference, condition or
// assertion of the program reads, in address order.
std::vector<std::string> unread_inputs(const OrinthProgram& program, const Json& inputs);

}  // namespace orinth
