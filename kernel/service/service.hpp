// Service: the one entry the three programs call — validate a program, execute one and keep its
// log, read kept logs back. The programs keep only their protocol around it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <unordered_map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/ast/enums.hpp"
#include "kernel/ast/program.hpp"
#include "kernel/executor/driver.hpp"
#include "kernel/executor/log.hpp"
#include "kernel/json/json.hpp"
#include "kernel/lint/lint.hpp"
#include "kernel/service/durable_run.hpp"
#include "kernel/service/live_run.hpp"
#include "kernel/service/log_store.hpp"
#include "kernel/service/run_signals.hpp"
#include "kernel/service/run_store.hpp"
#include "kernel/service/recent_logs.hpp"
#include "kernel/service/run_options.hpp"
#include "kernel/service/run_queue.hpp"
#include "kernel/settings/config_in_force.hpp"
#include "kernel/telemetry/metrics.hpp"
#include "kernel/telemetry/tracer.hpp"
#include "kernel/util/result.hpp"

namespace orinth {

// A program that parsed, with what the validate answers count.
struct Validation {
    OrinthProgram program;
    // Action nodes that stand directly in a root's block list; those inside a parallel block do
    // not count.
    std::uint64_t action_nodes = 0;
    std::uint64_t roots = 0;
    std::vector<LintWarning> warnings;
};

// The parser's message when the source does not parse.
Result<Validation> validate_source(std::string_view code, const LintOptions& lint_options = {});

// Source that does not parse, as the validate answers give it: the parser's message and, when
// there is one, a line that says what to write instead.
struct ParseRejection {
    std::string error;
    std::optional<std::string> hint;
};
ParseRejection reject_source(std::string_view code, std::string error);

// {"error", "hint" when there is one, "valid": false}.
void write_rejection_answer(JsonWriter& out, const ParseRejection& rejection);
std::string rejection_answer_text(const ParseRejection& rejection);

// Adds the warnings about what `request` (a validate body or tool arguments) would ask of the
// program: its "inputs" that no node reads, a re-run "from" that names no node.
void add_request_warnings(Validation& validation, const Json& request);

// {"action_nodes", "roots", "valid": true} with "program" when asked for, and "warnings" only
// when there is one (a clean program's answer stays as it always was).
// Written straight as text (`indent` as JsonWriter takes it), the tree never built as a Json.
void write_validation_answer(JsonWriter& out, const Validation& validation, bool with_program);
std::string validation_answer_text(const Validation& validation, bool with_program, int indent);

// The level a request names, "l2" when it names none; "Unknown safety level: X" otherwise.
Result<SafetyLevel> requested_level(const std::optional<std::string>& name);

// A finished execution: its log, and the log's compact JSON text as it was kept.
struct FinishedRun {
    ExecutionLog log;
    std::shared_ptr<const std::string> text;
    // Set when the store could not keep the log; the run itself is complete.
    std::optional<std::string> store_error;
};

// Why an execution of source text gave no log: a request the engine refused (the level or the
// source; a client's fault) or an engine failure.
struct RunRefusal {
    bool client_fault = true;
    std::string message;  // "Unknown safety level: …", "Parse error: …" or "Execution error: …"
    // The shared store could not take the run: "Log store unavailable: …".
    bool store_fault = false;
    // Too many runs are queued or running (all together, or for this client): "Too many runs: …".
    bool busy = false;
};

// A re-run of a kept (or given) run: from a node id or "failed", with the program as it is now
// (none: the source the store kept for that run) and options as any run takes them.
struct RerunRequest {
    std::string execution_id;
    std::optional<std::string> log_text;  // the earlier run's log itself; none: found by id in the store
    std::string from;
    std::optional<std::string> code;
    std::optional<std::string> safety_level;
    RunOptions options;
};

// Why a re-run gave no log.
struct RerunRefusal {
    enum class Kind { NotFound, Evicted, BadRequest, StoreDown, Engine };
    Kind kind = Kind::BadRequest;
    std::string message;
};

// The largest node result the node cache keeps (its compact JSON with the execution id).
inline constexpr std::size_t max_cached_result_bytes = 4 * 1024 * 1024;

// How long the store keeps the source of a program it ran, for re-runs by id alone.
inline constexpr std::int64_t kept_program_ms = 30ll * 24 * 3600 * 1000;

// An execution started in the background: its id (the one its log will carry) and its node count.
struct StartedRun {
    std::string execution_id;
    std::size_t nodes_total = 0;
};

// What a server watches its executions with; either may be null.
struct ServiceTelemetry {
    std::shared_ptr<Metrics> metrics;
    std::shared_ptr<Tracer> tracer;
};

class Service final : public RunSignals {
public:
    // Every execution runs on `engine` (an execution's own ExecutionConfig::engine is set to it).
    // `store` may be null: logs are then given back but not kept. With metrics, runs, nodes and
    // store calls are counted there; with a tracer, each execution and node becomes a span. A store
    // with a run table (one that several processes share) makes every run a row of it, carried out
    // under `durable`.
    Service(std::shared_ptr<Engine> engine, std::unique_ptr<LogStore> store, ServiceTelemetry telemetry = {},
            DurableOptions durable = {});
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // Executes the program and keeps its log. Must be awaited on the runtime's executor (the
    // execution starts its concurrent tasks there); store calls that may block run elsewhere.
    // The program is handed over as a named value (std::move), never as a braced temporary.
    // With `source` (the program's text), the store also keeps it under the run's id, so that the
    // run can be re-run by its id alone.
    boost::asio::awaitable<Result<FinishedRun>> execute(OrinthProgram program, ExecutionConfig config,
                                                        std::optional<std::string> source = std::nullopt);

