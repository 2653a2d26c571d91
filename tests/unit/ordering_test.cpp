// Dependency ordering: output map, levels (diamond, release order, cycles, duplicates), producer lists,
// and the schedule of random graphs.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "kernel/analysis/ordering.hpp"

namespace orinth {
namespace {

// Builds a node from plain lists: reads become the dependency entries exactly as given, duplicates
// included, and each write becomes one output. The parameters are taken by value so that
// temporaries can be moved straight in.
ActionNode node(std::string id, std::vector<std::string> reads, std::vector<std::string> writes) {
    ActionNode n;
    n.id = std::move(id);
    n.depends_on = std::move(reads);
    // A node without writes keeps outputs unset rather than holding an empty list, so code that
    // walks the outputs has to test the optional first, as the random graph test does.
    if (!writes.empty()) {
        n.outputs.emplace();
        for (auto& address : writes) n.outputs->push_back({std::move(address), OrinthType::JSON, {}});
    }
    return n;
}

using Levels = std::vector<std::vector<std::string>>;

// Orders the nodes of one root's blocks, as the driver does: the levels by node id.
Result<Levels> order(const std::vector<Block>& blocks) {
    const auto nodes = action_nodes(blocks);
    // The schedule speaks in indices into this nodes list, so the same list has to be used to turn
    // them back into ids. The list holds pointers, hence ids are read while the blocks are still
    // alive.
    auto schedule = schedule_root(nodes);
    // The error text is passed on unchanged, because the failure test compares it word for word.
    if (!schedule) return fail(schedule.error());
    Levels levels;
    for (std::size_t k = 0; k < schedule->levels.size(); ++k) {
        auto& ids = levels.emplace_back();
        // Ids are kept in the order the schedule gives within a level and are not sorted, so a
        // test comparing whole levels also checks that order.
        for (std::uint32_t i : schedule->levels[k]) ids.push_back(nodes[i]->id);
    }
    return levels;
}

// The ids of the producers of each node, by the schedule.
std::vector<std::vector<std::string>> producers(const std::vector<Block>& blocks) {
    const auto nodes = action_nodes(blocks);
    auto schedule = schedule_root(nodes);
    std::vector<std::vector<std::string>> lists;
    // A failed schedule yields no lists at all, which differs from one empty list per node, so an
    // unexpected failure still breaks the comparison in the caller.
    if (!schedule) return lists;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        // The entry is added before its producers are looked up, so a node without producers still
        // gets an empty list and position i keeps meaning node i.
        auto& ids = lists.emplace_back();
        for (std::uint32_t p : schedule->producers_of(i)) ids.push_back(nodes[p]->id);
    }
    return lists;
}

// Wraps each node in a block of its own, in the given order, so a node's position in the argument
// is also its index in the node list.
std::vector<Block> actions(std::vector<ActionNode> nodes) {
    std::vector<Block> blocks;
    for (auto& n : nodes) blocks.emplace_back(std::move(n));
    return blocks;
}

TEST(Ordering, NodeListTakesActionAndParallelBlocksInOrder) {
    std::vector<Block> blocks;
    // Context, request and failure blocks add nothing to the list, while a parallel block puts its
    // members in at its own place: b and c land at indices 1 and 2, and d at 3.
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
    // Without nodes the schedule succeeds with zero levels, not with one empty level.
    cases.push_back({"no action nodes", {Block(ContextBlock{})}, {}});
    cases.push_back({"diamond",
                     actions({node("A", {}, {"$a"}), node("B", {"$a"}, {"$b"}), node("C", {"$a"}, {"$c"}),
                              node("D", {"$b", "$c"}, {})}),
                     {{"A"}, {"B", "C"}, {"D"}}});
    // C is listed before B, so it comes first in the second level. D sits at index 1 but still
    // comes last, since it waits for both.
    cases.push_back({"dependents in recording order",
                     actions({node("A", {}, {"$a"}), node("D", {"$b", "$c"}, {}), node("C", {"$a"}, {"$c"}),
                              node("B", {"$a"}, {"$b"})}),
                     {{"A"}, {"C", "B"}, {"D"}}});
    // A is handled before B, so it releases D (index 3) before B releases C (index 2). Sorting the
    // level by index would give C, D and fail here.
    cases.push_back({"later levels in release order, no other tie-break",
                     actions({node("A", {}, {"$a"}), node("B", {}, {"$b"}), node("C", {"$b"}, {}),
                              node("D", {"$a"}, {})}),
                     {{"A", "B"}, {"D", "C"}}});
    cases.push_back({"context address gives in-degree 0",
                     actions({node("A", {"$from_context"}, {"$a"}), node("B", {"$a", "$elsewhere"}, {})}),
                     {{"A"}, {"B"}}});
    // Y reads $p and so lands in the second level, which pushes Z to the third. Had Z waited for X
    // instead, it would have appeared next to Y.
    cases.push_back({"duplicate producers: readers wait for the later one only",
                     actions({node("X", {}, {"$v"}), node("P", {}, {"$p"}), node("Y", {"$p"}, {"$v"}),
                              node("Z", {"$v"}, {})}),
                     {{"X", "P"}, {"Y"}, {"Z"}}});
    // B names A twice through two addresses. Both entries have to be released by A, and B must
    // still appear just once, directly after it.
    cases.push_back({"two reads of one producer",
                     actions({node("A", {}, {"$x", "$y"}), node("B", {"$x", "$y"}, {}), node("C", {"$x"}, {})}),
                     {{"A"}, {"B", "C"}}});
    // Sharing a parallel block does not tie its members together: C has no reads and joins A in
    // the first level, while B waits for $a.
    cases.push_back({"parallel block members order like any other",
                     {Block(node("A", {}, {"$a"})),
                      Block(ParallelBlock{std::nullopt, {node("B", {"$a"}, {"$b"}), node("C", {}, {})}}),
                      Block(node("D", {"$b"}, {}))},
                     {{"A", "C"}, {"B"}, {"D"}}});
    for (const Case& c : cases) {
        auto levels = order(c.blocks);
        // An assertion is used here because the next line dereferences the result; a mere level
        // mismatch lets the remaining cases run.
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
    // One unschedulable node fails the whole root: R in the third case could run first, yet no
    // partial levels come back. Repeated ids give the same error as a cycle, even when no node
    // reads anything.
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

TEST(Ordering, ProducerLists) {
    // One entry per dependency entry whose address a node of the root writes, in entry order,
    // duplicates kept; the later writer of an address is its producer.
    std::vector<Block> blocks = actions({node("W", {}, {"$x"}), node("A", {}, {"$x", "$y"}),
                                         node("B", {"$x", "$ctx", "$y", "$x"}, {"$b"}), node("C", {"$b"}, {"$z"}),
                                         node("D", {"$x", "$z", "$x"}, {})});
    // W and A both write $x, and A comes later, so B's reads $x, $ctx, $y, $x become A, nothing,
    // A, A. W is nobody's producer.
    EXPECT_EQ(producers(blocks),
              (std::vector<std::vector<std::string>>{{}, {}, {"A", "A", "A"}, {"B"}, {"A", "C", "A"}}));
}

// On random graphs with shared addresses and outside reads, an acyclic schedule holds every node
// once, puts each node one level after its latest producer, and names as producers exactly the
// last writers of the addresses the node reads; a cyclic one fails.
TEST(Ordering, ScheduleOfRandomGraphs) {
    // A fixed seed with plain remainders gives the same graphs on each run; the standard fixes
    // this engine's sequence, but not the results of the library distributions.
    std::mt19937 random(11);
    int scheduled = 0, cyclic = 0;
    for (int graph = 0; graph < 60; ++graph) {
        const int count = 1 + static_cast<int>(random() % 60);
        std::vector<ActionNode> made;
        for (int i = 0; i < count; ++i) {
            std::vector<std::string> reads, writes;
            // Addresses are shared by several writers; reads of later writers make some graphs cyclic.
            for (int r = static_cast<int>(random() % 4); r > 0; --r) reads.push_back("$v" + std::to_string(random() % 40));
            for (int w = static_cast<int>(random() % 3); w > 0; --w) writes.push_back("$v" + std::to_string(random() % 40));
            made.push_back(node("n" + std::to_string(i), std::move(reads), std::move(writes)));
        }
        const std::vector<Block> blocks = actions(std::move(made));
        const auto nodes = action_nodes(blocks);
        // Walking the nodes in ascending order and overwriting leaves the highest writing index
        // for each address.
        std::map<std::string, std::size_t> last_writer;
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i]->outputs)
                for (const auto& output : *nodes[i]->outputs) last_writer[output.address] = i;
        std::vector<std::vector<std::size_t>> expected(nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i)
            for (const auto& address : nodes[i]->depends_on)
                if (auto found = last_writer.find(address); found != last_writer.end()) expected[i].push_back(found->second);

        // Levels as the longest chain of producers before each node; none when that never ends.
        std::vector<int> level(nodes.size(), 0);
        bool settled = false;
        // Without a cycle a chain has at most n - 1 steps, so n + 1 rounds leave room for a final
        // one that changes nothing. With a cycle some level rises in every round and settled stays
        // false; a single node reading its own output shows this in both of its rounds.
        for (std::size_t round = 0; round <= nodes.size() && !settled; ++round) {
            settled = true;
            for (std::size_t i = 0; i < nodes.size(); ++i)
                for (std::size_t p : expected[i])
                    if (level[i] < level[p] + 1) level[i] = level[p] + 1, settled = false;
        }
        auto schedule = schedule_root(nodes);
        const std::string what = "graph " + std::to_string(graph);
        ASSERT_EQ(schedule.has_value(), settled) << what;
        if (!schedule) {
            ++cyclic;
            EXPECT_EQ(schedule.error(), "Circular dependency detected in action nodes") << what;
            continue;
        }
        ++scheduled;
        std::vector<int> seen(nodes.size(), 0);
        for (std::size_t k = 0; k < schedule->levels.size(); ++k)
            for (std::uint32_t i : schedule->levels[k]) {
                // Counting visits lets the comparison with all ones below catch both a node left
                // out (0) and one scheduled twice (2).
                ++seen[i];
                EXPECT_EQ(level[i], static_cast<int>(k)) << what << ", node " << i;
            }
        EXPECT_EQ(seen, std::vector<int>(nodes.size(), 1)) << what;
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            const auto got = schedule->producers_of(i);
            // The indices are copied into a vector of the expected element type, so order and
            // duplicates are compared as well as membership.
            EXPECT_EQ(std::vector<std::size_t>(got.begin(), got.end()), expected[i]) << what << ", node " << i;
        }
    }
    // Both outcomes are met: some random graphs are acyclic, some are not.
    EXPECT_GT(scheduled, 3);
    // Changing the seed, the node counts or the address range shifts this mix; without these
    // bounds one of the two branches above could go untested unnoticed.
    EXPECT_GT(cyclic, 3);
}

}  // namespace
}  // namespace orinth
