// Safety gate: admission against the ceiling, the refusal text, display labels and short forms.
#include <gtest/gtest.h>

#include "kernel/executor/safety.hpp"

namespace orinth {
namespace {

// Checks the gate that compares a node's declared level with a ceiling, and the two texts that
// show a level to people. The helper builds a bare node in one of three states: a level in its
// meta, a meta without a level, or no meta. The gate's result is true when the node is admitted
// and otherwise carries the refusal text in error(). A node without a level passes under every
// ceiling tried and is displayed as L0, so the gate and the display agree on what a missing level
// means.
ActionNode with_level(std::string id, std::optional<SafetyLevel> level, bool has_meta = true) {
    ActionNode node;
    node.id = std::move(id);
    if (has_meta) node.meta = MetaBlock{"std.proc.transform", level, {}, {}, {}, {}};
    return node;
}

TEST(Safety, AdmitsUpToTheCeiling) {
    using L = SafetyLevel;
    // The loops step through the levels as integers, so the enumerators must stay consecutive and
    // in rising order. A level is admitted at its own ceiling: L2 passes under L2 to L4 and is
    // refused under L0 and L1.
    for (int c = L::L0Pure; c <= L::L4SystemRoot; ++c) {
        SafetyLevel ceiling(static_cast<L::Value>(c));
        for (int d = L::L0Pure; d <= L::L4SystemRoot; ++d) {
            SafetyLevel declared(static_cast<L::Value>(d));
            EXPECT_EQ(check_safety(with_level("n", declared), ceiling).has_value(), d <= c)
                << declared.name() << " under " << ceiling.name();
        }
        EXPECT_TRUE(check_safety(with_level("n", std::nullopt), ceiling)) << "meta without _safety";
        EXPECT_TRUE(check_safety(with_level("n", std::nullopt, false), ceiling)) << "no meta";
    }
}

TEST(Safety, RefusalMessage) {
    auto refused = check_safety(with_level("0xA1", SafetyLevel::L3NetEgress), SafetyLevel::L2StateMod);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Node 0xA1 requires L3 (Net-Egress) but auto-approve is set to L2 (State-Mod). Execution blocked.");

    // The refusal names the node's level first and the ceiling second.
    refused = check_safety(with_level("n", SafetyLevel::L4SystemRoot), SafetyLevel::L0Pure);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Node n requires L4 (System-Root) but auto-approve is set to L0 (Pure). Execution blocked.");

    refused = check_safety(with_level("r", SafetyLevel::L1ReadOnly), SafetyLevel::L0Pure);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "Node r requires L1 (Read-Only) but auto-approve is set to L0 (Pure). Execution blocked.");
}

TEST(Safety, LabelsAndShortForms) {
    struct Case {
        ActionNode node;
        std::string_view label;
        std::string_view short_form;
    };
    const Case cases[] = {
        {with_level("a", SafetyLevel::L0Pure), "L0 (Pure)", "l0"},
        {with_level("b", SafetyLevel::L1ReadOnly), "L1 (Read-Only)", "l1"},
        {with_level("c", SafetyLevel::L2StateMod), "L2 (State-Mod)", "l2"},
        {with_level("d", SafetyLevel::L3NetEgress), "L3 (Net-Egress)", "l3"},
        {with_level("e", SafetyLevel::L4SystemRoot), "L4 (System-Root)", "l4"},
        {with_level("f", std::nullopt), "L0 (Pure)", "l0"},
        {with_level("g", std::nullopt, false), "L0 (Pure)", "l0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(safety_label(c.node), c.label) << c.node.id;
        EXPECT_EQ(safety_short_form(c.node), c.short_form) << c.node.id;
    }
}

}  // namespace
}  // namespace orinth
