// Request handling of orinth_mcp without pipes: one request line through handle_line, and the
// stages of a validation (reading the request, parsing the program, building and writing JSON).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "kernel/json/json.hpp"
#include "kernel/parser/parse.hpp"
#include "kernel/service/service.hpp"
#include "mcp_server/handlers.hpp"
#include "mcp_server/request.hpp"

namespace {

// About 2 KB of Orinth: one root with a context and eight chained Python nodes.
std::string program_2kb() {
    std::string source = "§ROOT 0xBE {\n  ::CTX { $out0: 3 }\n";
    for (int i = 0; source.size() < 1900; ++i) {
        source += "  §ACT 0x" + std::to_string(i + 10) + " {\n"
                  "    ::META { _intent: \"std.math.stats\", _safety: \"l0\" }\n"
                  "    ::IN { $in" + std::to_string(i) + ": Ref($out" + std::to_string(i) + "), $k: " +
                  std::to_string(i + 2) + " }\n"
                  "    ::EXEC<PYTHON> { return [x * $k for x in $in" + std::to_string(i) + "] }\n"
                  "    ::OUT { $out" + std::to_string(i + 1) + ": Type<List> }\n"
                  "    ::VALIDATE { ASSERT len($out" + std::to_string(i + 1) + ") >= 0 OR WARN }\n  }\n";
    }
    return source + "}\n";
}

std::string validate_line(const std::string& source) {
    orinth::Json request{{"id", 1}, {"jsonrpc", "2.0"}, {"method", "tools/call"},
                         {"params", {{"name", "orinth_validate"}, {"arguments", {{"code", source}}}}}};
    return orinth::write_json(request);
}

// Runs handle_line to its end on a private io_context (the tools used here never suspend).
void run_line(benchmark::State& state, const std::string& line) {
    boost::asio::io_context io;
    auto service = std::make_shared<orinth::Service>(orinth::make_engine(orinth::EngineConfig{}), nullptr);
    orinth::mcp::LineSink notify;
    std::size_t bytes = 0;
    for (auto _ : state) {
        boost::asio::co_spawn(io, orinth::mcp::handle_line(line, service, notify),
                              [&](std::exception_ptr, std::optional<std::string> answer) {
                                  bytes = answer ? answer->size() : 0;
                              });
        io.restart();
        io.run();
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_ToolsList(benchmark::State& state) {
    run_line(state, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
}
BENCHMARK(BM_ToolsList);

void BM_Validate2KB(benchmark::State& state) {
    run_line(state, validate_line(program_2kb()));
}
BENCHMARK(BM_Validate2KB);

void BM_ReadRequest2KB(benchmark::State& state) {
    std::string line = validate_line(program_2kb());
    for (auto _ : state) benchmark::DoNotOptimize(orinth::mcp::read_request(line));
}
BENCHMARK(BM_ReadRequest2KB);

void BM_ParseProgram2KB(benchmark::State& state) {
    std::string source = program_2kb();
    for (auto _ : state) benchmark::DoNotOptimize(orinth::parse_orinth(source));
}
BENCHMARK(BM_ParseProgram2KB);

void BM_ProgramToJson2KB(benchmark::State& state) {
    auto program = orinth::parse_orinth(program_2kb());
    for (auto _ : state) benchmark::DoNotOptimize(orinth::to_json(*program));
}
BENCHMARK(BM_ProgramToJson2KB);

void BM_WriteAnswer2KB(benchmark::State& state) {
    auto program = orinth::parse_orinth(program_2kb());
    orinth::Json tree = orinth::to_json(*program);
    for (auto _ : state) {
        std::string text = orinth::write_json_pretty(tree);
        benchmark::DoNotOptimize(orinth::write_json(orinth::Json(text)));
    }
}
BENCHMARK(BM_WriteAnswer2KB);

// What tools/call writes now: the answer straight as the escaped text of the tool result (no
// indented text escaped a second time) and compact (the structured content of newer protocol
// versions), with no Json in between; compare with the two above.
void BM_AnswerText2KB(benchmark::State& state) {
    auto validation = orinth::validate_source(program_2kb());
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string result;
        orinth::JsonWriter text(result, 2, orinth::JsonForm::string_content);
        orinth::write_validation_answer(text, *validation, true);
        orinth::JsonWriter compact(result, 0);
        orinth::write_validation_answer(compact, *validation, true);
        bytes = result.size();
        benchmark::DoNotOptimize(result);
    }
    state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AnswerText2KB);

}  // namespace

BENCHMARK_MAIN();
