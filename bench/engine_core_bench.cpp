// Engine core speed: dependency ordering of large roots and expression evaluation over large ledgers.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "kernel/executor/eval.hpp"
#include "kernel/analysis/ordering.hpp"

namespace orinth {
namespace {

// Times dependency scheduling over generated graphs and the evaluation of one fixed-size
// expression over ledgers of growing size. For scheduling, a shape and a node count become blocks,
// the blocks become a node list, and schedule_root works on that list. For evaluation, a ledger is
// filled first and the expression draws its addresses from the same key range. Graphs, ledgers and
// expressions are built before the timed loops, from fixed random seeds.
std::string out_address(std::size_t i) { return "$out" + std::to_string(i); }

// Only depends_on and outputs tie the nodes together; inputs stay unset. The id is the decimal
// index behind a "0x" prefix, so node 12 is "0x12".
ActionNode make_node(std::size_t i, std::vector<std::string> reads) {
    ActionNode node;
    node.id = "0x" + std::to_string(i);
    node.depends_on = std::move(reads);
    node.outputs = std::vector<OutputBinding>{{out_address(i), OrinthType::JSON, {}}};
    return node;
}

enum class Shape { Chain, Wide, Random };

// A root's blocks: every node writes one address; what it reads depends on the shape.
std::vector<Block> make_root(Shape shape, std::size_t n) {
    // The fixed seed gives the same graph for the same size on every run, so timings can be
    // compared.
    std::mt19937_64 random(42);
    std::vector<Block> blocks;
    blocks.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<std::string> reads;
        switch (shape) {
            case Shape::Chain:
                // Node 0 reads nothing: i - 1 would wrap around there. Every later node waits for
                // the one before it.
                if (i > 0) reads.push_back(out_address(i - 1));
                break;
            case Shape::Wide:
                reads.push_back("$context");  // provided by no node
                break;
            // Node 0 gets no reads, which also keeps random() % i from dividing by zero. Draws may
            // repeat: node 1 can only read $out0, and lists it three times.
            case Shape::Random:
                // Up to three earlier nodes, so the graph is acyclic with many levels.
                for (int k = 0; k < 3 && i > 0; ++k) reads.push_back(out_address(random() % i));
                break;
        }
        blocks.emplace_back(make_node(i, std::move(reads)));
    }
    return blocks;
}

// The node list is made once, outside the loop, so the time covers schedule_root and freeing its
// result.
void sort_bench(benchmark::State& state, Shape shape) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<Block> blocks = make_root(shape, n);
    auto nodes = action_nodes(blocks);
    for (auto _ : state) {
        auto schedule = schedule_root(nodes);
        if (!schedule) state.SkipWithError(schedule.error().c_str());
        benchmark::DoNotOptimize(schedule);
    }
    // Complexity() fits its growth curve against this node count.
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// What the driver does per root: the node list, then its schedule (levels and producers).
void ordering_bench(benchmark::State& state, Shape shape) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<Block> blocks = make_root(shape, n);
    for (auto _ : state) {
        // Inside the loop on purpose: building the list is part of the measured cost here.
        auto nodes = action_nodes(blocks);
        auto schedule = schedule_root(nodes);
        benchmark::DoNotOptimize(schedule);
    }
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_TopologicalSortChain(benchmark::State& state) { sort_bench(state, Shape::Chain); }
void BM_TopologicalSortWide(benchmark::State& state) { sort_bench(state, Shape::Wide); }
void BM_TopologicalSortRandomDag(benchmark::State& state) { sort_bench(state, Shape::Random); }
void BM_FullOrderingRandomDag(benchmark::State& state) { ordering_bench(state, Shape::Random); }

BENCHMARK(BM_TopologicalSortChain)->Arg(50'000)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_TopologicalSortWide)->Arg(50'000)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_TopologicalSortRandomDag)->Arg(50'000)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_FullOrderingRandomDag)->Arg(50'000)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->Complexity();

ExprPtr box(Expr e) { return std::make_shared<const Expr>(std::move(e)); }

// A left-leaning chain of 49 arithmetic operators over ledger addresses and literals, compared
// with 0 at the end: 50 operators, 25 ledger reads.
Expr fifty_operator_expression(std::size_t ledger_size) {
    std::mt19937_64 random(7);
    auto leaf = [&](std::size_t i) {
        // The modulo keeps every address within $k0 to $k(ledger_size - 1), the keys the
        // benchmarks write.
        if (i % 2 == 0) return Expr{Expr::Address{"$k" + std::to_string(random() % ledger_size)}};
        return Expr{Expr::Int{static_cast<std::int64_t>(i + 1)}};
    };
    const BinOperator ops[] = {BinOperator::Add, BinOperator::Mul, BinOperator::Sub, BinOperator::Div};
    Expr expr = leaf(0);
    // ops[i % 4] picks Div at i = 3, 7, 11 and so on, where i is odd and the leaf is the literal i
    // + 1, so the divisors are 4, 8, 12 up to 48 and never zero or a ledger value. The tree so far
    // is moved into the new left operand, not copied.
    for (std::size_t i = 1; i < 50; ++i) expr = Expr{Expr::BinOp{box(std::move(expr)), ops[i % 4], box(leaf(i))}};
    return Expr{Expr::BinOp{box(std::move(expr)), BinOperator::Gt, box(Expr{Expr::Int{0}})}};
}

void BM_EvalFiftyOperators(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    StateLedger ledger;
    for (std::size_t i = 0; i < n; ++i) (void)ledger.write("$k" + std::to_string(i), Json(1.0 + static_cast<double>(i)));
    Expr expr = fifty_operator_expression(n);
    for (auto _ : state) {
        auto value = eval_expr(expr, ledger);
        if (!value) state.SkipWithError(value.error().c_str());
        benchmark::DoNotOptimize(value);
    }
}
// No complexity fit: the expression keeps its 50 operators at each size, so a change in time
// reflects the ledger's size.
BENCHMARK(BM_EvalFiftyOperators)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

// The same expression read through a task's overlay (reads fall through to the level's ledger).
void BM_EvalFiftyOperatorsOverlay(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    StateLedger base;
    for (std::size_t i = 0; i < n; ++i) (void)base.write("$k" + std::to_string(i), Json(1.0 + static_cast<double>(i)));
    // Nothing is written to the overlay, so each of the expression's reads has to go through to
    // base.
    StateLedger task = StateLedger::overlay_on(base);
    Expr expr = fifty_operator_expression(n);
    for (auto _ : state) {
        auto value = eval_expr(expr, task);
        benchmark::DoNotOptimize(value);
    }
}
BENCHMARK(BM_EvalFiftyOperatorsOverlay)->Arg(1'000)->Arg(10'000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orinth

BENCHMARK_MAIN();
