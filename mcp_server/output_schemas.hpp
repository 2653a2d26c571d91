// The schemas of what the tools answer (JSON Schema 2020-12), member by member: the execution log
// and its summary, the validation answer, the audit report, the inspect miss.
#pragma once

#include "kernel/json/json.hpp"

namespace orinth::mcp {

// orinth_validate: {valid: true, roots, action_nodes, program, warnings?} or {valid: false, error}.
Json validation_schema();

// orinth_execute: the execution log, or its summary when it is too large to send whole.
Json execution_schema();

// orinth_inspect: as orinth_execute, or {error, execution_id} when no log was found.
Json inspection_schema();

// orinth_audit: {report}.
Json audit_schema();

}  // namespace orinth::mcp
