// Front-end throughput: parse_orinth on generated programs from 1 KB to 10 MB, and on the error path.
//
// `parse_bench --write-program BYTES` prints the generated program of that size and exits, for
// timing `orinth check` on it as a whole process (bench/scale_figures.py).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "kernel/ast/program.hpp"
#include "kernel/lint/lint.hpp"
#include "kernel/parser/orinth_parser.hpp"
#include "kernel/parser/parse.hpp"

namespace {

// One realistic action node: meta, inputs by value and reference, a condition, a few lines of
// guest code, typed outputs and assertions.
std::string action(int n) {
    std::string id = std::to_string(n);
    return "  §ACT 0x" + id + " {\n"
           "    ::META { _intent: \"std.proc.transform\", _safety: \"l0\", owner: \"team-" + id + "\" }\n"
           "    ::IN { $limit: 10, $rows [rows]: Ref($data_" + id + "), $scale: 1.25 }\n"
           "    ::CONDITION { len($data_" + id + ") > 0 && !$skip_" + id + " }\n"
           "    ::EXEC<PYTHON> {\n"
           "      out = []\n"
           "      for row in $rows[:$limit]:\n"
           "          out.append({\"id\": row[\"id\"], \"value\": row[\"value\"] * $scale})\n"
           "      return {\"rows\": out, \"count\": len(out)}\n"
           "    }\n"
           "    ::OUT { $result_" + id + ": Type<JSON_Object> }\n"
           "    ::VALIDATE {\n"
           "      ASSERT $result_" + id + ".count >= 0 OR HALT\n"
           "      ASSERT $result_" + id + ".rows[0].value * 2 - 1 < 1000 || $result_" + id + ".count == 0 OR RETRY(2)\n"
           "      ASSERT type_of($result_" + id + ") == \"object\" OR WARN\n"
           "    }\n"
           "  }\n";
}

// Roots of 20 blocks (context, actions, a parallel block, a request) until `bytes` is reached.
std::string program(std::size_t bytes) {
    std::string text = "// generated benchmark program\n";
    int n = 0;
    while (text.size() < bytes) {
        text += "§ROOT 0x" + std::to_string(n) + " {\n";
        text += "  ::CTX 0xC" + std::to_string(n) + " { $data_" + std::to_string(n) +
                ": \"1,2,3\", $skip_" + std::to_string(n) + ": false, threshold: 0.5 }\n";
        for (int i = 0; i < 16 && text.size() < bytes; ++i) text += action(n++);
        text += "  §PAR 0xA" + std::to_string(n) + " {\n" + action(n) + action(n + 1) + "  }\n";
        n += 2;
        text += "  §REQ 0xB" + std::to_string(n) + " { ::SENDER: \"agent-a\" ::TARGET: \"agent-b\" "
                "::INSTRUCTIONS { \"summarise the results\" } priority: 2 }\n";
        text += "}\n";
    }
    return text;
}

const std::string& program_text(std::int64_t bytes) {
    static std::map<std::int64_t, std::string> texts;
    auto& text = texts[bytes];
    if (text.empty()) text = program(static_cast<std::size_t>(bytes));
    return text;
}

// The tree of program_text(bytes), parsed once.
const orinth::OrinthProgram& parsed_program(std::int64_t bytes) {
    static std::map<std::int64_t, orinth::OrinthProgram> programs;
    auto& parsed = programs[bytes];
    if (parsed.roots.empty()) parsed = *orinth::parse_orinth(program_text(bytes));
    return parsed;
}

void parse_program(benchmark::State& state, const std::string& text, bool expect_ok) {
    for (auto _ : state) {
        auto result = orinth::parse_orinth(text);
        if (result.has_value() != expect_ok) state.SkipWithError("unexpected parse outcome");
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["bytes"] = static_cast<double>(text.size());
}

void BM_Parse(benchmark::State& state) { parse_program(state, program_text(state.range(0)), true); }

// The grammar engine alone (parse tree, no program tree): shows how the time divides.
void BM_Grammar(benchmark::State& state) {
    const std::string& text = program_text(state.range(0));
    for (auto _ : state) {
        auto tree = orinth::OrinthParser::parse(orinth::Rule::program, text);
        if (!tree) state.SkipWithError("unexpected parse failure");
        benchmark::DoNotOptimize(tree);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The whole input is read before the last root turns out to lack its closing brace: the error is
// at the very end, and everything built so far is thrown away.
void BM_ParseErrorAtEnd(benchmark::State& state) {
    static std::map<std::int64_t, std::string> programs;
    auto& text = programs[state.range(0)];
    if (text.empty()) {
        text = program(static_cast<std::size_t>(state.range(0)));
        text.resize(text.rfind('}'));
    }
    parse_program(state, text, false);
}

// The program tree's JSON text: through the document (build, then write) and written directly.
void tree_json(benchmark::State& state, bool direct) {
    const orinth::OrinthProgram& program = parsed_program(state.range(0));
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = direct ? orinth::write_program_json(program, false)
                                  : orinth::write_json(orinth::to_json(program));
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The linter over a parsed program: its checks and the warnings' texts.
void BM_Lint(benchmark::State& state) {
    const orinth::OrinthProgram& program = parsed_program(state.range(0));
    std::size_t warnings = 0;
    for (auto _ : state) {
        auto found = orinth::lint(program);
        warnings = found.size();
        benchmark::DoNotOptimize(found);
    }
    state.counters["warnings"] = static_cast<double>(warnings);
}

// Programs shaped so that a check per read or per node that walks the root, the node or the code
// again would take seconds (each about 0.5 MB, 20,000 nodes or bindings): every node of a chain
// reads an output far up the chain; two writers for each address; one node binding 20,000 inputs
// whose condition and code name 20,000 addresses it does not bind; one with 20,000 outputs that
// its assertion reads.
std::string lint_shape(std::int64_t shape) {
    constexpr int n = 20000;
    std::string text = "§ROOT 0x1 {\n";
    auto list = [](const char* format_head, const char* tail, int count) {
        std::string out;
        for (int i = 0; i < count; ++i) out += (i ? ", " : "") + std::string(format_head) + std::to_string(i) + tail;
        return out;
    };
    switch (shape) {
        case 0:
            for (int i = 1; i <= n; ++i)
                text += "  §ACT 0x" + std::to_string(i) + " { ::IN { $a: Ref($v" + std::to_string(i - 1) +
                        ") } ::EXEC<TEXT> { t } ::OUT { $v" + std::to_string(i) + ": Type<String> } ::VALIDATE { ASSERT $v" +
                        std::to_string(i) + " == $v1 OR WARN } }\n";
            break;
        case 1:
            for (int i = 1; i <= n; ++i)
                text += "  §ACT 0x" + std::to_string(i) + " { ::EXEC<TEXT> { t } ::OUT { $s" + std::to_string(i / 2) +
                        ": Type<String>, $s" + std::to_string(i) + ": Type<String> } }\n";
            break;
        case 2: {
            std::string code;
            for (int i = 0; i < n; ++i) code += " $z" + std::to_string(i);
            text += "  §ACT 0x1 { ::IN { " + list("$i", ": 1", n) + " } ::CONDITION { len(" + list("$u", "", n) +
                    ") > 0 } ::EXEC<PYTHON> {" + code + " } }\n";
            break;
        }
        default:
            text += "  §ACT 0x1 { ::EXEC<TEXT> { t } ::OUT { " + list("$o", ": Type<Int>", n) +
                    " } ::VALIDATE { ASSERT len(" + list("$o", "", n) + ") > 0 OR WARN } }\n";
    }
    return text + "}\n";
}

void BM_LintShapes(benchmark::State& state) {
    static std::map<std::int64_t, orinth::OrinthProgram> programs;
    auto& program = programs[state.range(0)];
    if (program.roots.empty()) program = *orinth::parse_orinth(lint_shape(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(orinth::lint(program));
}

void BM_TreeJsonDocument(benchmark::State& state) { tree_json(state, false); }
void BM_TreeJsonDirect(benchmark::State& state) { tree_json(state, true); }

BENCHMARK(BM_Parse)->Arg(1 << 10)->Arg(100 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Grammar)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseErrorAtEnd)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Lint)->Arg(2 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LintShapes)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TreeJsonDocument)->Arg(2 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TreeJsonDirect)->Arg(2 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--write-program") == 0) {
        const std::string text = program(std::strtoull(argv[2], nullptr, 10));
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
