// The service: validation with its counts, execution with the log kept, kept logs read back.
#include "kernel/secrets/secret_store.hpp"
#include "kernel/settings/config_in_force.hpp"
#include "kernel/service/store_placement.hpp"
#include "kernel/service/service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <variant>

#include "kernel/guest/fork_server.hpp"
#include "kernel/guest/guest_slots.hpp"
#include "kernel/analysis/ordering.hpp"
#include "kernel/executor/rerun.hpp"
#include "kernel/llm/messages_healer.hpp"
#include "kernel/lint/failure_settings.hpp"
#include "kernel/guest/prestarted.hpp"
#include "kernel/util/runtime.hpp"
#include "kernel/lint/parse_hint.hpp"
#include "kernel/parser/parse.hpp"
#include "kernel/service/run_page.hpp"
#include "kernel/service/run_plan.hpp"
#include "kernel/service/store_approvals.hpp"

namespace orinth {

// Validates program sources, runs them, and reads back their logs and states. A source passes
// admit and then takes one of two ways: with a run table it becomes a row carried out under a
// lease, without one run_and_keep executes it in this process, at once or when the run queue gives
// it a turn. Store calls go through call_store or run_blocking, so that waiting on disk or network
// does not hold up the calling coroutine's thread. Followers of a run share event_waiters_, which
// signal empties as it wakes them.
Result<Validation> validate_source(std::string_view code, const LintOptions& lint_options) {
    auto program = parse_orinth(code);
    if (!program) return fail(program.error());
    Validation validation;
    for (const RootBlock& root : program->roots) {
        for (const Block& block : root.blocks) {
            if (std::holds_alternative<ActionNode>(block)) ++validation.action_nodes;
        }
    }
    validation.roots = program->roots.size();
    validation.warnings = lint(*program, lint_options);
    validation.program = *std::move(program);
    return validation;
}

ParseRejection reject_source(std::string_view code, std::string error) {
    return ParseRejection{std::move(error), parse_hint(code)};
}

// The hint is left out when there is none, so a reader must not expect the key.
void write_rejection_answer(JsonWriter& out, const ParseRejection& rejection) {
    out.begin_object();
    out.key("error").string(rejection.error);
    if (rejection.hint) out.key("hint").string(*rejection.hint);
    out.key("valid").boolean(false);
    out.end_object();
}

std::string rejection_answer_text(const ParseRejection& rejection) {
    std::string text;
    JsonWriter out(text, 0);
    write_rejection_answer(out, rejection);
    return text;
}

// Needs a validation whose program is already parsed, and adds to its warnings without replacing
// them. A request that is not an object changes nothing; "inputs" of another type counts as an
// empty object, and a "from" that is not a string as absent.
void add_request_warnings(Validation& validation, const Json& request) {
    if (!request.is_object()) return;
    Json inputs = request.contains("inputs") && request["inputs"].is_object() ? request["inputs"] : Json::object();
    std::optional<std::string_view> from;
    // `from` is a view of the string inside `request`, not a copy, so it may be used only while
    // the request lives, as it does through this call.
    if (auto found = request.find("from"); found != request.end() && found->is_string())
        from = found->get_ref<const std::string&>();
    for (LintWarning& warning : request_warnings(validation.program, inputs, from))
        validation.warnings.push_back(std::move(warning));
}

void write_validation_answer(JsonWriter& out, const Validation& validation, bool with_program) {
    // Members in ascending name order, as every object the system writes.
    out.begin_object();
    out.key("action_nodes").integer(static_cast<std::int64_t>(validation.action_nodes));
    if (with_program) {
        out.key("program");
        write_json(out, validation.program);
    }
    out.key("roots").integer(static_cast<std::int64_t>(validation.roots));
    // Constant, because a Validation comes only from a source that parsed; warnings do not make a
    // program invalid.
    out.key("valid").boolean(true);
    if (!validation.warnings.empty()) out.key("warnings").json(to_json(validation.warnings));
    out.end_object();
}

std::string validation_answer_text(const Validation& validation, bool with_program, int indent) {
    std::string text;
    text.reserve(with_program ? 4096 : 64);
    JsonWriter out(text, indent);
    write_validation_answer(out, validation, with_program);
    return text;
}

// No name means l2. The submissions below write the same default into the run's row, so a change
// here has to be made there too, or the row would name another level than the one admitted.
Result<SafetyLevel> requested_level(const std::optional<std::string>& name) {
    std::string_view text = name ? std::string_view(*name) : std::string_view("l2");
    auto level = SafetyLevel::from_str(text);
    if (!level) return fail("Unknown safety level: " + std::string(text));
    return *level;
}

// The values are matched to the members of LogSummary by position, so reordering those members
// would mix them up here. The title is set even when run_title returns an empty string.
LogSummary summary_of(const ExecutionLog& log) {
    return LogSummary{log.sys.execution_id,        log.sys.timestamp_start,       log.sys.timestamp_end,
                      log.sys.global_status,       log.telemetry.nodes_executed, log.telemetry.nodes_failed,
                      run_title(log)};
}

// For use at program start only, since it ends the process on failure: exit status 2 for a store
// setting that is refused, 1 for a store that cannot be opened. The setting is checked first, so a
// refused one opens nothing.
std::shared_ptr<Service> start_service_or_exit(const char* program, std::shared_ptr<Engine> engine,
                                               ServiceTelemetry telemetry) {
    const EngineConfig& settings = engine->config();
    if (auto placed = check_store_placement(settings.store); !placed) {
        std::fprintf(stderr, "%s: invalid setting ORINTH_STORE: %s\n", program, placed.error().c_str());
        std::exit(2);
    }
    auto store = open_log_store(settings.store, settings.store_memory_bytes);
    if (!store) {
        std::fprintf(stderr, "%s: cannot open the log store (ORINTH_STORE): %s\n", program, store.error().c_str());
        std::exit(1);
    }
    if (settings.store != "memory") {
        std::fprintf(stderr, "Log store: %s\n", describe_log_store(settings.store, settings.store_memory_bytes).c_str());
    }
    // `settings` refers into the engine's configuration. It stays valid beside std::move(engine),
    // because the engine object itself does not move: only the pointer to it is handed over.
    return std::make_shared<Service>(std::move(engine), *std::move(store), std::move(telemetry), durable_options(settings));
}

DurableOptions durable_options(const EngineConfig& settings) {
    DurableOptions options;
    // Widened before the multiplication, so the product is computed in 64 bits: a lease of 30
    // seconds becomes 30000 ms.
    options.lease_ms = static_cast<std::int64_t>(settings.run_lease_seconds) * 1000;
    options.max_attempts = settings.run_attempts;
    options.bounds = RunBounds{settings.max_queued_runs, settings.max_queued_runs_per_client};
    options.approval_timeout = std::chrono::seconds(settings.approval_timeout_seconds);
    // Beyond the guest slots, more runs at once would only wait for slots, in a queue that an
    // /execute then waits at the end of.
    options.background_runs = settings.worker_runs.value_or(settings.max_guests);
    return options;
}

namespace {

// Runs a store call on the blocking pool when the store may wait on disk or network; timed into
// `metrics` when there are any.
template <class Call>
boost::asio::awaitable<std::invoke_result_t<Call&>> call_store(LogStore& store, Call call, Metrics* metrics,
                                                               StoreCall kind) {
    // Taken before the call is handed to the pool, so the measured time includes waiting for a
    // free thread there, not just the store's own work.
    const auto start = std::chrono::steady_clock::now();
    // Two statements, not one conditional: g++ 12 miscompiles a co_await inside `?:`.
    std::optional<std::invoke_result_t<Call&>> result;
    // A store that does not block is called directly on the current thread, without a trip through
    // the pool.
    if (store.blocking()) result.emplace(co_await run_blocking(std::move(call)));
    else result.emplace(call());
    // Only a call that returned an error counts as failed. A lookup that worked but found nothing
    // still has a value, so it counts as a success.
    if (metrics) metrics->store_call(kind, std::chrono::steady_clock::now() - start, !result->has_value());
    co_return *std::move(result);
}

// Executes the program and keeps its log in `store` (which may be null), and its text in `recent`
// (which may be null too).
boost::asio::awaitable<Result<FinishedRun>> run_and_keep(std::shared_ptr<LogStore> store,
                                                         std::shared_ptr<RecentLogs> recent, OrinthProgram program,
                                                         ExecutionConfig config, ServiceTelemetry telemetry) {
    // A placeholder that is overwritten below: either the execution assigns its result or the
    // catch block assigns the error.
    Result<ExecutionLog> log = fail("");
    const auto start = std::chrono::steady_clock::now();
    const auto started_at = std::chrono::system_clock::now();
    // The trace and the id are copied now because `config` is moved into the execution below and
    // must not be read afterwards.
    std::shared_ptr<const ExecutionTrace> trace = config.trace;
    std::string execution_id = config.execution_id;
    try {
        log = co_await execute_with_config(std::move(program), std::move(config));
    } catch (const std::exception& error) {
        // An exception becomes an ordinary failed result, so the metrics and the tracer hear of
        // this run like of any other.
        log = fail(error.what());
    }
    const std::string_view status = log ? std::string_view(log->sys.global_status) : "ERROR";
    if (telemetry.metrics) {
        // Measured before the log is written to the store, so a slow store does not lengthen the
        // run's reported time.
        auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        telemetry.metrics->run_finished(status, took);
    }
    if (telemetry.tracer && trace) {
        // The log's own id is preferred. The one from the configuration serves only when the run
        // failed without a log, and may be empty.
        if (log) execution_id = log->sys.execution_id;
        telemetry.tracer->execution_ended(*trace, execution_id, started_at, std::chrono::system_clock::now(), status,
                                          log ? "" : log.error());
    }
    // Failure is returned only here, after the metrics and the tracer have been told. Nothing is
    // stored for such a run.
    if (!log) co_return fail(log.error());

    FinishedRun run{*std::move(log), nullptr, std::nullopt};
    // One shared text serves the store, the recent logs and the caller, so the log is written out
    // as JSON once.
    run.text = std::make_shared<const std::string>(write_log_json(run.log));
    if (store) {
        // Calls are named before they go to a coroutine: g++ 12 destroys a temporary closure passed
        // to a coroutine twice.
        auto put = [&store, stored = StoredLog{summary_of(run.log), run.text}] { return store->put(stored); };
        auto kept = co_await call_store(*store, std::move(put), telemetry.metrics.get(), StoreCall::Put);
        // A store failure does not turn a finished run into a failed one: the caller still gets
        // the log, with the reason it was not kept beside it.
        if (!kept) run.store_error = kept.error();
        // Only a log the store has accepted goes among the recent ones. Otherwise find would
        // answer from memory with a log that the store does not hold.
        if (kept && recent) recent->keep(run.log.sys.execution_id, run.text);
    }
    co_return run;
}

// Tells both the caller's observer and the live run.
class BothObservers : public ExecutionObserver {
public:
    // Neither pointer is tested when an event is passed on, so both must be set. Pairs may be
    // nested: adding a third observer wraps the existing pair as `first`.
    BothObservers(std::shared_ptr<ExecutionObserver> first, std::shared_ptr<ExecutionObserver> second)
        : first_(std::move(first)), second_(std::move(second)) {}
    void node_started(std::string_view node, std::size_t total) override {
        first_->node_started(node, total);
        second_->node_started(node, total);
    }
    void node_finished(const NodeTrace& trace, std::size_t finished, std::size_t total) override {
        first_->node_finished(trace, finished, total);
        second_->node_finished(trace, finished, total);
    }

private:
    std::shared_ptr<ExecutionObserver> first_;
    std::shared_ptr<ExecutionObserver> second_;
};

// Call it only for a submission that was not accepted: whatever is not Full gets the message about
// the client's own bound.
RunRefusal busy_refusal(Admission admitted, const RunBounds& bounds) {
    if (admitted == Admission::Full)
        return RunRefusal{.message = "Too many runs: " + std::to_string(bounds.max_open_runs) +
                                     " are queued or running (ORINTH_MAX_QUEUED_RUNS)",
                          .busy = true};
    return RunRefusal{.message = "Too many runs: this client has " + std::to_string(bounds.max_open_runs_per_client) +
                                 " queued or running (ORINTH_MAX_QUEUED_RUNS_PER_CLIENT)",
                      .busy = true};
}

// Owns everything it uses: the server may stop (and destroy this frame) while it runs. Its place
// in `queue` is given back once its log is kept.
boost::asio::awaitable<void> run_in_background(std::shared_ptr<LogStore> store, std::shared_ptr<RecentLogs> recent,
                                               std::shared_ptr<LiveRuns> registry,
                                               std::shared_ptr<LiveRun> run, OrinthProgram program,
                                               ExecutionConfig config, ServiceTelemetry telemetry,
                                               std::shared_ptr<RunQueue> queue, std::string client) {
    Result<FinishedRun> finished = fail("");
    try {
        finished = co_await run_and_keep(std::move(store), std::move(recent), std::move(program), std::move(config),
                                         std::move(telemetry));
    } catch (const std::exception& error) {
        finished = fail(error.what());
    }
    if (!finished) {
        std::string message = "Execution error: " + finished.error();
        // The failure is set before the run is ended, so that whoever is told of the end can
        // already read the reason.
        run->set_failure(message, false);
        run->end(execution_failed_event(run->execution_id(), message));
    } else {
        if (finished->store_error) {
            std::fprintf(stderr, "The log of %s was not kept: %s\n", run->execution_id().c_str(),
                         finished->store_error->c_str());
            // The run itself succeeded, so its finished event is still sent below; the failure
            // noted here concerns only the missing log.
            run->set_failure("Log store unavailable: " + *finished->store_error, true);
        }
        run->end(execution_finished_event(finished->log));
        // The finished event has been built from the log by now, so its memory can be released.
        // Clearing it any earlier would empty the event.
        finished->log = ExecutionLog();  // the kept text is all that is read from here on
    }
    registry->settle(run);
    // Success and failure both come through here; without this call the place would stay taken and
    // waiting runs would not get it. It comes last because ended may start the next run from
    // within the call.
    queue->ended(client);
}

}  // namespace

// The level, then the source: the program to run with `config` set to the level, or the refusal.
std::expected<OrinthProgram, RunRefusal> admit(const std::string& code, const std::optional<std::string>& level_name,
                                               ExecutionConfig& config) {
    // Both refusals are marked as the client's fault. The ceiling is written only after level and
    // source have passed, so a refused request leaves `config` as it was.
    auto level = requested_level(level_name);
    if (!level) return std::unexpected(RunRefusal{true, level.error()});
    auto program = parse_orinth(code);
    if (!program) return std::unexpected(RunRefusal{true, "Parse error: " + program.error()});
    config.safety_ceiling = *level;
    return *std::move(program);
}

namespace {

// Node results kept in the log store beside the logs ("node:" + key). A store that fails is a
// miss: the node runs as if nothing had been kept.
class StoreNodeCache final : public NodeCache {
public:
    explicit StoreNodeCache(std::shared_ptr<LogStore> store) : store_(std::move(store)) {}