    // The level, then the source, then the execution, in that order.
    boost::asio::awaitable<std::expected<FinishedRun, RunRefusal>> execute_source(
        std::string code, std::optional<std::string> level, ExecutionConfig config);

    // Checks the level and the source as execute_source does, then starts the execution in the
    // background on the awaiting coroutine's executor and answers at once. The execution is in
    // `live` until its log is kept (then the store answers for it); it reports its events there
    // (besides the observer `config` may name) and can be cancelled through it. Must be awaited on
    // the runtime's executor.
    // With `ask_approvals`, a node above the level waits for a decision given through the live
    // run's approvals (ORINTH_APPROVAL_TIMEOUT at most) instead of ending BLOCKED at once.
    // Within the bounds (`durable().bounds`, `client` naming who asks): with a run table the run is
    // written to it as queued and a worker carries it out (the live registry is not used); without
    // one it begins here at once, or waits its turn when `durable().background_runs` are under way
    // (clients with waiting runs take turns).
    boost::asio::awaitable<std::expected<StartedRun, RunRefusal>> start_source(
        std::string code, std::optional<std::string> level, ExecutionConfig config, bool ask_approvals = false,
        std::string client = {});

    // A background execution that runs now or ended without a kept log; null otherwise.
    std::shared_ptr<LiveRun> live(std::string_view execution_id) const { return live_->find(execution_id); }

    // Runs the program again after the earlier run, reusing what did not have to run again (see
    // RerunPlan); the new log names its origin in sys.rerun_of. Refusals: the earlier run unknown
    // or evicted, a `from` that names no node, no program kept or given, a level or source refused.
    boost::asio::awaitable<std::expected<FinishedRun, RerunRefusal>> rerun(RerunRequest request,
                                                                          ExecutionConfig config);

    // A kept log by its exact id; a store without the log says whether it was evicted.
    boost::asio::awaitable<Result<LogLookup>> find(std::string execution_id);

    // Kept runs, newest first.
    boost::asio::awaitable<Result<LogPage>> list(LogQuery query);

    bool keeps_logs() const { return store_ != nullptr; }

    // Where this service counts; null when nothing is counted.
    const std::shared_ptr<Metrics>& metrics() const { return telemetry_.metrics; }
    // The gauges of the engine in this process, as the metrics show them.
    GaugeReadings gauges() const;

    // ---- the run table of a shared store (all of it answers nothing without one) ----

    // Null without a run table.
    RunStore* run_table() const { return store_ ? store_->runs() : nullptr; }
    const std::shared_ptr<LogStore>& store() const { return store_; }
    const DurableOptions& durable() const { return durable_; }
    // The engine the service's executions run on.
    Engine& engine() const { return *engine_; }
    // The linter's options for this service's programs: its engine's catalogue, healing cap,
    // secrets' level and names (a name the server lacks is then worth a warning).
    LintOptions lint_options() const;
    const std::shared_ptr<Engine>& shared_engine() const { return engine_; }
    // The name this process's claims carry: host, process id and a random part.
    const std::string& owner() const { return owner_; }
    // What repairs failing nodes' code in this service's executions: the hosted model.
    const std::shared_ptr<const Healer>& healer() const { return healer_; }

