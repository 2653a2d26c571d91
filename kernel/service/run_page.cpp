// The JSON form of a page of past runs.
#include "kernel/service/run_page.hpp"

#include "kernel/executor/log.hpp"

namespace orinth {

// Turns the rows of open runs and a page of kept-run summaries into one JSON object. Open rows are
// written first and kept ones after them, each group in the order it was given. The title of a
// kept run is worked out here from its trace, when its log is summarised for the store.
std::string run_title(const ExecutionLog& log) {
    for (const NodeTrace& entry : log.trace) {
        if (!entry.intent.empty()) return entry.intent;
    }
    return log.trace.empty() ? std::string() : log.trace.front().node;
}

Json run_page_json(const LogPage& page, const std::vector<RunRecord>& unfinished) {
    Json runs = Json::array();
    for (const RunRecord& run : unfinished) {
        // Any state other than Queued is shown as RUNNING, so callers must pass only rows that are
        // queued or running.
        runs.push_back(Json::object(
            {{"execution_id", run.execution_id},
             {"global_status", run.state == RunState::Queued ? "QUEUED" : "RUNNING"},
             {"nodes_executed", run.nodes_finished},
             {"nodes_failed", 0},
             {"nodes_total", run.nodes_total},
             {"timestamp_start", format_timestamp(WallClock::time_point(std::chrono::milliseconds(run.created_ms)))}}));
    }
    for (const LogSummary& run : page.runs) {
        Json item = Json::object({{"execution_id", run.execution_id},
                                  {"global_status", run.global_status},
                                  {"nodes_executed", run.nodes_executed},
                                  {"nodes_failed", run.nodes_failed},
                                  {"timestamp_end", run.timestamp_end},
                                  {"timestamp_start", run.timestamp_start}});
        // Tests for presence, not for emptiness: a title that is set but empty is still written.
        if (run.title) item["title"] = *run.title;
        runs.push_back(std::move(item));
    }
    Json answer = Json::object({{"runs", std::move(runs)}});
    if (page.next_cursor) answer["next_cursor"] = *page.next_cursor;
    return answer;
}

}  // namespace orinth
