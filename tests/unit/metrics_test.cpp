// The metrics' counting and their text form: histogram buckets, node counts by language, healing.
#include <gtest/gtest.h>

#include <string>

#include "kernel/parser/parse.hpp"
#include "kernel/telemetry/metrics.hpp"

namespace orinth {
namespace {

// The exposition's lines that start with `prefix`, in order.
std::string lines_of(const std::string& exposition, std::string_view prefix) {
    // A line's end is found by its line break, and the next search starts one past it, so the last
    // line of `exposition` must end in a break too. An empty text skips the loop and gives an
    // empty string.
    std::string out;
    std::size_t start = 0;
    while (start < exposition.size()) {
        std::size_t end = exposition.find('\n', start);
        std::string_view line(exposition.data() + start, end - start);
        // The break that the view leaves out is put back, so the expected strings below compare
        // whole lines with their ends.
        if (line.starts_with(prefix)) out.append(line).append("\n");
        start = end + 1;
    }
    return out;
}

TEST(Metrics, HistogramBucketsAreCumulativeAndIncludeTheirBound) {
    Metrics metrics;
    // 5 ms lands in the 0.005 bucket itself; 301 s only in +Inf.
    for (double seconds : {0.005, 0.0051, 0.2, 301.0}) metrics.store_call(StoreCall::List,
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)), false);
    std::string text = metrics.exposition({});
    // The prefix stops inside the bound, at `0.0`, so it picks the bounds under 0.1. The 5 ms call
    // counts from 0.005 on, the 5.1 ms call joins at 0.01, and the 0.2 s call is still absent at
    // 0.05.
    std::string buckets = lines_of(text, "orinth_store_call_duration_seconds_bucket{call=\"list\",le=\"0.0");
    EXPECT_EQ(buckets,
              "orinth_store_call_duration_seconds_bucket{call=\"list\",le=\"0.005\"} 1\n"
              "orinth_store_call_duration_seconds_bucket{call=\"list\",le=\"0.01\"} 2\n"
              "orinth_store_call_duration_seconds_bucket{call=\"list\",le=\"0.025\"} 2\n"
              "orinth_store_call_duration_seconds_bucket{call=\"list\",le=\"0.05\"} 2\n");
    EXPECT_EQ(lines_of(text, "orinth_store_call_duration_seconds_bucket{call=\"list\",le=\"300\"}"),
              "orinth_store_call_duration_seconds_bucket{call=\"list\",le=\"300\"} 3\n");
    EXPECT_EQ(lines_of(text, "orinth_store_call_duration_seconds_bucket{call=\"list\",le=\"+Inf\"}"),
              "orinth_store_call_duration_seconds_bucket{call=\"list\",le=\"+Inf\"} 4\n");
    // The count must equal the +Inf bucket: 4 calls, of which the 300 bucket holds 3 because 301 s
    // lies past it.
    EXPECT_EQ(lines_of(text, "orinth_store_call_duration_seconds_count{call=\"list\"}"),
              "orinth_store_call_duration_seconds_count{call=\"list\"} 4\n");
}

// The shell node sits inside a §PAR, so finding a node's language must reach nested blocks. The
// traces set only a node id and no language; the program handed to observe_run is what ties 0x3 to
// SHELL.
TEST(Metrics, ARunsNodesCountByTheirLanguageAndHealingByOutcome) {
    auto program = parse_orinth(R"(§ROOT 0x1 {
      §ACT 0x2 { ::EXEC<JS> { return 1 } ::OUT { $a: Type<Int> } }
      §PAR { §ACT 0x3 { ::EXEC<SHELL> { echo } ::OUT { $b: Type<Map> } } }
    })");
    ASSERT_TRUE(program) << program.error();
    Metrics metrics;
    auto observer = metrics.observe_run(*program);
    NodeTrace js;
    js.node = "0x2";
    js.status = NodeStatus::Completed;
    js.duration_ms = 30;
    // Five log lines give two counted calls. The validation lines are no calls, "applied" counts
    // once, the API call that failed counts once, and the missing key counts as neither because no
    // call was made.
    js.heal_log = {"[attempt 1] validation failed on: x", "[attempt 1] LLM healing applied",
                   "[attempt 2] validation failed on: x", "[attempt 2] healing unavailable: Healing API call failed: down",
                   "[attempt 3] healing unavailable: ANTHROPIC_API_KEY not set — self-healing disabled"};
    NodeTrace shell;
    shell.node = "0x3";
    shell.status = NodeStatus::Skipped;
    observer->node_finished(js, 1, 2);
    observer->node_finished(shell, 2, 2);
    metrics.run_finished("SUCCESS", std::chrono::milliseconds(40));

    std::string text = metrics.exposition({});
    EXPECT_EQ(lines_of(text, "orinth_nodes_total{"),
              "orinth_nodes_total{status=\"COMPLETED\",language=\"JS\"} 1\n"
              "orinth_nodes_total{status=\"SKIPPED\",language=\"Shell\"} 1\n");
    // A skipped node took no time: only the JS node has a duration.
    EXPECT_EQ(lines_of(text, "orinth_node_duration_seconds_count"),
              "orinth_node_duration_seconds_count{language=\"JS\"} 1\n");
    EXPECT_EQ(lines_of(text, "orinth_healing_calls_total{"),
              "orinth_healing_calls_total{outcome=\"applied\"} 1\n"
              "orinth_healing_calls_total{outcome=\"failed\"} 1\n");
    // Nothing here reports a start apart from observe_run, yet one start is counted; run_finished
    // then brings the live number back to 0.
    EXPECT_EQ(lines_of(text, "orinth_runs_"),
              "orinth_runs_started_total 1\norinth_runs_finished_total{status=\"SUCCESS\"} 1\norinth_runs_live 0\n");
}

}  // namespace
}  // namespace orinth
