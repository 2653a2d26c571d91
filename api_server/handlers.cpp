// The endpoint handlers: thin calls into the service with fixed status codes and error texts.
#include "api_server/handlers.hpp"

#include <charconv>
#include <cstdio>

#include "api_server/syntax_reference.hpp"
#include "api_server/url_text.hpp"
#include "kernel/service/run_page.hpp"

namespace orinth {
namespace {

Json error_object(std::string message) {
    return Json::object({{"error", std::move(message)}});
}

ApiAnswer store_failure(const std::string& detail) {
    return json_answer(503, error_object("Log store unavailable: " + detail));
}

// The list's query: limit (1 up; larger than a page gives a full page), status, before.
std::expected<LogQuery, ApiAnswer> read_list_query(std::string_view query) {
    LogQuery wanted;
    for (const auto& [name, value] : query_parameters(query)) {
        if (name == "limit") {
            std::size_t limit = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), limit);
            if (value.empty() || ec == std::errc::invalid_argument || end != value.data() + value.size() ||
                (ec == std::errc() && limit == 0)) {
                return std::unexpected(json_answer(400, error_object("limit must be a whole number from 1 up")));
            }
            wanted.limit = ec == std::errc::result_out_of_range ? SIZE_MAX : limit;
        } else if (name == "status") {
            if (value != "SUCCESS" && value != "PARTIAL_FAILURE") {
                return std::unexpected(
                    json_answer(400, error_object("status must be SUCCESS or PARTIAL_FAILURE")));
            }
            wanted.status = value;
        } else if (name == "before") {
            if (!is_cursor(value)) {
                return std::unexpected(json_answer(
                    400, error_object("before must be a cursor that an earlier page handed back")));
            }
            wanted.before = value;
        }
    }
    return wanted;
}

}  // namespace

ApiAnswer json_answer(unsigned status, const Json& value) {
    return ApiAnswer{status, "application/json", write_json(value), nullptr};
}

ApiAnswer handle_health() {
    return json_answer(200, Json::object({{"service", "orinth-kernel"},
                                          {"status", "ok"},
                                          {"version", "0.3.0"}}));
}

ApiAnswer handle_grammar() {
    return json_answer(200, syntax_reference());
}

ApiAnswer handle_ui() {
    return ApiAnswer{200, "text/html; charset=utf-8", std::string(LENS_HTML), nullptr};
}

ApiAnswer handle_validate(const ValidateRequest& request) {
    auto validation = validate_source(request.code);
    if (!validation) {
        return json_answer(400, Json::object({{"error", validation.error()}, {"valid", false}}));
    }
    return ApiAnswer{200, "application/json", validation_answer_text(*validation, false, 0), nullptr};
}

boost::asio::awaitable<ApiAnswer> handle_execute(ExecuteRequest request, Service& service) {
    ExecutionConfig config;
    config.progress_stream = stdout;
    auto run = co_await service.execute_source(std::move(request.code), std::move(request.safety_level),
                                               std::move(config));
    if (!run) co_return json_answer(run.error().client_fault ? 400 : 500, error_object(run.error().message));
    if (run->store_error) {
        std::fprintf(stderr, "orinth_api: the log of %s was not kept: %s\n", run->log.sys.execution_id.c_str(),
                     run->store_error->c_str());
    }
    co_return ApiAnswer{200, "application/json", {}, run->text};
}

boost::asio::awaitable<ApiAnswer> handle_inspect(std::string execution_id, Service& service) {
    auto found = co_await service.find(execution_id);
    if (!found) co_return store_failure(found.error());
    switch (found->state) {
        case LogLookup::State::Found: co_return ApiAnswer{200, "application/json", {}, found->text};
        case LogLookup::State::Evicted:
            co_return json_answer(410, Json::object({{"error", std::string(evicted_log_message)},
                                                     {"execution_id", execution_id}}));
        case LogLookup::State::NotFound: break;
    }
    co_return json_answer(404, Json::object({{"error", "Execution log not found"}, {"execution_id", execution_id}}));
}

boost::asio::awaitable<ApiAnswer> handle_list(std::string query, Service& service) {
    auto wanted = read_list_query(query);
    if (!wanted) co_return wanted.error();
    auto page = co_await service.list(*std::move(wanted));
    if (!page) co_return store_failure(page.error());
    co_return json_answer(200, run_page_json(*page));
}

}  // namespace orinth
