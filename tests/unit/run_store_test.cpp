// The run table of the shared stores (SQLite, PostgreSQL), through one contract: a submitted run is
// claimed once, its lease fences out a worker that lost it, an expired lease hands the run and its
// checkpoints to the next claimer, cancellation is a flag, bounds refuse, retention prunes, and a
// node's wait for approval outlives its worker with the one decision it may take.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "kernel/service/log_store.hpp"
#include "kernel/service/run_store.hpp"
#include "tests/unit/pg_support.hpp"

namespace orinth {
namespace {

pg_test::Server& postgres() {
    static pg_test::Server server;
    return server;
}

std::string fresh_sqlite_setting() {
    char pattern[] = "/tmp/orinth-runs-test-XXXXXX";
    std::string dir = ::mkdtemp(pattern);
    return "sqlite:" + dir + "/runs.db";
}

RunSubmission submission(const std::string& id, const std::string& client = "client-a") {
    RunSubmission run;
    run.execution_id = id;
    run.source = "§ROOT 0x1 { §ACT 0x2 { ::EXEC<TEXT> { é } } }";
    run.level = "l2";
    run.client = client;
    run.nodes_total = 2;
    return run;
}

StoredLog log_of(const std::string& id) {
    StoredLog log;
    log.summary = LogSummary{id, "2026-12-14T10:00:00+00:00", "2026-12-14T10:00:01+00:00", "SUCCESS", 2, 0, "std.io.net_get"};
    log.text = std::make_shared<const std::string>(R"({"sys":{"execution_id":")" + id + R"("}})");
    return log;
}

class RunStoreContract : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        std::string setting;
        if (GetParam() == "postgresql") {
            if (!postgres().problem().empty()) GTEST_SKIP() << "PostgreSQL store not tested: " << postgres().problem();
            setting = postgres().url();
        } else {
            setting = fresh_sqlite_setting();
        }
        auto opened = open_log_store(setting, 1 << 20);
        ASSERT_TRUE(opened) << opened.error();
        logs = std::move(*opened);
        // A second store on the same database stands for another process.
        auto other_opened = open_log_store(setting, 1 << 20);
        ASSERT_TRUE(other_opened) << other_opened.error();
        other_logs = std::move(*other_opened);
        runs = logs->runs();
        other = other_logs->runs();
        ASSERT_NE(runs, nullptr);
        ASSERT_NE(other, nullptr);
    }
    std::string id(const char* name) {
        static const std::string run = std::to_string(::getpid());
        return "exe_" + run + "-" + GetParam() + "-" + name;
    }
    std::unique_ptr<LogStore> logs, other_logs;
    RunStore* runs = nullptr;
    RunStore* other = nullptr;
};

// One claim of at most one run.
Result<std::optional<ClaimedRun>> claim_one(RunStore& store, std::string_view owner, std::int64_t lease_ms,
                                            std::uint32_t max_attempts) {
    auto claimed = store.claim(owner, lease_ms, max_attempts, 1);
    if (!claimed) return fail(claimed.error());
    EXPECT_LE(claimed->size(), 1u);
    if (claimed->empty()) return std::optional<ClaimedRun>();
    return std::optional<ClaimedRun>(std::move(claimed->front()));
}

