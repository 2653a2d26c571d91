// The service: validation with its counts, execution with the log kept, kept logs read back.
#include "kernel/service/service.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <variant>

#include "kernel/executor/runtime.hpp"
#include "kernel/parser/parse.hpp"

namespace orinth {

Result<Validation> validate_source(std::string_view code) {
    auto program = parse_orinth(code);
    if (!program) return fail(program.error());
    Validation validation;
    for (const RootBlock& root : program->roots) {
        for (const Block& block : root.blocks) {
            if (std::holds_alternative<ActionNode>(block)) ++validation.action_nodes;
        }
    }
    validation.roots = program->roots.size();
    validation.warnings = lint(*program);
    validation.program = *std::move(program);
    return validation;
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

Result<SafetyLevel> requested_level(const std::optional<std::string>& name) {
    std::string_view text = name ? std::string_view(*name) : std::string_view("l2");
    auto level = SafetyLevel::from_str(text);
    if (!level) return fail("Unknown safety level: " + std::string(text));
    return *level;
}

LogSummary summary_of(const ExecutionLog& log) {
    return LogSummary{log.sys.execution_id, log.sys.timestamp_start, log.sys.timestamp_end,
                      log.sys.global_status, log.telemetry.nodes_executed, log.telemetry.nodes_failed};
}

std::shared_ptr<Service> start_service_or_exit(const char* program, const Settings& settings) {
    auto store = open_log_store(settings.store, settings.store_memory_bytes);
    if (!store) {
        std::fprintf(stderr, "%s: cannot open the log store (ORINTH_STORE): %s\n", program, store.error().c_str());
        std::exit(1);
    }
    if (settings.store != "memory") {
        std::fprintf(stderr, "Log store: %s\n", describe_log_store(settings.store, settings.store_memory_bytes).c_str());
    }
    return std::make_shared<Service>(*std::move(store));
}

Service::Service(std::unique_ptr<LogStore> store) : store_(std::move(store)) {
    if (store_ && store_->blocking()) recent_ = std::make_unique<RecentLogs>(recent_log_bytes);
}

template <class Call>
boost::asio::awaitable<std::invoke_result_t<Call&>> Service::call_store(Call call) {
    if (!store_->blocking()) co_return call();
    co_return co_await run_blocking(std::move(call));
}

boost::asio::awaitable<Result<FinishedRun>> Service::execute(OrinthProgram program, ExecutionConfig config) {
    Result<ExecutionLog> log = fail("");
    try {
        log = co_await execute_with_config(std::move(program), std::move(config));
    } catch (const std::exception& error) {
        log = fail(error.what());
    }
    if (!log) co_return fail(log.error());

    FinishedRun run{*std::move(log), nullptr, std::nullopt};
    run.text = std::make_shared<const std::string>(write_json(to_json(run.log)));
    if (store_) {
        // Calls are named before they go to a coroutine: g++ 12 destroys a temporary closure passed
        // to a coroutine twice.
        auto put = [this, stored = StoredLog{summary_of(run.log), run.text}] { return store_->put(stored); };
        auto kept = co_await call_store(std::move(put));
        if (!kept) run.store_error = kept.error();
        if (kept && recent_) recent_->keep(run.log.sys.execution_id, run.text);
    }
    co_return run;
}

boost::asio::awaitable<std::expected<FinishedRun, RunRefusal>> Service::execute_source(
    std::string code, std::optional<std::string> level_name, ExecutionConfig config) {
    auto level = requested_level(level_name);
    if (!level) co_return std::unexpected(RunRefusal{true, level.error()});
    auto program = parse_orinth(code);
    if (!program) co_return std::unexpected(RunRefusal{true, "Parse error: " + program.error()});
    config.auto_approve = *level;
    OrinthProgram owned = *std::move(program);
    auto run = co_await execute(std::move(owned), std::move(config));
    if (!run) co_return std::unexpected(RunRefusal{false, "Execution error: " + run.error()});
    co_return *std::move(run);
}

boost::asio::awaitable<Result<LogLookup>> Service::find(std::string execution_id) {
    if (!store_) co_return LogLookup{};
    if (recent_) {
        if (auto text = recent_->find(execution_id)) co_return LogLookup{LogLookup::State::Found, std::move(text)};
    }
    auto get = [this, id = execution_id] { return store_->get(id); };
    auto found = co_await call_store(std::move(get));
    if (found && found->state == LogLookup::State::Found && recent_) recent_->keep(execution_id, found->text);
    co_return found;
}

boost::asio::awaitable<Result<LogPage>> Service::list(LogQuery query) {
    if (!store_) co_return LogPage{};
    auto list = [this, query = std::move(query)] { return store_->list(query); };
    co_return co_await call_store(std::move(list));
}

}  // namespace orinth
