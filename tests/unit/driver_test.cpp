// Whole programs: dependency order and producer lists, the log's JSON form, concurrent levels
// that really overlap, the merge rules, counters, the execution errors, ids and timestamps.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "exec_support.hpp"
#include "kernel/executor/driver.hpp"
#include "kernel/executor/task_join.hpp"
#include "kernel/util/text.hpp"

namespace {

using namespace exec_test;

Result<ExecutionLog> execute(const OrinthProgram& program, ExecutionConfig config = {}) {
    if (config.progress_stream == stderr) config.progress_stream = nullptr;
    if (!config.engine) config.engine = engine();
    return run([&]() { return execute_with_config(program, config); });
}

OrinthProgram program_of(std::vector<RootBlock> roots) {
    OrinthProgram program;
    program.roots = std::move(roots);
    return program;
}

// The log's JSON with the fields that differ from run to run set to fixed values.
std::string stable_json(ExecutionLog log) {
    // The log was taken by value, so these changes do not reach the caller's copy.
    log.sys.execution_id = "X";
    log.sys.timestamp_start = "T";
    log.sys.timestamp_end = "T";
    log.telemetry.total_duration_ms = 0;
    for (auto& entry : log.trace) {
        entry.duration_ms = 0;
        // An absent offset stays absent, because setting it would add a member to the JSON and
        // hide whether the driver had filled it in.
        if (entry.start_offset_ms) entry.start_offset_ms = 0;
    }
    return write_json(to_json(log));
}

// An observer made of two callbacks, either of which may be empty.
struct Observer : ExecutionObserver {
    // Nodes of one level finish on different threads, so a callback that touches shared data has
    // to lock it when more than one node can report.
    std::function<void(std::string_view, std::size_t)> started;
    std::function<void(const NodeTrace&, std::size_t, std::size_t)> finished;
    void node_started(std::string_view node, std::size_t total) override {
        // Calling an empty std::function throws, and an exception from an observer ends the
        // execution, so an unset callback must be skipped.
        if (started) started(node, total);
    }
    void node_finished(const NodeTrace& trace, std::size_t done, std::size_t total) override {
        if (finished) finished(trace, done, total);
    }
};

std::shared_ptr<Observer> on_finished(std::function<void(const NodeTrace&, std::size_t, std::size_t)> call) {
    auto observer = std::make_shared<Observer>();
    observer->finished = std::move(call);
    return observer;
}

const NodeTrace& entry_of(const ExecutionLog& log, std::string_view id) {
    for (const auto& entry : log.trace)
        if (entry.node == id) return entry;
    // A missing node throws and so fails the test with its name. The returned reference points
    // into the log and is good only while that log lives.
    throw std::runtime_error("no trace entry for " + std::string(id));
}

std::size_t position_of(const ExecutionLog& log, std::string_view id) {
    for (std::size_t i = 0; i < log.trace.size(); ++i)
        if (log.trace[i].node == id) return i;
    // A missing node gives the trace's size, one past the last valid position.
    return log.trace.size();
}

TEST(Driver, EmptyProgramsAndContextOnlyRoots) {
    // Without roots there is still a complete log: a successful status, zero counters, and an
    // empty ledger and trace instead of missing ones.
    auto empty = execute(program_of({}));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(stable_json(*empty),
              R"j({"ledger":{},"sys":{"execution_id":"X","global_status":"SUCCESS","host_agent":"Orinth_Kernel_v0.3",)j"
              R"j("timestamp_end":"T","timestamp_start":"T"},"telemetry":{"nodes_executed":0,"nodes_failed":0,)j"
              R"j("nodes_skipped":0,"total_duration_ms":0},"trace":[]})j");

    // Contexts are applied in order, so the second $a replaces 1 with [2]. A name without the
    // dollar sign is kept as it is, and so is a null value.
    auto contexts = execute(program_of(
        {root("r1", {context({{"$a", 1}, {"$b", "x"}}), context({{"$a", Json::array({2})}})}),
         root("r2", {context({{"plain", nullptr}})})}));
    ASSERT_TRUE(contexts) << contexts.error();
    EXPECT_EQ(write_json(contexts->ledger), R"j({"$a":[2],"$b":"x","plain":null})j");
    // Filling the ledger from a context is not a node's work, so it leaves no trace entry.
    EXPECT_TRUE(contexts->trace.empty());
    EXPECT_EQ(contexts->sys.global_status, "SUCCESS");
}

TEST(Driver, DependencyOrderProducersAndTheLogForm) {
    ParallelBlock parallel;
    parallel.nodes = {NodeBuilder("c", GuestLang::Shell, "echo c").ref("$w", "$a").out("$c", OrinthType::Map),
                      NodeBuilder("b", GuestLang::JS, "return $v + 1;").ref("$v", "$a").out("$b", OrinthType::Int)};
    RequestBlock request;
    request.id = "req";
    FailureBlock failure;
    failure.id = "fail";
    // Listed against their order of dependency: d reads b and c, which read a, which reads context.
    auto program = program_of({root(
        "main", {context({{"$seed", 3}}),
                 Block(ActionNode(NodeBuilder("d", GuestLang::Python, "return [$p, $q['stdout']]")
                                      .ref("$p", "$b")
                                      .ref("$q", "$c")
                                      .out("$d", OrinthType::List))),
                 Block(parallel), Block(request), Block(failure),
                 Block(ActionNode(NodeBuilder("a", GuestLang::Python, "return $x * 2")
                                      .intent("std.math.arithmetic")
                                      .safety(SafetyLevel::L0Pure)
                                      .ref("$x", "$seed")
                                      .out("$a", OrinthType::Int)
                                      .check(binary(address("$a"), BinOperator::Gt, integer(5)), HaltAction::Warn)))})});
    auto log = execute(program);
    ASSERT_TRUE(log) << log.error();
    EXPECT_EQ(stable_json(*log),
              R"j({"ledger":{"$a":6,"$b":7,"$c":{"exit_code":0,"stderr":"","stdout":"c"},"$d":[7,"c"],"$seed":3},)j"
              R"j("sys":{"execution_id":"X","global_status":"SUCCESS","host_agent":"Orinth_Kernel_v0.3",)j"
              R"j("timestamp_end":"T","timestamp_start":"T"},)j"
              R"j("telemetry":{"nodes_executed":4,"nodes_failed":0,"nodes_skipped":0,"total_duration_ms":0},"trace":[)j"
              R"j({"code":"return $x * 2","duration_ms":0,"inputs":{"$x":3},"intent":"std.math.arithmetic","node":"a",)j"
              R"j("osl_match":"std.math.arithmetic","output":6,"safety":"L0 (Pure)","start_offset_ms":0,)j"
              R"j("status":"COMPLETED","validation_results":[{"action":"WARN",)j"
              R"j("assertion":"BinOp { left: Address(\"$a\"), op: Gt, right: Int(5) }","passed":true,)j"
              R"j("reads":{"$a":6},"source":"$a > 5"}]},)j"
              R"j({"code":"echo c","depends_on":["a"],"duration_ms":0,"inputs":{"$w":6},"intent":"","node":"c",)j"
              R"j("output":{"exit_code":0,"stderr":"","stdout":"c"},"safety":"L0 (Pure)","sandbox_level":"L2 (State-Mod)",)j" R"j("start_offset_ms":0,)j"
              R"j("status":"COMPLETED","validation_results":[]},)j"
              R"j({"code":"return $v + 1;","depends_on":["a"],"duration_ms":0,"inputs":{"$v":6},"intent":"","node":"b",)j"
              R"j("output":7,"safety":"L0 (Pure)","sandbox_level":"L2 (State-Mod)","start_offset_ms":0,"status":"COMPLETED",)j" R"j("validation_results":[]},)j"
              R"j({"code":"return [$p, $q['stdout']]","depends_on":["b","c"],"duration_ms":0,)j"
              R"j("inputs":{"$p":7,"$q":{"exit_code":0,"stderr":"","stdout":"c"}},"intent":"","node":"d",)j"
              R"j("output":[7,"c"],"safety":"L0 (Pure)","sandbox_level":"L2 (State-Mod)","start_offset_ms":0,)j" R"j("status":"COMPLETED","validation_results":[]}]})j");
    // Without producers, heal log, match, warnings, inputs or code, and outside a driver (which
    // adds the start offset), an entry has exactly seven members.
    ExecutionConfig unchecked;
    unchecked.registry_check = false;
    auto plain = execute(program, unchecked);
    ASSERT_TRUE(plain) << plain.error();
    NodeTrace bare = entry_of(*plain, "a");
    bare.inputs = Json::object();
    bare.code.clear();
    bare.start_offset_ms.reset();
    EXPECT_EQ(to_json(bare).size(), 7u);
    EXPECT_FALSE(entry_of(*plain, "a").osl_match);
    EXPECT_TRUE(child_pids().empty());
}

TEST(Driver, NodesOfOneLevelRunAtTheSameTime) {
    // Each guest announces itself, then waits for the other one to announce itself. Run one after
    // the other, the first would give up after 30 s and return false; run together, both see the
    // other, and their reported spans overlap.
    char pattern[] = "/tmp/orinth-overlap-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    auto code = [&](const std::string& me, const std::string& other) {
        return "import os, time\n"
               "start = time.time()\n"
               "open('" + dir + "/" + me + "', 'w').close()\n"
               "deadline = start + 30\n"
               "while not os.path.exists('" + dir + "/" + other + "') and time.time() < deadline:\n"
               "    time.sleep(0.01)\n"
               "return [os.path.exists('" + dir + "/" + other + "'), start, time.time()]";
    };
    std::vector<Block> blocks;
    blocks.emplace_back(ActionNode(NodeBuilder("one", GuestLang::Python, code("one", "two")).out("$one")));
    blocks.emplace_back(ActionNode(NodeBuilder("two", GuestLang::Python, code("two", "one")).out("$two")));
    std::FILE* progress = std::tmpfile();
    std::mutex mutex;
    std::vector<std::string> events;
    auto observer = std::make_shared<Observer>();
    observer->started = [&](std::string_view node, std::size_t) {
        std::lock_guard lock(mutex);
        events.push_back("start");
        (void)node;
    };
    observer->finished = [&](const NodeTrace&, std::size_t, std::size_t) {
        std::lock_guard lock(mutex);
        events.push_back("finish");
    };
    ExecutionConfig config;
    config.progress_stream = progress;
    config.observer = observer;
    auto log = execute(program_of({root("r", blocks)}), config);
    std::filesystem::remove_all(dir);
    // Each guest waits for the other, so both nodes were reported running before either finished.
    EXPECT_EQ(events, (std::vector<std::string>{"start", "start", "finish", "finish"}));
    ASSERT_TRUE(log) << log.error();
    ASSERT_EQ(log->trace.size(), 2u);
    double latest_start = 0, earliest_end = 1e300;
    for (const auto& entry : log->trace) {
        ASSERT_EQ(entry.status.name(), "COMPLETED") << write_json(entry.output);
        EXPECT_EQ((*entry.output)[0], true) << entry.node << " never saw the other node running";
        latest_start = std::max(latest_start, (*entry.output)[1].get<double>());
        earliest_end = std::min(earliest_end, (*entry.output)[2].get<double>());
    }
    EXPECT_LT(latest_start, earliest_end) << "the two guests did not overlap";

    // Progress lines of concurrent nodes arrive whole.
    std::rewind(progress);
    char line[256];
    int count = 0;
    while (std::fgets(line, sizeof line, progress)) {
        EXPECT_TRUE(std::regex_match(line, std::regex("  \\[EXEC\\] (one|two) —  \\[L0 \\(Pure\\)\\]\n"))) << line;
        ++count;
    }
    EXPECT_EQ(count, 2);
    std::fclose(progress);
}

TEST(Driver, TraceEntriesShowWhatWentInAndWhenEachNodeStarted) {
    // a, c and d share the first level and run together; b waits for a.
    const std::string big(400, 'x');
    auto program = program_of({root(
        "r", {context({{"$big", big}}),
              Block(ActionNode(NodeBuilder("a", GuestLang::Shell, "sleep 0.3; echo a").out("$a"))),
              Block(ActionNode(NodeBuilder("b", GuestLang::Shell, "echo b")
                                   .ref("$from_a", "$a")
                                   .ref("$large", "$big")
                                   .literal("$n", 5)
                                   .out("$b"))),
              Block(ActionNode(NodeBuilder("c", GuestLang::Shell, "sleep 0.3").out("$c"))),
              Block(ActionNode(NodeBuilder("d", GuestLang::Shell, "sleep 0.3").out("$d")))})});
    auto log = execute(program);
    ASSERT_TRUE(log) << log.error();
    ASSERT_EQ(log->trace.size(), 4u);
    for (const auto& entry : log->trace) {
        ASSERT_EQ(entry.status.name(), "COMPLETED") << entry.node << ": " << write_json(entry.output);
        ASSERT_TRUE(entry.start_offset_ms) << entry.node;
        EXPECT_LE(*entry.start_offset_ms + entry.duration_ms, log->telemetry.total_duration_ms + 1) << entry.node;
    }
    auto span = [&](std::string_view id) {
        const NodeTrace& e = entry_of(*log, id);
        return std::pair{*e.start_offset_ms, *e.start_offset_ms + e.duration_ms};
    };
    // A chain never overlaps; one level's nodes do.
    EXPECT_GE(span("b").first, span("a").second);
    EXPECT_LT(std::max({span("a").first, span("c").first, span("d").first}),
              std::min({span("a").second, span("c").second, span("d").second}));

    // Inputs by address: references resolved, literals as written, a large value cut to a preview.
    const Json& inputs = entry_of(*log, "b").inputs;
    const Json ledger = ledger_json(log->ledger);
    EXPECT_EQ(inputs["$from_a"], ledger["$a"]);
    EXPECT_EQ(inputs["$n"], 5);
    const std::string whole = write_json(Json(big));
    EXPECT_EQ(write_json(inputs["$large"]),
              write_json(Json{{"_orn_cut", whole.size()}, {"preview", whole.substr(0, input_preview_bytes)}}));
    // The ledger keeps the whole value; nodes without inputs have no member at all.
    EXPECT_EQ(ledger["$big"], big);
    EXPECT_FALSE(to_json(entry_of(*log, "a")).contains("inputs"));
    EXPECT_EQ(to_json(entry_of(*log, "b"))["code"], "echo b");
}

// The log's text is written from its records in place; it must be the text of its document, byte
// for byte, whichever members an entry has and wherever its output falls among them.
TEST(Driver, LogTextWrittenInPlaceIsTheTextOfItsDocument) {
    NodeTrace bare;  // the seven members alone: output sits between node and safety
    bare.node = "0x1";
    bare.status = NodeStatus::Completed;
    bare.output = Json::array({1, -2, 2.5, "\u00e9\"q\"", nullptr, Json::object()});
    NodeTrace full = bare;  // every optional member: output lands after osl_warnings
    full.node = "0x2";
    full.intent = "std.text.parse";
    full.safety = "L1 (Read-Only)";
    full.status = NodeStatus::ValidationFailed;
    full.duration_ms = 7;
    full.output = Json{{"z", Json::array({Json{{"b", 1}, {"a", 2}}})}, {"a", "line\nbreak"}};
    full.validation_results = {{"$x > 1", false, "RETRY", "$x > 1", Json{{"$x", 1}}}, {"true", true, "WARN", "true", Json::object()}};
    full.approval = ApprovalDecision{ApprovalDecision::Kind::Allow, "looked", "T0"};
    full.depends_on = {"0x1"};
    full.osl_match = "std.text.parse";
    full.osl_warnings = {"a warning"};
    full.heal_log = {"[attempt 1] validation failed on: $x > 1"};
    full.inputs = Json{{"$in", input_preview(Json(std::string(1000, 'x')))}, {"$n", 5}};
    full.code = "return 1";
    full.healed_code = "return 2";
    full.start_offset_ms = 3;
    full.guest_stderr = "warned";
    NodeTrace failed = bare;  // an error output, no members after "output" but the fixed ones
    failed.node = "0x3";
    failed.status = NodeStatus::ExecError;
    failed.output = Json{{"error", "Python execution failed:\nboom"}};

    ExecutionLog with_entries;
    with_entries.sys = SysInfo{"exe_1", std::string(host_agent_name), "T0", "T1", "PARTIAL_FAILURE", std::nullopt};
    with_entries.ledger = {{"$b", SharedJson(Json::array({true, false}))}, {"$a", SharedJson(Json("\u2603"))}};
    with_entries.trace = {bare, full, failed};
    with_entries.telemetry = Telemetry{.total_duration_ms = 5, .nodes_executed = 3, .nodes_failed = 2};
    ExecutionLog empty;

    for (const ExecutionLog* log : {&with_entries, &empty}) {
        const Json document = to_json(*log);
        EXPECT_EQ(write_log_json(*log), write_json(document));
        EXPECT_EQ(write_log_json(*log, 2), write_json_pretty(document));
    }
}

TEST(Driver, InputPreviewsCutOnCharacterBoundaries) {
    // The two quotes count towards the limit, so a string two bytes shorter than it is the longest
    // one that stays whole.
    const std::string limit(input_preview_bytes - 2, 'a');  // quoted: exactly the limit
    struct Case {
        const char* name;
        Json value;
        bool cut;
    };
    // The limit applies to the compact JSON text and not to the number of elements. The long array
    // has 200 digits, 199 commas and 2 brackets, 401 bytes in all, and is cut. The last two string
    // rows sit right at the edge, where an error of one byte would show.
    const std::vector<Case> cases = {
        {"at the limit", Json(limit), false},
        {"one byte past", Json(limit + "b"), true},
        {"a small object", Json{{"k", {1, 2, 3}}}, false},
        {"a long array", Json(std::vector<int>(200, 7)), true},
        // "é" is two bytes; with the quote it would straddle the limit, so the preview stops before it.
        {"a character across the limit", Json(std::string(input_preview_bytes - 2, 'a') + "\u00e9\u00e9"), true},
        {"null", Json(nullptr), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json shown = input_preview(c.value);
        const std::string text = write_json(c.value);
        // A value within the limit is returned as itself and not wrapped in an object, so readers
        // recognise a cut value by its _orn_cut member.
        if (!c.cut) {
            EXPECT_EQ(write_json(shown), text);
            continue;
        }
        ASSERT_TRUE(shown.is_object());
        EXPECT_EQ(shown.size(), 2u);
        // The size reported is that of the full text in bytes, which tells a reader how much the
        // preview leaves out.
        EXPECT_EQ(shown["_orn_cut"].get<std::size_t>(), text.size());
        const std::string preview = shown["preview"].get<std::string>();
        EXPECT_LE(preview.size(), input_preview_bytes);
        // A UTF-8 character has at most four bytes, so stepping back to a boundary gives up at
        // most three. In the two-byte case the quote and the letters fill the limit less one; the
        // next character would end one byte past it, so the preview stops one byte short.
        EXPECT_GE(preview.size(), input_preview_bytes - 3);
        EXPECT_TRUE(text.starts_with(preview));
        EXPECT_TRUE(is_valid_utf8(preview));
    }
}

// A node's output is held once: its trace entry, every address it was written to and the log's
// final ledger read the same value (a large output is never copied), in a chain, across a
// concurrent level's merge, and not when a later node wrote the address again.
TEST(Driver, OutputsAndTheFinalLedgerHoldOneValue) {
    auto program = program_of({root(
        "r", {Block(ActionNode(NodeBuilder("a", GuestLang::Text, "one").out("$a").out("$a2"))),
              Block(ActionNode(NodeBuilder("b", GuestLang::Text, "two").ref("$in", "$a").out("$b"))),
              Block(ActionNode(NodeBuilder("c", GuestLang::Text, "three").ref("$in", "$a").out("$c"))),
              Block(ActionNode(NodeBuilder("d", GuestLang::Text, "four").ref("$in", "$b").out("$a2")))})});
    auto log = execute(program);
    ASSERT_TRUE(log) << log.error();
    auto held = [&](std::string_view address) { return &log->ledger.at(std::string(address)).get(); };
    auto output = [&](std::string_view node) { return &entry_of(*log, node).output.get(); };
    EXPECT_EQ(held("$a"), output("a"));
    EXPECT_EQ(held("$b"), output("b"));  // b and c ran as one concurrent level
    EXPECT_EQ(held("$c"), output("c"));
    EXPECT_EQ(held("$a2"), output("d"));
    EXPECT_EQ(*entry_of(*log, "a").output, Json("one")) << "a later write leaves the earlier output alone";
    EXPECT_EQ(write_log_json(*log), write_json(to_json(*log)));
}

TEST(Driver, ConcurrentLevelsMergeOnlyTheWritesThatStand) {
    // Every node of this root is independent, so they all share one concurrent level.
    auto program = program_of({root(
        "r", {context({{"$x", "start"}, {"$kept", "start"}}),
              Block(ActionNode(NodeBuilder("same1", GuestLang::Text, "first").out("$same"))),
              Block(ActionNode(NodeBuilder("changer", GuestLang::Text, "changed").out("$x"))),
              Block(ActionNode(NodeBuilder("idle", GuestLang::Text, "idle").out("$y"))),
              Block(ActionNode(NodeBuilder("same2", GuestLang::Text, "second").out("$same"))),
              Block(ActionNode(NodeBuilder("halted", GuestLang::Text, "bad").out("$kept").check(
                  Expr{Expr::Bool{false}}, HaltAction::Halt))),
              Block(ActionNode(NodeBuilder("partial", GuestLang::Text, "s").out("$p").out("$q", OrinthType::Int))),
              // A condition is no data dependency: this node shares the level with the writer of $x.
              Block(ActionNode(NodeBuilder("reader", GuestLang::Text, "saw start")
                                   .when(binary(address("$x"), BinOperator::Eq, string_lit("start")))
                                   .out("$read")))})});
    auto log = execute(program);
    ASSERT_TRUE(log) << log.error();
    ASSERT_EQ(log->trace.size(), 7u);
    const Json ledger = ledger_json(log->ledger);
    // A later task's untouched view of $x never overwrites the write of another task.
    EXPECT_EQ(ledger["$x"], "changed");
    EXPECT_EQ(ledger["$y"], "idle");
    // Two writers of one address: the later in start (= trace) order wins.
    EXPECT_EQ(ledger["$same"], position_of(*log, "same1") < position_of(*log, "same2") ? "second" : "first");
    // A write withdrawn by failed validation is not carried back; a TYPE_ERROR's earlier write is.
    EXPECT_EQ(ledger["$kept"], "start");
    EXPECT_EQ(ledger["$p"], "s");
    EXPECT_FALSE(ledger.contains("$q"));
    // Nodes of one level see the ledger as the level found it.
    EXPECT_EQ(ledger["$read"], "saw start");
    EXPECT_EQ(entry_of(*log, "halted").status.name(), "VALIDATION_FAILED");
    EXPECT_EQ(entry_of(*log, "partial").status.name(), "TYPE_ERROR");
    EXPECT_EQ(log->telemetry.nodes_failed, 2u);
}

TEST(Driver, WideLevelsOfQuickNodesOnSeveralThreads) {
    // One level of 24 nodes that end as soon as they start: many executions of it at once on four
    // threads, so that tasks end while their level is still being launched. Each keeps its own
    // output, and of the eight writers of $same the last in start order wins.
    std::vector<Block> blocks;
    for (int i = 0; i < 24; ++i) {
        const std::string text = std::to_string(i);
        blocks.emplace_back(ActionNode(NodeBuilder("n" + text, GuestLang::Text, text).out(i % 3 == 0 ? "$same" : "$v" + text)));
    }
    const OrinthProgram program = program_of({root("r", blocks)});
    auto logs = run_on_threads<std::vector<Result<ExecutionLog>>>(
        [&]() -> boost::asio::awaitable<std::vector<Result<ExecutionLog>>> {
            std::vector<Result<ExecutionLog>> all;
            for (int round = 0; round < 25; ++round) {
                std::vector<boost::asio::awaitable<Result<ExecutionLog>>> runs;
                for (int k = 0; k < 8; ++k) {
                    ExecutionConfig config = on_engine();
                    config.progress_stream = nullptr;
                    runs.push_back(execute_with_config(program, std::move(config)));
                }
                auto joined = co_await join_in_start_order(std::move(runs));
                for (auto& log : joined.values) all.push_back(std::move(log));
            }
            co_return all;
        },
        4);
    ASSERT_EQ(logs.size(), 200u);
    for (const auto& log : logs) {
        ASSERT_TRUE(log) << log.error();
        ASSERT_EQ(log->trace.size(), 24u);
        const Json ledger = ledger_json(log->ledger);
        EXPECT_EQ(ledger["$same"], "21");
        for (int i = 0; i < 24; ++i) {
            EXPECT_EQ(log->trace[static_cast<std::size_t>(i)].node, "n" + std::to_string(i));
            if (i % 3 != 0) {
                EXPECT_EQ(ledger["$v" + std::to_string(i)], std::to_string(i));
            }
        }
    }
}

// A journal that keeps what the driver hands it, and can stand for an earlier attempt's journal.
struct RecordingJournal : NodeJournal {
    std::mutex mutex;
    std::map<std::uint64_t, JournaledNode> kept;
    std::map<std::uint64_t, JournaledNode> earlier;  // what a resumed run finds
    std::optional<WallClock::time_point> start;
    std::optional<std::string> stop;
    std::set<std::uint64_t> announced;
    boost::asio::awaitable<void> starting(std::uint64_t ordinal, std::string_view node) override {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(kept.contains(ordinal)) << node << " announced after it was kept";
        announced.insert(ordinal);
        co_return;
    }
    const JournaledNode* finished(std::uint64_t ordinal) const override {
        auto found = earlier.find(ordinal);
        return found == earlier.end() ? nullptr : &found->second;
    }
    boost::asio::awaitable<void> keep(std::uint64_t ordinal, const NodeTrace& entry,
                                      const StateLedger& overlay) override {
        Json writes = Json::object();
        for (const auto& [address, value] : overlay.own_entries()) writes[address] = value;
        std::lock_guard lock(mutex);
        EXPECT_FALSE(kept.contains(ordinal)) << "kept twice: " << ordinal;
        kept[ordinal] = JournaledNode{to_json(entry), std::move(writes), entry.failed};
        co_return;
    }
    std::optional<WallClock::time_point> first_start() const override { return start; }
    std::optional<std::string> stop_reason() const override { return stop; }
};

TEST(Driver, AJournalKeepsEveryNodeAndAResumedRunNeverRunsAFinishedOneAgain) {
    // Two roots, so ordinals run across roots; b and c share a level.
    auto program = program_of(
        {root("r1", {context({{"$seed", 1}}),
                     Block(ActionNode(NodeBuilder("a", GuestLang::Text, "alpha").out("$a"))),
                     Block(ActionNode(NodeBuilder("b", GuestLang::Text, "beta").ref("$in", "$a").out("$b"))),
                     Block(ActionNode(NodeBuilder("c", GuestLang::Text, "gamma").ref("$in", "$a").out("$c"))),
                     Block(ActionNode(NodeBuilder("d", GuestLang::Text, "delta").ref("$x", "$b").ref("$y", "$c")
                                          .out("$d")))}),
         root("r2", {Block(ActionNode(NodeBuilder("e", GuestLang::Text, "epsilon").ref("$z", "$d").out("$e")))})});

    auto first_journal = std::make_shared<RecordingJournal>();
    ExecutionConfig first;
    first.journal = first_journal;
    auto whole = execute(program, first);
    ASSERT_TRUE(whole) << whole.error();
    ASSERT_EQ(first_journal->kept.size(), 5u);
    EXPECT_EQ(first_journal->announced, (std::set<std::uint64_t>{0, 1, 2, 3, 4}));
    // Each kept entry is the node's entry in the log, producers and start offset included.
    for (std::uint64_t ordinal = 0; ordinal < 5; ++ordinal) {
        const Json& kept = first_journal->kept.at(ordinal).trace;
        auto in_log = std::find_if(whole->trace.begin(), whole->trace.end(),
                                   [&](const NodeTrace& entry) { return entry.node == kept["node"]; });
        ASSERT_NE(in_log, whole->trace.end());
        EXPECT_EQ(write_json(kept), write_json(to_json(*in_log)));
    }
    EXPECT_EQ(first_journal->kept.at(0).trace["node"], "a");
    EXPECT_EQ(write_json(first_journal->kept.at(3).writes), R"({"$d":"delta"})");
    EXPECT_EQ(first_journal->kept.at(4).trace["node"], "e");

    // Resumed after a, b and e's producer chain stopped at c: a and b are taken as kept (their
    // entries marked so that a rerun would show), c, d and e run.
    auto resumed_journal = std::make_shared<RecordingJournal>();
    for (std::uint64_t ordinal : {0u, 1u}) {
        JournaledNode node = first_journal->kept.at(ordinal);
        node.trace["duration_ms"] = 4242;
        resumed_journal->earlier[ordinal] = node;
    }
    resumed_journal->start = WallClock::time_point(std::chrono::seconds(1'700'000'000));
    std::vector<std::string> started;
    std::mutex started_mutex;
    auto observer = std::make_shared<Observer>();
    observer->started = [&](std::string_view node, std::size_t) {
        std::lock_guard lock(started_mutex);
        started.emplace_back(node);
    };
    std::vector<std::size_t> counts;
    observer->finished = [&](const NodeTrace&, std::size_t done, std::size_t) { counts.push_back(done); };
    ExecutionConfig again;
    again.journal = resumed_journal;
    again.observer = observer;
    auto resumed = execute(program, again);
    ASSERT_TRUE(resumed) << resumed.error();
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (std::vector<std::string>{"c", "d", "e"}));
    EXPECT_EQ(counts, (std::vector<std::size_t>{3, 4, 5}));
    EXPECT_EQ(resumed_journal->kept.size(), 3u);
    EXPECT_EQ(resumed_journal->announced, (std::set<std::uint64_t>{2, 3, 4}));
    EXPECT_FALSE(resumed_journal->kept.contains(0));
    EXPECT_EQ(to_json(resumed->trace[0])["duration_ms"], 4242);
    EXPECT_EQ(to_json(resumed->trace[1])["duration_ms"], 4242);
    EXPECT_EQ(write_json(resumed->ledger), write_json(whole->ledger));
    EXPECT_EQ(resumed->sys.timestamp_start, "2023-11-14T22:13:20+00:00");
    EXPECT_EQ(resumed->telemetry.nodes_executed, 5u);

    // A stopped run runs nothing more: every node no attempt finished ends with the reason.
    auto stopped_journal = std::make_shared<RecordingJournal>();
    stopped_journal->earlier[0] = first_journal->kept.at(0);
    stopped_journal->stop = "Run stopped";
    ExecutionConfig stop;
    stop.journal = stopped_journal;
    auto stopped = execute(program, stop);
    ASSERT_TRUE(stopped) << stopped.error();
    EXPECT_EQ(stopped_journal->kept.size(), 4u);
    EXPECT_FALSE(stopped_journal->kept.contains(0));
    EXPECT_TRUE(stopped_journal->announced.empty());
    ASSERT_EQ(stopped->trace.size(), 5u);
    EXPECT_EQ(stopped->trace[0].status.name(), "COMPLETED");
    for (std::size_t i = 1; i < 5; ++i) {
        EXPECT_EQ(stopped->trace[i].status.name(), "ERROR");
        EXPECT_EQ(stopped->trace[i].output.get()["reason"], "Run stopped");
    }
    EXPECT_EQ(stopped->telemetry.nodes_failed, 4u);
    EXPECT_EQ(write_json(stopped->ledger), R"({"$a":"alpha","$seed":1})");
}

TEST(Driver, StatusesCountersAndProgressReports) {
    std::mutex mutex;
    std::vector<std::size_t> finished;
    std::set<std::size_t> totals;
    std::map<std::string, std::string> reported;
    // What each node went through, in order: "start" then "finish", each once.
    std::map<std::string, std::vector<std::string>> steps;
    auto observer = std::make_shared<Observer>();
    observer->started = [&](std::string_view node, std::size_t total) {
        std::lock_guard lock(mutex);
        totals.insert(total);
        steps[std::string(node)].push_back("start");
    };
    observer->finished = [&](const NodeTrace& trace, std::size_t done, std::size_t total) {
        std::lock_guard lock(mutex);
        finished.push_back(done);
        totals.insert(total);
        reported[trace.node] = std::string(trace.status.name());
        steps[trace.node].push_back("finish");
    };
    ExecutionConfig config;
    config.observer = observer;
    auto program = program_of(
        {root("r1", {context({{"$zero", 0}}),
                     Block(ActionNode(NodeBuilder("blocked", GuestLang::Text, "x").safety(SafetyLevel::L4SystemRoot))),
                     Block(ActionNode(NodeBuilder("skipped", GuestLang::Text, "x").when(address("$zero")))),
                     Block(ActionNode(NodeBuilder("error", GuestLang::Text, "x").when(address("$missing")))),
                     Block(ActionNode(NodeBuilder("exec_error", GuestLang::Shell, "exit 4"))),
                     Block(ActionNode(NodeBuilder("type_error", GuestLang::Text, "x").out("$t", OrinthType::Int))),
                     Block(ActionNode(NodeBuilder("validation", GuestLang::Text, "x").check(Expr{Expr::Null{}}, HaltAction::Halt))),
                     Block(ActionNode(NodeBuilder("completed", GuestLang::Python, "return 1").out("$one")))}),
         // The ledger carries over to the next root.
         root("r2", {Block(ActionNode(NodeBuilder("later", GuestLang::Python, "return $v + 1").ref("$v", "$one").out("$two")))})});
    auto log = execute(program, config);
    ASSERT_TRUE(log) << log.error();
    const std::map<std::string, std::string> expected = {
        {"blocked", "BLOCKED"},       {"skipped", "SKIPPED"},
        {"error", "ERROR"},           {"exec_error", "EXEC_ERROR"},
        {"type_error", "TYPE_ERROR"}, {"validation", "VALIDATION_FAILED"},
        {"completed", "COMPLETED"},   {"later", "COMPLETED"}};
    std::map<std::string, std::string> statuses;
    for (const auto& entry : log->trace) statuses[entry.node] = std::string(entry.status.name());
    EXPECT_EQ(statuses, expected);
    EXPECT_EQ(reported, expected);
    EXPECT_EQ(log->trace.back().node, "later");
    EXPECT_EQ(ledger_json(log->ledger)["$two"], 2);
    EXPECT_EQ(log->telemetry.nodes_executed, 8u);
    EXPECT_EQ(log->telemetry.nodes_failed, 5u);
    EXPECT_EQ(to_json(log->telemetry)["nodes_skipped"], 0u) << "the SKIPPED node is not counted";
    EXPECT_EQ(log->sys.global_status, "PARTIAL_FAILURE");
    std::sort(finished.begin(), finished.end());
    EXPECT_EQ(finished, (std::vector<std::size_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(totals, std::set<std::size_t>{8});
    ASSERT_EQ(steps.size(), 8u);
    for (const auto& [node, seen] : steps)
        EXPECT_EQ(seen, (std::vector<std::string>{"start", "finish"})) << node;

    // A skipped node alone is no failure.
    auto skipped_only = execute(program_of({root("r", {Block(ActionNode(
                                                          NodeBuilder("s", GuestLang::Text, "x").when(integer(0))))})}));
    ASSERT_TRUE(skipped_only);
    EXPECT_EQ(skipped_only->sys.global_status, "SUCCESS");
    EXPECT_EQ(skipped_only->telemetry.nodes_executed, 1u);
    EXPECT_EQ(skipped_only->telemetry.nodes_failed, 0u);
}

TEST(Driver, ExecutionErrors) {
    // A cycle in the second root ends the execution even though the first root already ran.
    int ran = 0;
    ExecutionConfig config;
    config.observer = on_finished([&](const NodeTrace&, std::size_t, std::size_t) { ++ran; });
    // Node p reads what q writes and q reads what p writes, so neither can be placed before the
    // other.
    auto cyclic = execute(
        program_of({root("ok", {Block(ActionNode(NodeBuilder("first", GuestLang::Text, "x").out("$f")))}),
                    root("loop", {Block(ActionNode(NodeBuilder("p", GuestLang::Text, "x").ref("$i", "$q").out("$p"))),
                                  Block(ActionNode(NodeBuilder("q", GuestLang::Text, "x").ref("$i", "$p").out("$q")))})}),
        config);
    ASSERT_FALSE(cyclic);
    EXPECT_EQ(cyclic.error(), "Scheduling error: Circular dependency detected in action nodes");
    // The count of 1 shows that a root is scheduled when its turn comes and not up front, so side
    // effects of earlier roots have already happened when this error is returned. The caller gets
    // the error alone, without a partial log.
    EXPECT_EQ(ran, 1);

    // A task that throws ends the execution; every task is still waited for.
    ExecutionConfig throwing;
    // The exception comes from the observer and not from a guest, so it escapes the node's own
    // error handling and ends the task itself.
    throwing.observer = on_finished([](const NodeTrace& trace, std::size_t, std::size_t) {
        if (trace.node == "t2") throw std::runtime_error("progress sink broke");
    });
    // The sleep keeps t1 running when t2 fails, so returning at the first error would leave its
    // shell process behind. The check on child processes at the end of this test depends on that.
    auto joined = execute(program_of({root("r", {Block(ActionNode(NodeBuilder("t1", GuestLang::Shell, "sleep 0.3"))),
                                                 Block(ActionNode(NodeBuilder("t2", GuestLang::Text, "x")))})}),
                          throwing);
    ASSERT_FALSE(joined);
    EXPECT_TRUE(joined.error().starts_with("Task join error: ")) << joined.error();
    // The message names both the node and the text of the exception, so a caller can find the
    // cause without a trace.
    EXPECT_NE(joined.error().find("t2"), std::string::npos) << joined.error();
    EXPECT_NE(joined.error().find("progress sink broke"), std::string::npos) << joined.error();
    EXPECT_TRUE(child_pids().empty());
}

TEST(Driver, ExecutionIdsAndTimestamps) {
    auto both = run([]() -> asio::awaitable<std::vector<std::string>> {
        using namespace asio::experimental::awaitable_operators;
        ExecutionConfig config = on_engine();
        config.progress_stream = nullptr;
        OrinthProgram empty1, empty2;
        auto [a, b] = co_await (execute_with_config(empty1, config) && execute_with_config(empty2, config));
        std::vector<std::string> seen = {a->sys.execution_id, b->sys.execution_id, a->sys.timestamp_start,
                                         a->sys.timestamp_end};
        co_return seen;
    });
    // A caller may name the execution beforehand; the log carries that id.
    ExecutionConfig named;
    named.progress_stream = nullptr;
    named.execution_id = "exe_chosen-by-the-caller";
    auto chosen = execute(program_of({}), named);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->sys.execution_id, "exe_chosen-by-the-caller");

    const std::regex id("exe_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(both[0], id)) << both[0];
    EXPECT_TRUE(std::regex_match(both[1], id)) << both[1];
    EXPECT_EQ(both[0].size(), 40u);
    EXPECT_NE(both[0], both[1]);
    const std::regex stamp(R"j(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)j");
    EXPECT_TRUE(std::regex_match(both[2], stamp)) << both[2];
    EXPECT_TRUE(std::regex_match(both[3], stamp)) << both[3];

    using namespace std::chrono;
    const WallClock::time_point epoch{};
    struct Case {
        nanoseconds offset;
        std::string text;
    };
    const std::vector<Case> cases = {
        {0ns, "1970-01-01T00:00:00+00:00"},
        {250ms, "1970-01-01T00:00:00.250+00:00"},
        {120ms, "1970-01-01T00:00:00.120+00:00"},
        {1us, "1970-01-01T00:00:00.000001+00:00"},
        {1ns, "1970-01-01T00:00:00.000000001+00:00"},
        {123456789ns, "1970-01-01T00:00:00.123456789+00:00"},
        {hours(24 * 19875) + 13h + 4min + 5s + 6ms, "2024-06-01T13:04:05.006+00:00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_timestamp(epoch + duration_cast<WallClock::duration>(c.offset)), c.text);

    const auto now = WallClock::now();
    EXPECT_EQ(whole_ms_between(now, now + 1999us), 1u);
    EXPECT_EQ(whole_ms_between(now, now), 0u);
    EXPECT_EQ(whole_ms_between(now + 5s, now), 0u) << "a clock that steps back gives 0, never a wrap-around";
}

// Two engines in one process, each made from its own configuration, run the same programs side by
// side: each execution keeps to its engine's guest time limit, evaluation budget and guest slots.
TEST(Engines, SideBySideEachKeepsToItsOwnConfiguration) {
    EngineConfig strict_config = engine()->config();
    strict_config.guest_timeout_seconds = 1;
    strict_config.eval_max_value_bytes = 1024;
    strict_config.max_guests = 1;
    auto strict = make_engine(strict_config);
    auto roomy = make_engine(engine()->config());  // no time limit, the default budget
    ASSERT_FALSE(roomy->config().guest_timeout_seconds);

    // A guest that outlives one second, and a condition that builds a value of 1,400 bytes.
    const auto program = program_of({root(
        "main", {context({{"$s", std::string(700, 'x')}}),
                 Block(ActionNode(NodeBuilder("slow", GuestLang::Shell, "sleep 2; echo done"))),
                 Block(ActionNode(NodeBuilder("wide", GuestLang::Shell, "echo wide")
                                      .when(binary(binary(address("$s"), BinOperator::Add, address("$s")),
                                                   BinOperator::Ne, string_lit(""))))),
                 Block(ActionNode(NodeBuilder("quick", GuestLang::Python, "return 1")))})});
    auto both = run([&]() -> asio::awaitable<std::pair<Result<ExecutionLog>, Result<ExecutionLog>>> {
        using namespace asio::experimental::awaitable_operators;
        ExecutionConfig on_strict, on_roomy;
        on_strict.engine = strict;
        on_roomy.engine = roomy;
        on_strict.progress_stream = on_roomy.progress_stream = nullptr;
        OrinthProgram first = program, second = program;
        auto [a, b] = co_await (execute_with_config(std::move(first), on_strict) &&
                                execute_with_config(std::move(second), on_roomy));
        co_return std::pair{std::move(a), std::move(b)};
    });
    ASSERT_TRUE(both.first) << both.first.error();
    ASSERT_TRUE(both.second) << both.second.error();
    auto entry = [](const ExecutionLog& log, std::string_view id) -> const NodeTrace& {
        return *std::find_if(log.trace.begin(), log.trace.end(), [&](const NodeTrace& t) { return t.node == id; });
    };
    const ExecutionLog& a = *both.first;
    const ExecutionLog& b = *both.second;
    EXPECT_EQ(entry(a, "slow").status.name(), "EXEC_ERROR");
    EXPECT_EQ(write_json(entry(a, "slow").output), R"({"error":"Shell execution failed:\ntimed out after 1 s"})");
    EXPECT_EQ(entry(a, "wide").status.name(), "ERROR");
    EXPECT_EQ(write_json(entry(a, "wide").output),
              R"({"error":"Condition eval error: Evaluation limit exceeded: a value would be larger than 1024 bytes"})");
    EXPECT_EQ(entry(a, "quick").status.name(), "COMPLETED");
    for (std::string_view id : {"slow", "wide", "quick"}) EXPECT_EQ(entry(b, id).status.name(), "COMPLETED") << id;
    EXPECT_EQ(write_json(entry(b, "slow").output), R"({"exit_code":0,"stderr":"","stdout":"done"})");
    // Each engine's slots are its own, and every one was given back.
    EXPECT_EQ(strict->guest_slots().running() + roomy->guest_slots().running() + engine()->guest_slots().running(), 0u);
    EXPECT_TRUE(child_pids().empty());
}

}  // namespace
