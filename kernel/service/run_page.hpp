// The JSON form of a page of past runs, the same for GET /executions and `orinth runs --json`.
#pragma once

#include "kernel/json/json.hpp"
#include "kernel/service/log_store.hpp"

namespace orinth {

// {"runs": [{"execution_id", "global_status", "nodes_executed", "nodes_failed", "timestamp_end",
// "timestamp_start"}, ...], "next_cursor": "..."}; next_cursor only when older runs remain.
Json run_page_json(const LogPage& page);

}  // namespace orinth
