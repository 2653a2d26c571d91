// Reading a node's failure settings from its meta extras: durations, limits, what does not read.
#include <gtest/gtest.h>

#include "kernel/analysis/node_policy.hpp"
#include "kernel/lint/failure_settings.hpp"
#include "kernel/lint/lint.hpp"
#include "kernel/parser/parse.hpp"

namespace {

using orinth::Milliseconds;

TEST(NodePolicy, Durations) {
    struct Case {
        std::string text;
        std::int64_t ms;  // 0: refused
    };
    // A bare number means seconds, so "45" is 45'000 ms. Signs, fractions, inner spaces, unknown
    // units and a missing number are refused; "400d" is refused for its size, as is a number too
    // large for 64 bits.
    const std::vector<Case> cases = {
        {"250ms", 250}, {"30s", 30'000}, {"10m", 600'000}, {"2h", 7'200'000}, {"1d", 86'400'000}, {"45", 45'000},
        {"0s", 0},      {"", 0},         {"s", 0},         {"-5s", 0},        {"1.5s", 0},        {"10 m", 0},
        {"3w", 0},      {"400d", 0},     {"99999999999999999999s", 0},
    };
    for (const auto& c : cases) {
        auto parsed = orinth::parse_duration(c.text);
        // Zero can mark a refusal in this table because "0s" is itself refused, so no accepted
        // duration is 0 ms. In the other branch value_or(0) turns an unexpected refusal into a
        // failed comparison instead of a read of an empty result.
        if (c.ms == 0)
            EXPECT_FALSE(parsed) << c.text;
        else
            EXPECT_EQ(parsed.value_or(Milliseconds(0)).count(), c.ms) << c.text;
    }
    // The text uses a larger unit only where it divides evenly: 1'500 ms is no whole number of
    // seconds and stays in milliseconds, while 600'000 ms becomes 10 min.
    EXPECT_EQ(orinth::duration_text(Milliseconds(30'000)), "30 s");
    EXPECT_EQ(orinth::duration_text(Milliseconds(1'500)), "1500 ms");
    EXPECT_EQ(orinth::duration_text(Milliseconds(600'000)), "10 min");
}

orinth::ActionNode node_with(const std::string& meta) {
    // The check is EXPECT rather than ASSERT because gtest's fatal assertions need a function that
    // returns void. The node is returned by value, so it outlives the parsed program.
    auto program = orinth::parse_orinth("§ROOT 0x1 { §ACT 0x2 { ::META { " + meta + " } ::EXEC<TEXT> { x } } }");
    EXPECT_TRUE(program) << program.error();
    return std::get<orinth::ActionNode>(program->roots[0].blocks[0]);
}

TEST(NodePolicy, ExtrasAndTheirProblems) {
    auto good = node_with(R"(_retries: 3, _timeout: "500ms", _cache: "10m")");
    auto policy = orinth::node_policy(good);
    EXPECT_EQ(policy.retries, 3u);
    EXPECT_EQ(policy.timeout, Milliseconds(500));
    EXPECT_EQ(policy.cache, Milliseconds(600'000));
    EXPECT_TRUE(orinth::policy_problems(good).empty());

    // A number of seconds is a duration too.
    EXPECT_EQ(orinth::node_policy(node_with("_timeout: 2")).timeout, Milliseconds(2000));

    // One unreadable value for each extra: 11 is one past the largest retry count, "soon" has no
    // number, and true is neither text nor a number. Each falls back as if unset, to 0 retries, no
    // timeout and no cache.
    auto bad = node_with(R"(_retries: 11, _timeout: "soon", _cache: true)");
    policy = orinth::node_policy(bad);
    EXPECT_EQ(policy.retries, 0u);
    EXPECT_FALSE(policy.timeout);
    EXPECT_FALSE(policy.cache);
    // Problems come in the order retries, timeout, cache, which the indexes below rely on.
    auto problems = orinth::policy_problems(bad);
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[0].key, "_retries");
    EXPECT_EQ(problems[0].message, "_retries must be a whole number from 0 to 10");
    EXPECT_EQ(problems[1].message, R"(_timeout must be a duration such as "30s", "500ms" or "10m")");
    EXPECT_EQ(problems[2].key, "_cache");
    for (const char* meta : {R"(_retries: "3")", "_retries: -1", "_retries: 1.5"})
        EXPECT_EQ(orinth::policy_problems(node_with(meta)).size(), 1u) << meta;
    EXPECT_TRUE(orinth::policy_problems(node_with(R"(_intent: "x")")).empty());
}

// `orinth check` and the validate answers name the extras the engine would ignore, at the node.
TEST(NodePolicy, LintNamesUnreadableExtras) {
    auto program = orinth::parse_orinth(
        "§ROOT 0x1 {\n  §ACT 0x2 { ::META { _intent: \"a.b\", _retries: \"many\", _timeout: \"30s\" } ::EXEC<TEXT> { x } }\n}");
    ASSERT_TRUE(program) << program.error();
    auto warnings = orinth::lint(*program);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].line, 2u);
    EXPECT_EQ(warnings[0].message,
              "node 0x2: _retries must be a whole number from 0 to 10; the engine ignores this _retries");
}

// What a run request would ask that the program does not have: inputs no node reads (a Ref, a
// condition or an assertion reading it counts) and a re-run start that names no node.
TEST(NodePolicy, RequestWarnings) {
    auto program = orinth::parse_orinth(
        "§ROOT 0x1 {\n  §ACT 0x2 { ::IN { $v: Ref($price) } ::CONDITION { $mode == 1 } ::EXEC<TEXT> { x }\n"
        "    ::VALIDATE { ASSERT $limit > 0 OR WARN } }\n}");
    ASSERT_TRUE(program) << program.error();
    struct Case {
        orinth::Json inputs;
        std::optional<std::string> from;
        std::vector<std::string> messages;
    };
    // The first request passes because a Ref, a condition and an assertion each read one of its
    // inputs. "failed" is accepted as a start without being a node id, while 0x3 is looked up and
    // not found. An absent start is not checked.
    const std::vector<Case> cases = {
        {orinth::Json{{"$price", 1}, {"$mode", 1}, {"$limit", 2}}, "0x2", {}},
        {orinth::Json{{"$prize", 1}}, "failed", {"Input $prize is not read by any node"}},
        {orinth::Json::object(), "0x3", {"Re-run from 0x3: the program has no such node"}},
        {orinth::Json::object(), std::nullopt, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> messages;
        for (const auto& warning : orinth::request_warnings(*program, c.inputs, c.from)) {
            EXPECT_EQ(warning.line, 0u);
            messages.push_back(warning.message);
        }
        EXPECT_EQ(messages, c.messages) << orinth::write_json(c.inputs);
    }
}

}  // namespace