    boost::asio::awaitable<Result<std::optional<RunRecord>>> run_record(std::string execution_id);
    boost::asio::awaitable<Result<std::vector<KeptEvent>>> run_events(std::string execution_id, std::uint64_t after,
                                                                      std::size_t limit);
    boost::asio::awaitable<Result<CancelAnswer>> cancel_run(std::string execution_id);
    boost::asio::awaitable<Result<std::vector<RunRecord>>> open_runs(std::size_t limit);

    // Called (from any thread) after a run was queued, here or (on a store that notifies) by any
    // process, so a worker of this process can claim it at once instead of at its next look. Set
    // before the service is used.
    void on_queued(std::function<void()> wake) { on_queued_ = std::move(wake); }

    // Starts listening to the store's notifications, once; whether it notifies (PostgreSQL does;
    // on SQLite, waiters look again after a short while).
    bool listen() override;
    // Calls `wake` once, from any thread, when the store says the run has a new event or a decision
    // (only on a store that notifies). The number forgets the call again.
    std::uint64_t on_run_event(const std::string& execution_id, std::function<void()> wake) override;
    void forget_run_event(const std::string& execution_id, std::uint64_t waiter) override;

    // A queued or running run of the table as its answer shows it: {"execution_id",
    // "nodes_finished", "nodes_total", "status": "RUNNING"}, with "queued": true while it waits for
    // a worker, else "waiting_for_approval" (its nodes' rows, whichever instance runs them).
    boost::asio::awaitable<Result<Json>> open_run_state(RunRecord record);
    // The nodes of a run of the table that wait for a decision now.
    boost::asio::awaitable<Result<std::vector<StoredApproval>>> waiting_approvals(std::string execution_id);
    // Takes a person's decision for a node of a run of the table, once.
    boost::asio::awaitable<Result<DecisionAnswer>> decide(std::string execution_id, std::string node, bool allow,
                                                          std::string note, std::string when);

private:
    // Keeps the source of a program about to run under its execution id, for re-runs by id.
    boost::asio::awaitable<void> keep_program(const std::string& execution_id, const std::string& code);

    std::vector<std::string> secret_names_;
    // Shared with the executions running in the background, which may outlive a call.
    std::shared_ptr<Engine> engine_;
    std::shared_ptr<LogStore> store_;
    // In front of a store that waits on disk or network; null for the memory store.
    std::shared_ptr<RecentLogs> recent_;
    std::shared_ptr<LiveRuns> live_ = std::make_shared<LiveRuns>();
    // The background runs without a run table: those under way and those waiting their turn.
    std::shared_ptr<RunQueue> queue_;
    ServiceTelemetry telemetry_;
    DurableOptions durable_;
    std::string owner_;
    std::shared_ptr<const Healer> healer_;
    std::function<void()> on_queued_;
    void signal(const RunSignal& signal);
    std::mutex listening_;
    bool listen_tried_ = false;
    std::mutex waiters_mutex_;
    std::uint64_t next_waiter_ = 1;
    std::unordered_map<std::string, std::map<std::uint64_t, std::function<void()>>> event_waiters_;
    // Last: its thread, which calls into the members above, ends first.
    std::unique_ptr<RunListener> listener_;
};

// How many bytes of log text a service keeps at hand in front of a database.
inline constexpr std::uint64_t recent_log_bytes = 64ull * 1024 * 1024;

// A server's service over the store its settings name. Says which store when one is chosen (the
// default start-up text stays as it is); a store that cannot be opened ends the program with
// "<program>: cannot open the log store (ORINTH_STORE): …" and exit status 1.
std::shared_ptr<Service> start_service_or_exit(const char* program, std::shared_ptr<Engine> engine,
                                               ServiceTelemetry telemetry = {});

// The run settings of a shared store.
DurableOptions durable_options(const EngineConfig& settings);

// The summary columns kept beside a log.
LogSummary summary_of(const ExecutionLog& log);

}  // namespace orinth