    boost::asio::awaitable<std::optional<CachedResult>> find(std::string key) override {
        // The call owns its key and a share of the store, since it may run on a thread of the
        // pool.
        auto call = [store = store_, kept_key = "node:" + key] { return store->kept(kept_key, unix_ms_now()); };
        auto found = co_await call_store(*store_, std::move(call), nullptr, StoreCall::Get);
        // Two different misses: the store call failed, or it worked and had no entry under the
        // key.
        if (!found || !*found) co_return std::nullopt;
        auto value = read_json(**found);
        // An entry that cannot be read, or lacks a member that keep writes, is a miss as well. The
        // output may be of any JSON type, but the execution id has to be a string.
        if (!value || !value->is_object() || !value->contains("output") || !(*value)["execution_id"].is_string())
            co_return std::nullopt;
        co_return CachedResult{std::move((*value)["output"]), (*value)["execution_id"].get<std::string>()};
    }

    boost::asio::awaitable<void> keep(std::string key, CachedResult result, Milliseconds ttl) override {
        // The member names must match those that find looks for; renaming one here alone would
        // turn each newly kept result into a miss.
        std::string text = write_json(Json::object({{"execution_id", std::move(result.execution_id)},
                                                    {"output", std::move(result.output)}}));
        // A result this large would push the rest out of a bounded store: it is simply not kept.
        if (text.size() > max_cached_result_bytes) co_return;
        // The entry carries the moment it expires, not its lifetime: kept at 1000000 ms with a
        // lifetime of 60000 ms, it holds 1060000. The store's answer is ignored, so a failed write
        // costs only the reuse.
        auto call = [store = store_, entry = KeptEntry{"node:" + key, std::move(text), unix_ms_now() + ttl.count()}] {
            return store->keep(entry);
        };
        (void)co_await call_store(*store_, std::move(call), nullptr, StoreCall::Put);
    }

private:
    std::shared_ptr<LogStore> store_;
};

// An observer already present hears each event first and the new one after it. Without one, the
// new observer is used directly and no pair is made.
void add_observer(ExecutionConfig& config, std::shared_ptr<ExecutionObserver> observer) {
    config.observer = config.observer ? std::make_shared<BothObservers>(std::move(config.observer), std::move(observer))
                                      : std::move(observer);
}

// Gives the run what every execution of a service has: its healer (unless the caller chose one),
// the metrics' counter and the tracer's node spans among the observers `config` names, and the
// run's place in a trace (continuing the caller's when it named one).
void equip_run(const ServiceTelemetry& telemetry, const std::shared_ptr<const Healer>& healer,
               const OrinthProgram& program, ExecutionConfig& config) {
    if (!config.healer) config.healer = healer;
    if (telemetry.metrics) add_observer(config, telemetry.metrics->observe_run(program));
    if (telemetry.tracer) {
        // The configuration and the node observer share one trace. run_and_keep takes it from the
        // configuration again to report the end of the run.
        auto trace = std::make_shared<const ExecutionTrace>(ExecutionTrace::begin(config.trace_parent));
        config.trace = trace;
        add_observer(config, telemetry.tracer->observe(std::move(trace), program));
    }
}

std::string process_owner_name() {
    // Zeroed, and filled up to one byte short of its size, so the name is terminated even if
    // gethostname cuts it off.
    char host[256] = {};
    // Without a host name the owner starts with the colon, and the process id and random part
    // still tell it apart.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    // The random part tells apart two processes that got the same id (a restarted container).
    std::string random = new_execution_id().substr(4, 8);
    return std::string(host) + ":" + std::to_string(::getpid()) + ":" + random;
}

// What a run's row keeps of its request beside the program: the run options it was configured
// with, for the worker that carries it out (perhaps another process), and whether it asks for
// approvals.
std::string stored_run_options(const ExecutionConfig& config, bool ask_approvals) {
    Json members = run_option_members(RunOptions::of(config));
    // The member is present only when approvals are asked for; its absence means that the run does
    // not ask.
    if (ask_approvals) members["approval"] = "ask";
    return write_json(members);
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order written here.
// secret_names_ has to be declared before engine_, which takes over the pointer it reads from, and
// healer_ after engine_, whose value it uses.
Service::Service(std::shared_ptr<Engine> engine, std::unique_ptr<LogStore> store, ServiceTelemetry telemetry,
                 DurableOptions durable)
    : secret_names_(engine->secrets().names()),
      engine_(std::move(engine)),
      store_(std::move(store)),
      telemetry_(std::move(telemetry)),
      durable_(durable),
      owner_(process_owner_name()),
      healer_(std::make_shared<MessagesHealer>(engine_)) {
    // Only a store that may wait gets the recent logs in front of it; one that answers from memory
    // gains nothing from a second copy.
    if (store_ && store_->blocking()) recent_ = std::make_shared<RecentLogs>(recent_log_bytes);
    queue_ = std::make_shared<RunQueue>(durable_.background_runs, durable_.bounds);
}

// The result points into this service and its engine, so it must not be used after the service is
// gone.
LintOptions Service::lint_options() const {
    LintOptions options;
    options.registry = &engine_->catalogue();
    options.secrets_min_level = engine_->config().secrets_min_level;
    // The server's secret names when it has any: a name it lacks is worth a warning then.
    if (!secret_names_.empty()) options.secret_names = &secret_names_;
    return options;
}

GaugeReadings Service::gauges() const {
    // Each number is read on its own, so together they are not one snapshot: a run may pass from
    // waiting to running between two of the readings.
    return GaugeReadings{engine_->guest_slots().running(), engine_->guest_slots().waiting(), warm_python_interpreters(), prestarted_waiting(),
                         static_cast<unsigned>(live_->running()), static_cast<unsigned>(live_->approvals_waiting())};
}

boost::asio::awaitable<Result<FinishedRun>> Service::execute(OrinthProgram program, ExecutionConfig config,
                                                             std::optional<std::string> source) {
    // The id is settled before the program is kept, because the entry is stored under it and a
    // later re-run looks it up by the same id.
    if (config.execution_id.empty()) config.execution_id = new_execution_id();
    if (source && store_) {
        co_await keep_program(config.execution_id, *source);
    }
    equip_run(telemetry_, healer_, program, config);
    // A cache that the caller chose is left alone. Without one, node results go into the store
    // that also keeps the logs.
    if (store_ && !config.cache) config.cache = std::make_shared<StoreNodeCache>(store_);
    config.engine = engine_;
    co_return co_await run_and_keep(store_, recent_, std::move(program), std::move(config), telemetry_);
}

// The parameters are references, so a caller has to await this at once while its strings live. The
// entry holds copies, and a store failure is dropped.
boost::asio::awaitable<void> Service::keep_program(const std::string& execution_id, const std::string& code) {
    if (!store_) co_return;
    // Not keeping it costs only a later re-run by id alone, which then asks for the program.
    auto keep = [this, entry = KeptEntry{"program:" + execution_id, code, unix_ms_now() + kept_program_ms}] {
        return store_->keep(entry);
    };
    // The store's metrics count the calls for logs; kept entries ride along uncounted.
    (void)co_await call_store(*store_, std::move(keep), nullptr, StoreCall::Put);
}

boost::asio::awaitable<std::expected<FinishedRun, RunRefusal>> Service::execute_source(
    std::string code, std::optional<std::string> level_name, ExecutionConfig config) {
    auto program = admit(code, level_name, config);
    if (!program) co_return std::unexpected(std::move(program.error()));
    if (run_table()) {
        // A run of a shared store is a row from the start, carried out here under this process's
        // claim: should the process end, another worker finishes it.
        RunSubmission submission;
        submission.execution_id = config.execution_id.empty() ? new_execution_id() : config.execution_id;
        submission.source = std::move(code);
        submission.level = level_name.value_or("l2");
        submission.nodes_total = count_action_nodes(*program);
        // The caller waits for this run's answer, so approvals are not asked for.
        submission.options = stored_run_options(config, false);
        submission.owner = owner_;
        submission.lease_ms = durable_.lease_ms;
        // Empty bounds mean no limit, so only a store failure can refuse the row. The submission
        // is captured by reference, which holds because this coroutine awaits the call before it
        // touches the submission again.
        auto submit = [this, &submission] { return run_table()->submit(submission, RunBounds{}); };
        auto admitted = co_await call_store(*store_, std::move(submit), nullptr, StoreCall::Put);
        if (!admitted)
            co_return std::unexpected(RunRefusal{
                .client_fault = false, .message = "Log store unavailable: " + admitted.error(), .store_fault = true});
        // Rebuilds by hand what a claim would have returned. Owner and attempt 1 must agree with
        // the row just written, since they are what proves the lease; a mismatch would make the
        // run's writes count as those of a worker that lost it.
        ClaimedRun run;
        run.record.execution_id = submission.execution_id;
        run.record.state = RunState::Running;
        run.record.owner = owner_;
        run.record.attempts = 1;
        run.record.nodes_total = submission.nodes_total;
        // Moved only now, after the submission has been awaited; before that the store call still
        // reads these strings.
        run.source = std::move(submission.source);
        run.level = std::move(submission.level);
        run.options = std::move(submission.options);
        equip_run(telemetry_, healer_, *program, config);
        config.engine = engine_;
        auto end = co_await carry_out(store_, std::move(run), durable_, std::move(config), this);
        if (!end.log) {
            std::string message = end.problem.value_or("the run ended without a log");
            // The prefix is added only where neither known one is there: "lease lost" becomes
            // "Execution error: lease lost", while a message about the store stays as it is.
            if (!message.starts_with("Log store unavailable") && !message.starts_with("Execution error"))
                message = "Execution error: " + message;
            co_return std::unexpected(RunRefusal{false, std::move(message), end.store_fault});
        }
        // With a problem reported, the log may not be in the store, so it is not offered among the
        // recent ones. The caller still receives it, with the problem in the place of the store
        // error.
        if (recent_ && !end.problem) recent_->keep(end.log->sys.execution_id, end.text);
        co_return FinishedRun{*std::move(end.log), std::move(end.text), std::move(end.problem)};
    }
    OrinthProgram owned = *std::move(program);
    // Named: g++ 12 destroys a converted temporary handed to a coroutine twice.
    std::optional<std::string> source = std::move(code);
    auto run = co_await execute(std::move(owned), std::move(config), std::move(source));
    if (!run) co_return std::unexpected(RunRefusal{false, "Execution error: " + run.error()});
    co_return *std::move(run);
}

// Answers as soon as the run is queued or begun, not when it ends. With a run table only the row
// is written here, and a worker builds its own configuration from it; otherwise the run belongs to
// this process and its queue.
boost::asio::awaitable<std::expected<StartedRun, RunRefusal>> Service::start_source(
    std::string code, std::optional<std::string> level_name, ExecutionConfig config, bool ask_approvals,
    std::string client) {
    auto program = admit(code, level_name, config);
    if (!program) co_return std::unexpected(std::move(program.error()));
    const std::size_t total = count_action_nodes(*program);
    if (run_table()) {
        RunSubmission submission;
        submission.execution_id = new_execution_id();
        submission.source = std::move(code);
        submission.level = level_name.value_or("l2");
        submission.client = std::move(client);
        submission.nodes_total = total;
        // The run's worker keeps each waiting node in the store, where any instance decides.
        submission.options = stored_run_options(config, ask_approvals);
        auto submit = [this, &submission] { return run_table()->submit(submission, durable_.bounds); };
        auto admitted = co_await call_store(*store_, std::move(submit), nullptr, StoreCall::Put);
        if (!admitted)
            co_return std::unexpected(RunRefusal{
                .client_fault = false, .message = "Log store unavailable: " + admitted.error(), .store_fault = true});
        if (*admitted != Admission::Accepted) co_return std::unexpected(busy_refusal(*admitted, durable_.bounds));
        // Called after the row is accepted, so that a worker woken by it can find the run.
        if (on_queued_) on_queued_();
        co_return StartedRun{submission.execution_id, total};
    }

    StartedRun started{new_execution_id(), total};
    std::shared_ptr<RunApprovals> approvals;
    // One cancellation is shared by the approvals, the live run and the configuration, so a cancel
    // reaches the engine and the nodes that wait for a decision alike.
    auto cancellation = std::make_shared<Cancellation>();
    if (ask_approvals) {
        approvals = std::make_shared<RunApprovals>(
            std::chrono::seconds(engine_->config().approval_timeout_seconds), cancellation);
    }
    auto run = std::make_shared<LiveRun>(started.execution_id, total, run_plan(*program), approvals, cancellation);
    config.execution_id = started.execution_id;
    config.cancellation = run->cancellation();
    config.approvals = std::move(approvals);
    if (config.observer) {
        config.observer = std::make_shared<BothObservers>(std::move(config.observer), run);
    } else {
        config.observer = run;
    }
    equip_run(telemetry_, healer_, *program, config);
    // The run begins now, or waits its turn in the queue (found by its id meanwhile, and saying
    // that it waits). Every argument is a named value moved in (g++ 12 and coroutine temporaries).
    auto executor = co_await boost::asio::this_coro::executor;
    config.engine = engine_;
    // The queue stores this as a std::function, which has to be copyable, so program and
    // configuration are held by shared pointers. It moves its captures out and may therefore be
    // called only once. It does not capture the service, which may be gone by the time the turn
    // comes.
    auto begin = [executor, store = store_, recent = recent_, registry = live_, queue = queue_, run, client,
                  program = std::make_shared<OrinthProgram>(*std::move(program)),
                  config = std::make_shared<ExecutionConfig>(std::move(config)), telemetry = telemetry_]() mutable {
        run->begin();
        auto task = run_in_background(std::move(store), std::move(recent), std::move(registry), run,
                                      std::move(*program), std::move(*config), std::move(telemetry), queue,
                                      std::move(client));
        boost::asio::co_spawn(executor, std::move(task), boost::asio::detached);
    };
    // Must come before submit, which may call `begin` before it returns: marking the run as
    // waiting afterwards would undo its start.
    run->wait_turn();
    live_->add(run);
    const Admission admitted = queue_->submit(client, std::move(begin));
    if (admitted != Admission::Accepted) {
        // The run was registered before it was admitted, so a refusal has to take it out of the
        // open runs again.
        live_->settle(run);
        co_return std::unexpected(busy_refusal(admitted, durable_.bounds));
    }
    // Done only after admission, so a refused run leaves no program behind. The run may already be
    // under way by now.
    co_await keep_program(started.execution_id, code);
    co_return started;
}

// Works from an earlier log, sent along or looked up, and from the program it belongs to. The
// re-run goes through execute, so it is carried out in this process and gets no row in the run
// table.
boost::asio::awaitable<std::expected<FinishedRun, RerunRefusal>> Service::rerun(RerunRequest request,
                                                                                 ExecutionConfig config) {
    using Kind = RerunRefusal::Kind;
    auto refuse = [](Kind kind, std::string message) { return std::unexpected(RerunRefusal{kind, std::move(message)}); };
    std::string log_text;
    if (request.log_text) {
        log_text = std::move(*request.log_text);
    } else {
        auto found = co_await find(request.execution_id);
        if (!found) co_return refuse(Kind::StoreDown, "Log store unavailable: " + found.error());
        if (found->state == LogLookup::State::Evicted) co_return refuse(Kind::Evicted, std::string(evicted_log_message));
        if (found->state == LogLookup::State::NotFound) co_return refuse(Kind::NotFound, "Execution log not found");
        log_text = *found->text;
    }
    auto original = read_json(log_text);
    if (!original) co_return refuse(Kind::BadRequest, "The earlier log is not JSON: " + original.error());
    // `sys` points into `original`, which therefore has to stay unchanged until the id has been
    // read.
    const Json* sys = original->is_object() && original->contains("sys") ? &(*original)["sys"] : nullptr;
    // The id written in the log wins over the requested one, because the program is kept under the
    // id of the run that made the log. A log sent without an id falls back to the request's.
    const std::string origin = sys && sys->contains("execution_id") && (*sys)["execution_id"].is_string()
                                   ? (*sys)["execution_id"].get<std::string>()
                                   : request.execution_id;

    // The program is looked for in three places: the request, the entry kept beside the logs, then
    // the run's row. A later place is tried only while the earlier ones gave nothing, but a store
    // failure ends the search.
    if (!request.code && store_) {
        auto find_kept = [this, key = "program:" + origin] { return store_->kept(key, unix_ms_now()); };
        auto kept = co_await call_store(*store_, std::move(find_kept), nullptr, StoreCall::Get);
        if (!kept) co_return refuse(Kind::StoreDown, "Log store unavailable: " + kept.error());
        request.code = std::move(*kept);
    }
    if (!request.code && run_table()) {
        // A run of the table holds its program in its row.
        auto find_row = [this, id = origin] { return run_table()->run_source(id); };
        auto kept = co_await run_blocking(std::move(find_row));
        if (!kept) co_return refuse(Kind::StoreDown, "Log store unavailable: " + kept.error());
        request.code = std::move(*kept);
    }
    if (!request.code)
        co_return refuse(Kind::BadRequest, "The program of " + origin + " is not kept: send its source as code");
    // Without a level in the request this run gets l2; the level of the earlier run is not taken
    // over.
    auto program = admit(*request.code, request.safety_level, config);
    if (!program) co_return refuse(Kind::BadRequest, std::move(program.error().message));
    auto plan = plan_rerun(*program, *original, request.from);
    if (!plan) co_return refuse(Kind::BadRequest, std::move(plan.error()));
    plan->origin = origin;
    request.options.apply_to(config);
    config.rerun = std::make_shared<const RerunPlan>(*std::move(plan));
    OrinthProgram owned = *std::move(program);
    // The source goes along so that it is kept under the new run's id too, which lets the re-run
    // itself be run again by id.
    auto run = co_await execute(std::move(owned), std::move(config), std::move(request.code));
    if (!run) co_return refuse(Kind::Engine, "Execution error: " + run.error());
    co_return *std::move(run);
}

boost::asio::awaitable<Result<LogLookup>> Service::find(std::string execution_id) {
    if (!store_) co_return LogLookup{};
    if (recent_) {
        // An answer from memory skips the store and is not counted among its calls.
        if (auto text = recent_->find(execution_id)) co_return LogLookup{LogLookup::State::Found, std::move(text)};
    }
    auto get = [this, id = execution_id] { return store_->get(id); };
    auto found = co_await call_store(*store_, std::move(get), telemetry_.metrics.get(), StoreCall::Get);
    // Only a log that was found is remembered. A missing one is asked for again each time, since
    // it may be stored later.
    if (found && found->state == LogLookup::State::Found && recent_) recent_->keep(execution_id, found->text);
    co_return found;
}

bool Service::listen() {
    std::lock_guard lock(listening_);
    // The store is asked once. If it cannot announce changes, later calls return false without
    // trying again, and followers have to look for themselves.
    if (!listen_tried_ && run_table()) {
        listen_tried_ = true;
        listener_ = run_table()->listen([this](const RunSignal& heard) { signal(heard); });
    }
    return listener_ != nullptr;
}

// Handles three kinds of signal: a queued run wakes the worker, a named run wakes its followers,
// and a signal with neither wakes both.
void Service::signal(const RunSignal& heard) {
    if (heard.queued || heard.execution_id.empty()) {
        if (on_queued_) on_queued_();
        if (heard.queued) return;
    }
    // The waiters are taken out under the lock but called after it is released, so that a wake may
    // register its next waiter, which needs the same mutex.
    std::map<std::uint64_t, std::function<void()>> woken;
    {
        std::lock_guard lock(waiters_mutex_);
        if (heard.execution_id.empty()) {
            // Notifications may have been missed: every follower looks again.
            for (auto& [id, waiters] : event_waiters_) woken.merge(waiters);
            event_waiters_.clear();
        } else if (auto found = event_waiters_.find(heard.execution_id); found != event_waiters_.end()) {
            woken = std::move(found->second);
            event_waiters_.erase(found);
        }
    }
    for (auto& [id, wake] : woken) wake();
}

std::uint64_t Service::on_run_event(const std::string& execution_id, std::function<void()> wake) {
    std::lock_guard lock(waiters_mutex_);
    std::uint64_t id = next_waiter_++;
    // Good for one wake: signal removes the waiter before calling it, so a follower that wants the
    // next change has to register again.
    event_waiters_[execution_id].emplace(id, std::move(wake));
    return id;
}

// Forgetting a waiter that has already been woken does nothing. One that signal has just taken out
// can still be called after this returns, so what the wake uses must live that long.
void Service::forget_run_event(const std::string& execution_id, std::uint64_t waiter) {
    std::lock_guard lock(waiters_mutex_);
    auto found = event_waiters_.find(execution_id);
    if (found == event_waiters_.end()) return;
    found->second.erase(waiter);
    // The run's entry goes with its last waiter; otherwise the map would keep growing with runs
    // that nobody follows.
    if (found->second.empty()) event_waiters_.erase(found);
}

// Like the other calls below that use run_table(), this does not test it, so it may be called only
// on a service whose store has one. The id is moved into the call, which runs on the blocking
// pool.
boost::asio::awaitable<Result<std::optional<RunRecord>>> Service::run_record(std::string execution_id) {
    auto read = [this, id = std::move(execution_id)] { return run_table()->run(id); };
    co_return co_await run_blocking(std::move(read));
}

boost::asio::awaitable<Result<std::vector<KeptEvent>>> Service::run_events(std::string execution_id,
                                                                           std::uint64_t after, std::size_t limit) {
    auto read = [this, id = std::move(execution_id), after, limit] { return run_table()->events(id, after, limit); };
    co_return co_await run_blocking(std::move(read));
}

boost::asio::awaitable<Result<CancelAnswer>> Service::cancel_run(std::string execution_id) {
    auto cancel = [this, id = std::move(execution_id)] { return run_table()->cancel(id); };
    co_return co_await run_blocking(std::move(cancel));
}

boost::asio::awaitable<Result<Json>> Service::open_run_state(RunRecord record) {
    Json progress = Json::object({{"execution_id", record.execution_id},
                                  {"nodes_finished", record.nodes_finished},
                                  {"nodes_total", record.nodes_total},
                                  {"status", "RUNNING"}});
    // A queued run keeps the status RUNNING and is told apart by this flag. It has no nodes under
    // way yet, so the answer ends here without further reads.
    if (record.state == RunState::Queued) {
        progress["queued"] = true;
        co_return progress;
    }
    auto waiting = co_await waiting_approvals(record.execution_id);
    if (!waiting) co_return fail(waiting.error());
    progress["waiting_for_approval"] = waiting_json(*waiting);
    // As a run of this process shows itself: the whole plan, the nodes under way, the finished
    // entries, all read from the row and its events.
    auto read = [this, id = record.execution_id] {
        // Both reads share one trip to the pool, but each has its own result and is checked
        // separately.
        return std::pair(run_table()->run_source(id), run_table()->progress(id));
    };
    auto [source, events] = co_await run_blocking(std::move(read));
    if (!source) co_return fail(source.error());
    if (!events) co_return fail(events.error());
    // Stays empty when the row holds no program or the program does not parse; the rest of the
    // state is still answered.
    Json plan = Json::array();
    if (*source) {
        if (auto program = parse_orinth(**source)) plan = run_plan(*program);
    }
    Json trace = Json::array();
    for (const std::string& entry : events->finished) {
        // An entry that is not valid JSON is left out, so the trace can be shorter than the list
        // of finished nodes.
        if (auto value = read_json(entry)) trace.push_back(*std::move(value));
    }
    progress["plan"] = std::move(plan);
    progress["running"] = std::move(events->running);
    progress["trace"] = std::move(trace);
    co_return progress;
}

boost::asio::awaitable<Result<std::vector<StoredApproval>>> Service::waiting_approvals(std::string execution_id) {
    auto read = [this, id = std::move(execution_id)] { return run_table()->waiting_approvals(id); };
    co_return co_await run_blocking(std::move(read));
}

boost::asio::awaitable<Result<DecisionAnswer>> Service::decide(std::string execution_id, std::string node, bool allow,
                                                               std::string note, std::string when) {
    auto take = [this, id = std::move(execution_id), node = std::move(node), allow, note = std::move(note),
                 when = std::move(when)] { return run_table()->decide(id, node, allow ? "allow" : "deny", note, when); };
    co_return co_await run_blocking(std::move(take));
}

boost::asio::awaitable<Result<std::vector<RunRecord>>> Service::open_runs(std::size_t limit) {
    auto read = [this, limit] { return run_table()->open_runs(limit); };
    co_return co_await run_blocking(std::move(read));
}

boost::asio::awaitable<Result<LogPage>> Service::list(LogQuery query) {
    // Without a store there is nothing to list, and the answer is an empty page, not an error.
    if (!store_) co_return LogPage{};
    auto list = [this, query = std::move(query)] { return store_->list(query); };
    co_return co_await call_store(*store_, std::move(list), telemetry_.metrics.get(), StoreCall::List);
}

}  // namespace orinth