// Claims until the queue is empty; every run is finished so that the tests after this one start
// without open runs.
void drain(RunStore& store) {
    for (int i = 0; i < 1000; ++i) {
        auto claimed = claim_one(store, "drainer", 60'000, 3);
        ASSERT_TRUE(claimed) << claimed.error();
        if (!*claimed) return;
        Lease lease{(*claimed)->record.execution_id, "drainer", (*claimed)->record.attempts};
        KeptEvent last{(*claimed)->events_kept + 1, "execution_finished", "{}"};
        ASSERT_TRUE(store.finish(lease, nullptr, last, RunState::Finished, std::string("drained")));
    }
}

TEST_P(RunStoreContract, QueueLeaseCheckpointsTakeoverAndFinish) {
    drain(*runs);
    const std::string a = id("a"), b = id("b");
    ASSERT_EQ(runs->submit(submission(a), {}).value(), Admission::Accepted);
    ASSERT_EQ(runs->submit(submission(b), {}).value(), Admission::Accepted);
    // Submitting an id twice is refused rather than replacing the run.
    EXPECT_FALSE(runs->submit(submission(a), {}));

    auto queued = other->run(a);
    ASSERT_TRUE(queued && *queued);
    EXPECT_EQ((*queued)->state, RunState::Queued);
    EXPECT_EQ((*queued)->nodes_total, 2u);
    EXPECT_GT((*queued)->created_ms, 0);

    // Oldest first, each run to one claimer.
    auto first = claim_one(*runs, "worker-1", 60'000, 3);
    ASSERT_TRUE(first && *first) << (first ? "none" : first.error());
    EXPECT_EQ((*first)->record.execution_id, a);
    EXPECT_EQ((*first)->record.attempts, 1u);
    EXPECT_EQ((*first)->source, submission(a).source);
    EXPECT_EQ((*first)->events_kept, 0u);
    auto second = claim_one(*other, "worker-2", 60'000, 3);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ((*second)->record.execution_id, b);
    auto none = claim_one(*other, "worker-2", 60'000, 3);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    Lease held{a, "worker-1", 1};
    NodeCheckpoint node{0, R"({"node":"0x2","status":"SUCCESS"})", R"({"$w":"é"})", false};
    EXPECT_TRUE(runs->record(held, KeptEvent{1, "node_started", R"({"node":"0x2"})"}, nullptr).value());
    EXPECT_TRUE(runs->record(held, KeptEvent{2, "node_finished", R"({"node":"0x2"})"}, &node).value());
    auto running = other->run(a);
    ASSERT_TRUE(running && *running);
    EXPECT_EQ((*running)->state, RunState::Running);
    EXPECT_EQ((*running)->owner, "worker-1");
    EXPECT_EQ((*running)->nodes_finished, 1u);

    // Cancellation is a flag the owner sees on its next renewal.
    EXPECT_EQ(other->cancel(a).value(), CancelAnswer::Requested);
    auto renewed = runs->renew(held, 0);  // and the lease runs out at once
    ASSERT_TRUE(renewed);
    EXPECT_TRUE(renewed->held);
    EXPECT_TRUE(renewed->cancel_requested);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

    // Another worker takes the expired run over with its checkpoints and event count.
    auto taken = claim_one(*other, "worker-2", 60'000, 3);
    ASSERT_TRUE(taken && *taken);
    EXPECT_EQ((*taken)->record.execution_id, a);
    EXPECT_EQ((*taken)->record.attempts, 2u);
    EXPECT_TRUE((*taken)->record.cancel_requested);
    EXPECT_EQ((*taken)->events_kept, 2u);
    ASSERT_EQ((*taken)->finished_nodes.size(), 1u);
    EXPECT_EQ((*taken)->finished_nodes[0].trace, node.trace);
    EXPECT_EQ((*taken)->finished_nodes[0].writes, node.writes);

    // The first worker is fenced out: its writes and its finish change nothing.
    EXPECT_FALSE(runs->renew(held, 60'000).value().held);
    EXPECT_FALSE(runs->record(held, KeptEvent{3, "node_started", "{}"}, nullptr).value());
    StoredLog stale = log_of(a);
    EXPECT_FALSE(runs->finish(held, &stale, KeptEvent{3, "execution_finished", "{}"}, RunState::Finished, {}).value());

    Lease now_held{a, "worker-2", 2};
    EXPECT_TRUE(other->record(now_held, KeptEvent{3, "node_started", R"({"node":"0x3"})"}, nullptr).value());
    // A viewer's progress: 0x2 finished with its entry, 0x3 under way.
    auto progress = runs->progress(a);
    ASSERT_TRUE(progress) << progress.error();
    EXPECT_EQ(progress->running, std::vector<std::string>{"0x3"});
    EXPECT_EQ(progress->finished, std::vector<std::string>{node.trace});
    EXPECT_EQ(runs->run_source(a).value(), submission(a).source);
    StoredLog log = log_of(a);
    EXPECT_TRUE(other->finish(now_held, &log, KeptEvent{4, "execution_finished", R"({"x":1})"}, RunState::Cancelled, {})
                    .value());
    auto ended = runs->run(a);
    ASSERT_TRUE(ended && *ended);
    EXPECT_EQ((*ended)->state, RunState::Cancelled);
    EXPECT_GT((*ended)->finished_ms, 0);
    EXPECT_EQ((*ended)->owner, "");
    EXPECT_EQ(runs->cancel(a).value(), CancelAnswer::AlreadyEnded);
    EXPECT_EQ(runs->cancel(id("nobody")).value(), CancelAnswer::NotFound);
    auto kept = logs->get(a);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->state, LogLookup::State::Found);

    // Events read back in order from any point, the fenced-out write absent.
    auto events = runs->events(a, 1, 100);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 3u);
    EXPECT_EQ((*events)[0].sequence, 2u);
    EXPECT_EQ((*events)[1].data, R"({"node":"0x3"})");
    EXPECT_EQ((*events)[2].name, "execution_finished");
    EXPECT_EQ(runs->events(a, 4, 100).value().size(), 0u);
    EXPECT_EQ(runs->events(a, 0, 2).value().size(), 2u);

    // The open list shows b, not the finished a.
    auto open = runs->open_runs(100);
    ASSERT_TRUE(open);
    ASSERT_EQ(open->size(), 1u);
    EXPECT_EQ((*open)[0].execution_id, b);
    EXPECT_EQ((*open)[0].state, RunState::Running);
    drain(*runs);
    Lease b_lease{b, "worker-2", 1};
    EXPECT_TRUE(other->finish(b_lease, nullptr, KeptEvent{1, "execution_finished", "{}"}, RunState::Finished,
                              std::string("Execution error: the row is no program"))
                    .value());
    auto failed = runs->run(b);
    ASSERT_TRUE(failed && *failed);
    EXPECT_EQ((*failed)->error, "Execution error: the row is no program");
}

TEST_P(RunStoreContract, ConcurrentClaimersNeverShareARun) {
    drain(*runs);
    constexpr int count = 60;
    for (int i = 0; i < count; ++i) {
        std::string name = "c" + std::to_string(i);
        ASSERT_EQ(runs->submit(submission(id(name.c_str())), {}).value(), Admission::Accepted);
    }
    std::mutex mutex;
    std::multiset<std::string> claimed;
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            RunStore* store = w % 2 ? other : runs;
            // Claimers of one run at a time and of several at once, side by side.
            const std::size_t batch = static_cast<std::size_t>(1 + 2 * w);
            for (;;) {
                auto runs_taken = store->claim("w" + std::to_string(w), 60'000, 3, batch);
                if (!runs_taken || runs_taken->empty()) return;
                EXPECT_LE(runs_taken->size(), batch);
                std::lock_guard lock(mutex);
                for (const ClaimedRun& run : *runs_taken) {
                    EXPECT_EQ(run.record.attempts, 1u);
                    claimed.insert(run.record.execution_id);
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(claimed.size(), static_cast<std::size_t>(count));
    for (const auto& run : claimed) EXPECT_EQ(claimed.count(run), 1u) << run;
    for (const auto& run : claimed) {
        auto record = runs->run(run).value();
        ASSERT_TRUE(record);
        Lease lease{run, record->owner, record->attempts};
        ASSERT_TRUE(runs->finish(lease, nullptr, KeptEvent{1, "execution_finished", "{}"}, RunState::Finished, {}));
    }
}

TEST_P(RunStoreContract, BoundsRefuseBeyondTheOpenRuns) {
    drain(*runs);
    RunBounds bounds{3, 2};
    EXPECT_EQ(runs->submit(submission(id("b1"), "x"), bounds).value(), Admission::Accepted);
    EXPECT_EQ(runs->submit(submission(id("b2"), "x"), bounds).value(), Admission::Accepted);
    EXPECT_EQ(other->submit(submission(id("b3"), "x"), bounds).value(), Admission::ClientFull);
    EXPECT_EQ(other->submit(submission(id("b4"), "y"), bounds).value(), Admission::Accepted);
    EXPECT_EQ(other->submit(submission(id("b5"), "z"), bounds).value(), Admission::Full);
    // A refused run leaves no row behind.
    EXPECT_FALSE(runs->run(id("b5")).value());
    drain(*runs);
    EXPECT_EQ(other->submit(submission(id("b5"), "z"), bounds).value(), Admission::Accepted);
    drain(*runs);
}

TEST_P(RunStoreContract, RetentionPrunesFinishedRunsTheirEventsAndLogs) {
    drain(*runs);
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        std::string name = "r" + std::to_string(i);
        ids.push_back(id(name.c_str()));
        ASSERT_EQ(runs->submit(submission(ids.back()), {}).value(), Admission::Accepted);
        auto claimed = claim_one(*runs, "w", 60'000, 3).value();
        ASSERT_TRUE(claimed);
        Lease lease{ids.back(), "w", 1};
        NodeCheckpoint node{0, "{}", "{}", false};
        ASSERT_TRUE(runs->record(lease, KeptEvent{1, "node_finished", "{}"}, &node).value());
        StoredLog log = log_of(ids.back());
        ASSERT_TRUE(runs->finish(lease, &log, KeptEvent{2, "execution_finished", "{}"}, RunState::Finished, {}).value());
    }
    const std::string open = id("open");
    ASSERT_EQ(runs->submit(submission(open), {}).value(), Admission::Accepted);

    // Keep the newest two of the finished ones.
    auto removed = runs->prune(std::nullopt, 2);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_GE(*removed, 2u);
    for (int i = 0; i < 4; ++i) {
        bool gone = i < 2;
        EXPECT_EQ(!runs->run(ids[i]).value().has_value(), gone) << i;
        EXPECT_EQ(logs->get(ids[i]).value().state == LogLookup::State::NotFound, gone) << i;
        EXPECT_EQ(runs->events(ids[i], 0, 10).value().empty(), gone) << i;
    }
    // By age: everything finished before a time to come goes; the queued run stays.
    const auto later = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                           .count();
    ASSERT_TRUE(runs->prune(later, std::nullopt));
    EXPECT_FALSE(runs->run(ids[3]).value());
    EXPECT_TRUE(runs->run(open).value());
    drain(*runs);
}

TEST_P(RunStoreContract, ApprovalRowsOutliveTheirWorkerAndTakeOneDecision) {
    drain(*runs);
    const std::string a = id("ask");
    ASSERT_EQ(runs->submit(submission(a), {}).value(), Admission::Accepted);
    ASSERT_TRUE(claim_one(*runs, "worker-1", 0, 3).value());  // a lease that has run out already
    Lease first{a, "worker-1", 1};
    StoredApproval asked;
    asked.node = "0x2";
    asked.intent = "std.io.net_get";
    asked.level = "L3 (Net-Egress)";
    asked.code = "return 'é'";
    asked.inputs = R"({"$url":"http://127.0.0.1/"})";
    asked.since = "2026-12-14T10:00:00+00:00";
    for (const std::string node : {"0x2", "0x3"}) {
        asked.node = node;
        auto row = runs->ask_approval(first, asked);
        ASSERT_TRUE(row && *row) << (row ? "no row" : row.error());
        EXPECT_FALSE((*row)->decision);
    }
    // Every process sees the waits, first wait first.
    auto waiting = other->waiting_approvals(a);
    ASSERT_TRUE(waiting) << waiting.error();
    ASSERT_EQ(waiting->size(), 2u);
    EXPECT_EQ((*waiting)[0].node, "0x2");
    EXPECT_EQ((*waiting)[0].code, "return 'é'");
    EXPECT_EQ((*waiting)[0].inputs, asked.inputs);
    EXPECT_EQ(other->decide(a, "0x2", "deny", "no", "2026-12-14T10:00:05+00:00").value(), DecisionAnswer::Taken);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));

    // A takeover: the new worker finds the decision, and the other wait with its first time.
    ASSERT_TRUE(claim_one(*other, "worker-2", 60'000, 3).value());
    Lease second{a, "worker-2", 2};
    asked.since = "2026-12-14T11:00:00+00:00";
    asked.node = "0x2";
    auto decided = other->ask_approval(second, asked);
    ASSERT_TRUE(decided && *decided);
    EXPECT_EQ((*decided)->decision, "deny");
    EXPECT_EQ((*decided)->note, "no");
    EXPECT_EQ((*decided)->when, "2026-12-14T10:00:05+00:00");
    asked.node = "0x3";
    auto again = other->ask_approval(second, asked);
    ASSERT_TRUE(again && *again);
    EXPECT_FALSE((*again)->decision);
    EXPECT_EQ((*again)->since, "2026-12-14T10:00:00+00:00");
    EXPECT_GE((*again)->waited_ms, 30);
    // The worker that lost the run asks nothing more.
    EXPECT_FALSE(runs->ask_approval(first, asked).value());

    // One decision per node; none for a node that never asked or a run that is over or unknown.
    const struct {
        const char* run;
        const char* node;
        DecisionAnswer answer;
    } decisions[] = {
        {"ask", "0x3", DecisionAnswer::Taken},
        {"ask", "0x3", DecisionAnswer::NotWaiting},
        {"ask", "0x2", DecisionAnswer::NotWaiting},
        {"ask", "0x9", DecisionAnswer::NotWaiting},
        {"nobody", "0x2", DecisionAnswer::NotFound},
    };
    for (const auto& d : decisions) {
        EXPECT_EQ(runs->decide(id(d.run), d.node, "allow", "", "").value(), d.answer) << d.run << " " << d.node;
    }
    EXPECT_EQ(runs->approval(a, "0x3").value()->decision, "allow");
    EXPECT_TRUE(other->waiting_approvals(a).value().empty());
    ASSERT_TRUE(other->finish(second, nullptr, KeptEvent{1, "execution_finished", "{}"}, RunState::Finished, {}).value());
    EXPECT_EQ(runs->decide(a, "0x3", "deny", "", "").value(), DecisionAnswer::RunOver);

    // The rows go with the run.
    const auto later = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                           .count();
    ASSERT_TRUE(runs->prune(later, std::nullopt));
    EXPECT_FALSE(runs->approval(a, "0x2").value());
}

INSTANTIATE_TEST_SUITE_P(Stores, RunStoreContract, ::testing::Values("sqlite", "postgresql"),
                         [](const auto& info) { return info.param; });

TEST(MemoryLogStore, HasNoRunTable) {
    auto store = open_log_store("memory", 1 << 20);
    ASSERT_TRUE(store);
    EXPECT_EQ((*store)->runs(), nullptr);
}

}  // namespace
}  // namespace orinth
