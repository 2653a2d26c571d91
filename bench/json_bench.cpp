// JSON reading and writing: the system's reader and writer against the JSON library's own parser
// and serializer, on an MCP request line carrying a 2 KB program and on a 1 MB document.
#include <benchmark/benchmark.h>

#include <string>

#include "kernel/json/json.hpp"

namespace {

using orinth::Json;

// A tools/call line whose code argument is a 2 KB program with quotes, line feeds and non-ASCII.
std::string request_line() {
    std::string code;
    for (int i = 0; code.size() < 2200; ++i)
        code += "  §ACT 0x" + std::to_string(i) + " {\n    ::META { _intent: \"std.text.parse.csv\" }\n"
                "    ::EXEC<PYTHON> {\n      return \"naïve → ok\"\n    }\n  }\n";
    Json line = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"},
                 {"params", {{"name", "orinth_validate"}, {"arguments", {{"code", "§ROOT 0x1 {\n" + code + "}\n"}}}}}};
    return orinth::write_json(line);
}

// About 1 MB of records: numbers of every kind, strings, nesting.
std::string big_document() {
    std::string text = "[";
    for (int i = 0; text.size() < (1 << 20); ++i) {
        if (i) text += ",";
        text += R"({"id":)" + std::to_string(i) + R"(,"name":"row \")" + std::to_string(i) +
                R"(\" é","score":-)" + std::to_string(i) + R"(.25e-3,"tags":["a","b",null,true],"nested":{"k":[1,2,{"x":false}]}})";
    }
    return text + "]";
}

const std::string& input(int which) {
    static const std::string line = request_line();
    static const std::string big = big_document();
    return which == 0 ? line : big;
}

void BM_ReadJson(benchmark::State& state) {
    const std::string& text = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto value = orinth::read_json(text);
        if (!value) state.SkipWithError(value.error().c_str());
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_LibraryParse(benchmark::State& state) {
    const std::string& text = input(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        Json value = Json::parse(text);
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_WriteJson(benchmark::State& state) {
    const Json value = *orinth::read_json(input(static_cast<int>(state.range(0))));
    for (auto _ : state) {
        std::string text = orinth::write_json(value);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input(static_cast<int>(state.range(0))).size()));
}

// Argument 0: the request line; 1: the 1 MB document.
BENCHMARK(BM_ReadJson)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibraryParse)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WriteJson)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
