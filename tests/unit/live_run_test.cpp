// Background executions: the events a run records, what a follower reads and when it is woken,
// the registry's memory of failed runs, and events rebuilt from a kept log.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kernel/service/live_run.hpp"

namespace {

using namespace orinth;

// Sets just the fields these tests look at; the others keep the defaults of NodeTrace.
NodeTrace trace_of(std::string node, NodeStatus status, std::uint64_t duration_ms) {
    NodeTrace trace;
    trace.node = std::move(node);
    trace.status = status;
    trace.duration_ms = duration_ms;
    return trace;
}

// "n007": names of one width, so that events of different nodes have the same size.
std::string numbered(const char* prefix, std::size_t i) {
    char name[32];
    // The number is padded with zeros to three digits, so the width is constant up to 999.
    // snprintf cuts off what does not fit in the buffer and still ends it with a null.
    std::snprintf(name, sizeof name, "%s%03zu", prefix, i);
    return name;
}

// Flattens each event to "name data", so that a whole stream can be compared with one list, order
// included.
std::vector<std::string> names(const std::vector<RunEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(event.name + " " + event.data);
    return out;
}

TEST(LiveRun, RecordsEventsAndProgressAndStopsAtTheEnd) {
    LiveRun run("exe_1", 2);
    run.node_started("0x1", 2);
    run.node_started("0x2", 2);
    // Concurrent nodes may report their counts out of order: the progress only grows.
    run.node_finished(trace_of("0x2", NodeStatus::Completed, 7), 2, 2);
    // This report arrives second but carries the lower count. The event keeps the 1 it was given,
    // as the list below shows, while progress() stays at 2.
    run.node_finished(trace_of("0x1", NodeStatus::Error, 3), 1, 2);
    EXPECT_EQ(run.progress().finished, 2u);
    EXPECT_EQ(run.progress().total, 2u);
    // All nodes being finished does not end a run; that takes the call to end() below.
    EXPECT_FALSE(run.ended());

    ExecutionLog log;
    log.sys.execution_id = "exe_1";
    log.sys.global_status = "PARTIAL_FAILURE";
    log.telemetry.nodes_executed = 2;
    log.telemetry.nodes_failed = 1;
    log.telemetry.total_duration_ms = 9;
    run.end(execution_finished_event(log));
    run.node_started("late", 2);  // nothing follows the last event
    // The second end() must be ignored as well: the stream keeps its first closing event, and a
    // reader never sees two.
    run.end(execution_failed_event("exe_1", "twice"));

    // One mebibyte is far more than these events need, so a single read returns them all, and
    // `last` tells the follower that nothing more will come.
    auto all = run.read(0, 1 << 20);
    EXPECT_TRUE(all.last);
    EXPECT_EQ(names(all.events),
              (std::vector<std::string>{
                  R"(node_started {"node":"0x1"})", R"(node_started {"node":"0x2"})",
                  R"(node_finished {"duration_ms":7,"node":"0x2","nodes_finished":2,"nodes_total":2,"status":"COMPLETED"})",
                  R"(node_finished {"duration_ms":3,"node":"0x1","nodes_finished":1,"nodes_total":2,"status":"ERROR"})",
                  R"(execution_finished {"execution_id":"exe_1","global_status":"PARTIAL_FAILURE","nodes_executed":2,"nodes_failed":1,"total_duration_ms":9})"}));
    EXPECT_TRUE(run.ended());
}

TEST(LiveRun, ReadsComeInBoundedPiecesAndAlwaysMoveOn) {
    LiveRun run("exe_2", 100);
    for (std::size_t i = 0; i < 100; ++i) run.node_started(numbered("n", i), 100);
    // The size of an event is the length of its name plus that of its data: "node_started" has 12
    // characters and {"node":"n000"} has 15, which makes 27. A limit of 1 byte is enough to fetch
    // it, because a read returns at least one event when there is one.
    const std::size_t one = run.read(0, 1).events.front().name.size() + run.read(0, 1).events.front().data.size();
    struct Case {
        std::size_t max_bytes;
        std::size_t want;  // events in the first piece
    };
    // With 27 bytes an event, 54 bytes hold two and 271 hold ten, the spare byte being too little
    // for an eleventh. Limits of 0 and 1 still give one event; otherwise a follower with a small
    // limit would never get on.
    for (const Case& c : std::vector<Case>{{0, 1}, {1, 1}, {one, 1}, {2 * one, 2}, {10 * one + 1, 10}, {1 << 20, 100}}) {
        auto piece = run.read(0, c.max_bytes);
        EXPECT_EQ(piece.events.size(), c.want) << c.max_bytes;
        // Even the piece that holds all 100 events is not the last one, because the run has not
        // been ended.
        EXPECT_FALSE(piece.last);
    }
    // Reading from any point and on to the end gives every event once.
    std::size_t from = 0, pieces = 0;
    while (from < 100) {
        auto piece = run.read(from, 3 * one);
        // An empty piece would leave `from` where it is and the loop would never finish, so the
        // test stops here instead.
        ASSERT_FALSE(piece.events.empty());
        EXPECT_EQ(piece.events.front().data, R"({"node":")" + numbered("n", from) + R"("})");
        from += piece.events.size();
        ++pieces;
    }
    // Three events fit in each piece: 33 pieces cover 99 events and one more brings the last.
    EXPECT_EQ(pieces, 34u);
    EXPECT_TRUE(run.read(100, 1 << 20).events.empty());
}

TEST(LiveRun, FollowersAreWokenOnceWhenAnEventArrives) {
    LiveRun run("exe_3", 1);
    int woken = 0;
    run.on_event(0, [&] { ++woken; });
    // Adding 100 makes a call to the forgotten follower stand out from the single steps of the
    // others.
    std::uint64_t forgotten = run.on_event(0, [&] { woken += 100; });
    run.forget(forgotten);
    EXPECT_EQ(woken, 0);
    run.node_started("a", 1);
    EXPECT_EQ(woken, 1);
    run.node_finished(trace_of("a", NodeStatus::Completed, 1), 1, 1);
    EXPECT_EQ(woken, 1) << "a wake-up is called once";
    // A follower behind the events is woken at once.
    run.on_event(1, [&] { ++woken; });
    EXPECT_EQ(woken, 2);
    // Events from another thread wake a waiter there.
    std::atomic<int> from_thread{0};
    // This follower has read both events and must wait for a third, which is the closing event
    // sent from the other thread.
    run.on_event(2, [&] { ++from_thread; });
    // join() comes before the counter is read, so the wake-up made during end() has happened by
    // then.
    std::thread([&] { run.end(execution_failed_event("exe_3", "x")); }).join();
    EXPECT_EQ(from_thread.load(), 1);
}

TEST(LiveRuns, FinishedRunsLeaveAndOnlyTheLastFailuresAreRemembered) {
    LiveRuns runs;
    auto ok = std::make_shared<LiveRun>("ok", 0);
    runs.add(ok);
    EXPECT_EQ(runs.find("ok"), ok);
    EXPECT_EQ(runs.running(), 1u);
    // This run has no failure set, so settling it removes it altogether and find() gives null.
    runs.settle(ok);
    EXPECT_EQ(runs.find("ok"), nullptr);

    std::vector<std::shared_ptr<LiveRun>> failed;
    // Five more failures than are kept, so that the five oldest have to make room.
    for (std::size_t i = 0; i < LiveRuns::failures_kept + 5; ++i) {
        auto run = std::make_shared<LiveRun>(numbered("f", i), 0);
        runs.add(run);
        // The failure is set before settle(), which is what makes the run one to remember.
        run->set_failure("Execution error: x", false);
        runs.settle(run);
        failed.push_back(run);
    }
    // Runs 0 to 4 are gone and run 5 is the oldest still found, so the oldest failures are dropped
    // first.
    for (std::size_t i = 0; i < failed.size(); ++i)
        EXPECT_EQ(runs.find(failed[i]->execution_id()) != nullptr, i >= 5) << i;
    EXPECT_EQ(runs.running(), 0u);
}

TEST(EventsOfLog, RebuildsTheStreamOrRefusesWhatIsNoLog) {
    auto events = events_of_log(
        R"({"sys":{"execution_id":"e","global_status":"SUCCESS"},"telemetry":{"nodes_executed":2,"nodes_failed":0,)"
        R"("total_duration_ms":5},"trace":[{"node":"a","status":"COMPLETED","duration_ms":1},)"
        R"({"node":"b","status":"SKIPPED","duration_ms":0}]})");
    ASSERT_TRUE(events) << events.error();
    // A kept log holds one trace entry for each node, and each becomes a start followed by a
    // finish, in trace order, with the finished count rising from 1 to 2. Skipped nodes count too.
    EXPECT_EQ(names(*events),
              (std::vector<std::string>{
                  R"(node_started {"node":"a"})",
                  R"(node_finished {"duration_ms":1,"node":"a","nodes_finished":1,"nodes_total":2,"status":"COMPLETED"})",
                  R"(node_started {"node":"b"})",
                  R"(node_finished {"duration_ms":0,"node":"b","nodes_finished":2,"nodes_total":2,"status":"SKIPPED"})",
                  R"(execution_finished {"execution_id":"e","global_status":"SUCCESS","nodes_executed":2,"nodes_failed":0,"total_duration_ms":5})"}));

    // Refused are text that is no JSON object, a missing or non-array trace, an entry that is no
    // object, a negative duration and a node name that is no string. Each must come back as an
    // error and not as a partial stream.
    for (const char* text : {"", "[]", "{}", R"({"sys":{},"trace":{}})", R"({"sys":{},"trace":[1]})",
                             R"({"sys":{},"trace":[{"node":"a","status":"COMPLETED","duration_ms":-1}]})",
                             R"({"sys":{},"trace":[{"node":1,"status":"COMPLETED","duration_ms":1}]})"}) {
        EXPECT_FALSE(events_of_log(text)) << text;
    }
}

}  // namespace
