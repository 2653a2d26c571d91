// The plan of a program as a viewer draws it before any node has run: every action node in the
// order the driver runs them, with its intent, level and the nodes it reads from.
#pragma once

#include "kernel/ast/program.hpp"
#include "kernel/json/json.hpp"

namespace orinth {

// [{"code", "depends_on", "intent", "node", "safety"}], root after root, level after level, so a
// node comes where its trace entry will; a root that cannot be ordered lists its nodes as written,
// without dependencies (the execution itself reports that root's failure).
Json run_plan(const OrinthProgram& program);

}  // namespace orinth
