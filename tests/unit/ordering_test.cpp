// Dependency ordering: output map, levels (diamond, release order, cycles, duplicates), producer lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kernel/executor/ordering.hpp"

namespace orinth {
namespace {

ActionNode node(std::string id, std::vector<std::string> reads, std::vector<std::string> writes) {
    ActionNode n;
    n.id = std::move(id);
    n.depends_on = std::move(reads);
    if (!writes.empty()) {
        n.outputs.emplace();
        for (auto& address : writes) n.outputs->push_back({std::move(address), OrinthType::JSON, {}});
    }
    return n;
}

// Orders the nodes of one root's blocks, as the driver does.
Result<Levels> order(const std::vector<Block>& blocks) {
    return topological_sort(action_nodes(blocks), build_output_map(blocks));
}

std::vector<Block> actions(std::vector<ActionNode> nodes) {
    std::vector<Block> blocks;
    for (auto& n : nodes) blocks.emplace_back(std::move(n));
    return blocks;
}

TEST(Ordering, NodeListTakesActionAndParallelBlocksInOrder) {
    std::vector<Block> blocks;
    blocks.emplace_back(ContextBlock{std::nullopt, {}, {}});
    blocks.emplace_back(node("a", {}, {}));
    blocks.emplace_back(ParallelBlock{"p", {node("b", {}, {}), node("c", {}, {})}});
    blocks.emplace_back(RequestBlock{});
    blocks.emplace_back(FailureBlock{});
    blocks.emplace_back(node("d", {}, {}));
    std::vector<std::string> ids;
    for (const ActionNode* n : action_nodes(blocks)) ids.push_back(n->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST(Ordering, OutputMapKeepsTheLastProducer) {
    std::vector<Block> blocks = actions({node("x", {}, {"$v", "$only_x"}), node("y", {}, {"$v"})});
    OutputMap map = build_output_map(blocks);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at("$v"), "y");
    EXPECT_EQ(map.at("$only_x"), "x");
}

TEST(Ordering, Levels) {
    struct Case {
        const char* what;
        std::vector<Block> blocks;
        Levels expected;
    };
    std::vector<Case> cases;
    cases.push_back({"no action nodes", {Block(ContextBlock{})}, {}});
    cases.push_back({"diamond",
                     actions({node("A", {}, {"$a"}), node("B", {"$a"}, {"$b"}), node("C", {"$a"}, {"$c"}),
                              node("D", {"$b", "$c"}, {})}),
                     {{"A"}, {"B", "C"}, {"D"}}});
    cases.push_back({"dependents in recording order",
                     actions({node("A", {}, {"$a"}), node("D", {"$b", "$c"}, {}), node("C", {"$a"}, {"$c"}),
                              node("B", {"$a"}, {"$b"})}),
                     {{"A"}, {"C", "B"}, {"D"}}});
    cases.push_back({"later levels in release order, no other tie-break",
                     actions({node("A", {}, {"$a"}), node("B", {}, {"$b"}), node("C", {"$b"}, {}),
                              node("D", {"$a"}, {})}),
                     {{"A", "B"}, {"D", "C"}}});
    cases.push_back({"context address gives in-degree 0",
                     actions({node("A", {"$from_context"}, {"$a"}), node("B", {"$a", "$elsewhere"}, {})}),
                     {{"A"}, {"B"}}});
    cases.push_back({"duplicate producers: readers wait for the later one only",
                     actions({node("X", {}, {"$v"}), node("P", {}, {"$p"}), node("Y", {"$p"}, {"$v"}),
                              node("Z", {"$v"}, {})}),
                     {{"X", "P"}, {"Y"}, {"Z"}}});
    cases.push_back({"two reads of one producer",
                     actions({node("A", {}, {"$x", "$y"}), node("B", {"$x", "$y"}, {}), node("C", {"$x"}, {})}),
                     {{"A"}, {"B", "C"}}});
    cases.push_back({"parallel block members order like any other",
                     {Block(node("A", {}, {"$a"})),
                      Block(ParallelBlock{std::nullopt, {node("B", {"$a"}, {"$b"}), node("C", {}, {})}}),
                      Block(node("D", {"$b"}, {}))},
                     {{"A", "C"}, {"B"}, {"D"}}});
    for (const Case& c : cases) {
        auto levels = order(c.blocks);
        ASSERT_TRUE(levels) << c.what << ": " << levels.error();
        EXPECT_EQ(*levels, c.expected) << c.what;
    }
}

TEST(Ordering, IndependentNodesShareTheFirstLevel) {
    auto levels = order(actions({node("a", {}, {"$a"}), node("b", {}, {"$b"}), node("c", {}, {})}));
    ASSERT_TRUE(levels);
    ASSERT_EQ(levels->size(), 1u);
    auto first = levels->front();
    std::sort(first.begin(), first.end());  // the order inside the first level is not promised
    EXPECT_EQ(first, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(Ordering, CyclesAndDuplicateIdsFail) {
    const std::pair<const char*, std::vector<Block>> cases[] = {
        {"self reference", actions({node("A", {}, {"$a"}), node("S", {"$s"}, {"$s"})})},
        {"two-node cycle", actions({node("A", {"$b"}, {"$a"}), node("B", {"$a"}, {"$b"})})},
        {"cycle behind a valid prefix",
         actions({node("R", {}, {"$r"}), node("A", {"$r", "$c"}, {"$a"}), node("B", {"$a"}, {"$b"}),
                  node("C", {"$b"}, {"$c"})})},
        {"duplicate ids", actions({node("A", {}, {"$a"}), node("A", {}, {"$b"})})},
        {"duplicate ids without outputs", actions({node("A", {}, {}), node("B", {}, {}), node("A", {}, {})})},
    };
    for (const auto& [what, blocks] : cases) {
        auto levels = order(blocks);
        ASSERT_FALSE(levels) << what;
        EXPECT_EQ(levels.error(), "Circular dependency detected in action nodes") << what;
    }
}

TEST(Ordering, ProducersOutsideTheNodeListAddNothing) {
    // An output map may name a producer that is not among the nodes given.
    std::vector<Block> blocks = actions({node("B", {"$a"}, {})});
    OutputMap map{{"$a", "A"}};
    auto levels = topological_sort(action_nodes(blocks), map);
    ASSERT_TRUE(levels);
    EXPECT_EQ(*levels, (Levels{{"B"}}));
}

TEST(Ordering, ProducerLists) {
    std::vector<Block> blocks = actions({node("A", {}, {"$x", "$y"}), node("B", {"$x", "$ctx", "$y", "$x"}, {"$b"}),
                                         node("C", {"$b"}, {}), node("C", {"$x"}, {})});
    auto nodes = action_nodes(blocks);
    OutputMap map = build_output_map(blocks);
    EXPECT_EQ(producer_list(*nodes[1], map), (std::vector<std::string>{"A", "A", "A"}));
    EXPECT_TRUE(producer_list(*nodes[0], map).empty());
    auto lists = producer_lists(nodes, map);
    EXPECT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists.at("C"), (std::vector<std::string>{"A"}));  // the later node with the id wins
}

// The driver's schedule gives what the id-based ordering and producer lists give, position for id:
// on the hand-made cases above and on random graphs with shared addresses and outside reads.
TEST(Ordering, ScheduleAgreesWithTheOrderingByIds) {
    std::vector<std::pair<std::string, std::vector<Block>>> cases;
    cases.push_back({"no nodes", {}});
    cases.push_back({"diamond", actions({node("A", {}, {"$a"}), node("B", {"$a"}, {"$b"}), node("C", {"$a"}, {"$c"}),
                                         node("D", {"$b", "$c"}, {})})});
    cases.push_back({"later writer wins, repeated reads",
                     actions({node("A", {}, {"$x", "$y"}), node("B", {"$x", "$ctx", "$y", "$x"}, {"$b"}),
                              node("C", {"$b"}, {"$x"}), node("D", {"$x", "$x"}, {})})});
    cases.push_back({"self reference", actions({node("A", {}, {"$a"}), node("S", {"$s"}, {"$s"})})});
    cases.push_back({"two-node cycle", actions({node("A", {"$b"}, {"$a"}), node("B", {"$a"}, {"$b"})})});
    cases.push_back({"duplicate ids without outputs", actions({node("A", {}, {}), node("B", {}, {}), node("A", {}, {})})});
    std::mt19937 random(11);
    for (int graph = 0; graph < 40; ++graph) {
        const int count = 1 + static_cast<int>(random() % 60);
        std::vector<ActionNode> nodes;
        for (int i = 0; i < count; ++i) {
            std::vector<std::string> reads, writes;
            // Addresses are shared by several writers; reads of later writers make some graphs cyclic.
            for (int r = static_cast<int>(random() % 4); r > 0; --r) reads.push_back("$v" + std::to_string(random() % 40));
            for (int w = static_cast<int>(random() % 3); w > 0; --w) writes.push_back("$v" + std::to_string(random() % 40));
            nodes.push_back(node("n" + std::to_string(i), std::move(reads), std::move(writes)));
        }
        cases.push_back({"random graph " + std::to_string(graph), actions(std::move(nodes))});
    }
    int scheduled = 0;
    for (const auto& [what, blocks] : cases) {
        const auto nodes = action_nodes(blocks);
        const OutputMap map = build_output_map(nodes);
        auto by_id = topological_sort(nodes, map);
        auto schedule = schedule_root(nodes);
        ASSERT_EQ(schedule.has_value(), by_id.has_value()) << what;
        if (!by_id) {
            EXPECT_EQ(schedule.error(), by_id.error()) << what;
            continue;
        }
        ++scheduled;
        Levels levels;
        for (std::size_t k = 0; k < schedule->levels.size(); ++k) {
            auto& ids = levels.emplace_back();
            for (std::uint32_t i : schedule->levels[k]) ids.push_back(nodes[i]->id);
        }
        EXPECT_EQ(levels, *by_id) << what;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            std::vector<std::string> producers;
            for (std::uint32_t p : schedule->producers_of(i)) producers.push_back(nodes[p]->id);
            EXPECT_EQ(producers, producer_list(*nodes[i], map)) << what << ", node " << nodes[i]->id;
        }
    }
    // Both outcomes are met: some random graphs are acyclic, some are not.
    EXPECT_GT(scheduled, 3);
    EXPECT_LT(scheduled, static_cast<int>(cases.size()) - 3);
}

}  // namespace
}  // namespace orinth
