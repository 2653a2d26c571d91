// The JSON form of a page of past runs, the same for GET /executions and `orinth runs --json`.
#pragma once

#include "kernel/executor/log.hpp"
#include "kernel/json/json.hpp"
#include "kernel/service/log_store.hpp"
#include "kernel/service/run_store.hpp"

#include <vector>

namespace orinth {

// What names a run in a list: the first intent its log's trace states, else its first node's id
// (empty for a log without nodes).
std::string run_title(const ExecutionLog& log);

// {"runs": [{"execution_id", "global_status", "nodes_executed", "nodes_failed", "timestamp_end",
// "timestamp_start", "title"}, ...], "next_cursor": "..."}; next_cursor only when older runs
// remain, title only for a log kept with one.
// Runs not finished yet (of a shared store's run table) come first, each {"execution_id",
// "global_status": "RUNNING" or "QUEUED", "nodes_executed": its nodes finished so far,
// "nodes_failed": 0, "nodes_total", "timestamp_start": when it was queued}.
Json run_page_json(const LogPage& page, const std::vector<RunRecord>& unfinished = {});

}  // namespace orinth
