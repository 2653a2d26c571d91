// One node end to end: statuses and outputs, typed writes and their withdrawal, console lines, and
// the retry loop healing through a stand-in Messages API on 127.0.0.1.
#include <gtest/gtest.h>

#include "exec_support.hpp"
#include "kernel/llm/messages_healer.hpp"
#include "kernel/executor/node.hpp"
#include "kernel/util/console_writer.hpp"
#include "kernel/util/text.hpp"

namespace {

using namespace exec_test;

// Gives everything written to the stream since it was opened, since it goes back to the start each
// time. The flush and the rewind must come before the read: C requires a repositioning between
// writing and reading on one stream.
std::string read_stream(std::FILE* stream) {
    std::fflush(stream);
    std::rewind(stream);
    std::string text;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, stream)) text.append(buffer, n);
    return text;
}

// Runs single nodes against one ledger, with progress lines sent to a temporary file so that they
// stay apart from standard error. The ledger and the progress file live as long as the test, so
// tests that loop over cases replace the ledger themselves, and progress() returns the lines of
// every attempt made so far.
class NodeTest : public ::testing::Test {
protected:
    void SetUp() override {
        progress_ = std::tmpfile();
        ASSERT_NE(progress_, nullptr);
        config_.progress_stream = progress_;
        // The ceiling of L2 is what makes the L3 node in the status cases come out as BLOCKED,
        // while L0 and L1 nodes run.
        config_.safety_ceiling = SafetyLevel::L2StateMod;
    }
    void TearDown() override {
        std::fclose(progress_);
        // A node must not leave a child process behind, whichever way its test ended; this is
        // checked after every test of the fixture.
        EXPECT_TRUE(child_pids().empty());
    }

    // One attempt without the healing loop. The code is passed beside the node because the code to
    // run can differ from node.code once a repair has replaced it. A null registry turns off
    // intent matching and its warnings.
    NodeTrace attempt(const ActionNode& node, bool with_registry = false) {
        const OslRegistry* registry = with_registry ? &registry_ : nullptr;
        config_.engine = engine();  // a ScopedConfig's, when one is in effect
        config_.healer = std::make_shared<MessagesHealer>(config_.engine);
        return run([&]() { return execute_single_node(node, ledger_, registry, config_, node.code); });
    }
    // The whole loop: attempt, look for a failed RETRY assertion, ask the healer, run the new
    // code. The engine settings are read again on each call and the healer is rebuilt from them,
    // so a key or base URL set by a ScopedConfig in the middle of a test takes effect.
    NodeTrace with_retry(const ActionNode& node) {
        config_.engine = engine();
        config_.healer = std::make_shared<MessagesHealer>(config_.engine);
        return run([&]() { return run_node_with_retry(node, ledger_, &registry_, config_); });
    }
    std::string progress() { return read_stream(progress_); }

    StateLedger ledger_;
    OslRegistry registry_ = OslRegistry::load();
    ExecutionConfig config_;
    std::FILE* progress_ = nullptr;
};

TEST_F(NodeTest, StatusesOutputsAndLedgerWrites) {
    struct Case {
        std::string name;
        ActionNode node;
        std::string status;
        std::string output;  // compact JSON
        bool failed;
        std::string ledger;  // compact JSON after the attempt
    };
    // The ledger as seeded below, in its exported form with sorted keys. Cases that expect it must
    // leave no write behind, whether the node was blocked, skipped, failed in the guest or had its
    // writes withdrawn.
    const std::string seed = R"({"$keep":1,"$r":1,"$zero":0})";
    // A Ref to an address that was never written binds null, and a Python guest without a return
    // gives null, which an untyped output accepts but a String refuses. Int and Float are kept
    // apart: Python's 2.0 stays a float, while JavaScript's arrives as 2 and fails a Float output.
    const std::vector<Case> cases = {
        {"blocked", NodeBuilder("0xA1", GuestLang::Python, "return 1").safety(SafetyLevel::L3NetEgress).out("$x"),
         "BLOCKED",
         R"({"error":"Node 0xA1 requires L3 (Net-Egress) but auto-approve is set to L2 (State-Mod). Execution blocked."})",
         true, seed},
        {"skipped on zero", NodeBuilder("s", GuestLang::Python, "return 1").when(address("$zero")).out("$x"), "SKIPPED",
         R"({"reason":"Condition evaluated to false"})", false, seed},
        {"skipped on empty text", NodeBuilder("s", GuestLang::Python, "return 1").when(string_lit("")), "SKIPPED",
         R"({"reason":"Condition evaluated to false"})", false, seed},
        {"condition holds", NodeBuilder("c", GuestLang::Python, "return 7").when(address("$keep")).out("$x"),
         "COMPLETED", "7", false, R"({"$keep":1,"$r":1,"$x":7,"$zero":0})"},
        {"inputs bound", NodeBuilder("i", GuestLang::Python, "return [$lit, $in, $none]")
                             .literal("$lit", "text")
                             .ref("$in", "$keep")
                             .ref("$none", "$absent")
                             .out("$list", OrinthType::List),
         "COMPLETED", R"(["text",1,null])", false, R"({"$keep":1,"$list":["text",1,null],"$r":1,"$zero":0})"},
        {"guest fails", NodeBuilder("e", GuestLang::Shell, "echo broken >&2; exit 1").out("$x"), "EXEC_ERROR",
         R"({"error":"Shell execution failed:\nbroken"})", true, seed},
        // The first binding is written, the second refused, the third never tried.
        {"type error keeps earlier writes",
         NodeBuilder("t", GuestLang::Python, "return 'text'").out("$a").out("$b", OrinthType::Int).out("$c"),
         "TYPE_ERROR", R"({"error":"Type mismatch for $b: expected Int, got \"text\"","raw_output":"text"})", true,
         R"({"$a":"text","$keep":1,"$r":1,"$zero":0})"},
        {"no result fails a typed output", NodeBuilder("n", GuestLang::Python, "x = 1").out("$s", OrinthType::String),
         "TYPE_ERROR", R"({"error":"Type mismatch for $s: expected String, got null","raw_output":null})", true, seed},
        {"javascript 2.0 is an integer", NodeBuilder("j", GuestLang::JS, "return 2.0;").out("$f", OrinthType::Float),
         "TYPE_ERROR", R"({"error":"Type mismatch for $f: expected Float, got 2","raw_output":2})", true, seed},
        {"python 2.0 is a float", NodeBuilder("p", GuestLang::Python, "return 2.0").out("$f", OrinthType::Float),
         "COMPLETED", "2.0", false, R"({"$f":2.0,"$keep":1,"$r":1,"$zero":0})"},
        // A failed HALT withdraws this attempt's writes: $r gets its earlier value back, $new goes.
        {"halt withdraws outputs",
         NodeBuilder("h", GuestLang::Python, "return 5").out("$r", OrinthType::Int).out("$new").check(
             binary(address("$r"), BinOperator::Gt, integer(10)), HaltAction::Halt),
         "VALIDATION_FAILED", "5", true, seed},
        // An assertion that cannot be evaluated counts as failed.
        {"unevaluable assertion", NodeBuilder("u", GuestLang::Python, "return 5").out("$y").check(
                                      address("$nowhere"), HaltAction::Halt),
         "VALIDATION_FAILED", "5", true, seed},
        {"warn still completes", NodeBuilder("w", GuestLang::Python, "return 5").out("$w").check(
                                     binary(address("$w"), BinOperator::Gt, integer(10)), HaltAction::Warn),
         "COMPLETED", "5", false, R"({"$keep":1,"$r":1,"$w":5,"$zero":0})"},
        {"text node", NodeBuilder("x", GuestLang::Text, "hello").out("$t", OrinthType::String), "COMPLETED",
         R"("hello")", false, R"({"$keep":1,"$r":1,"$t":"hello","$zero":0})"},
    };
    for (const auto& c : cases) {
        // A fresh ledger for each case, since the whole export is compared and a write left by the
        // case before would show up in it.
        ledger_ = StateLedger();
        ASSERT_TRUE(ledger_.write("$keep", 1));
        ASSERT_TRUE(ledger_.write("$r", 1));
        ASSERT_TRUE(ledger_.write("$zero", 0));
        testing::internal::CaptureStderr();
        NodeTrace trace = attempt(c.node);
        // Console lines are written by their own thread: wait for them before reading the capture.
        flush_console_lines(stderr, std::chrono::seconds(10));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(trace.status.name(), c.status) << c.name;
        EXPECT_EQ(write_json(trace.output), c.output) << c.name;
        // The flag is checked apart from the status because it does not follow from "not
        // completed": SKIPPED is no failure, and a WARN assertion that fails still leaves the node
        // completed.
        EXPECT_EQ(trace.failed, c.failed) << c.name;
        EXPECT_EQ(write_json(ledger_.export_json()), c.ledger) << c.name;
        EXPECT_EQ(trace.node, c.node.id) << c.name;
        // A single attempt never asks the healer, so the heal log stays empty even where an
        // assertion failed.
        EXPECT_TRUE(trace.depends_on.empty() && trace.heal_log.empty()) << c.name;
        if (c.name == "warn still completes") {
            EXPECT_EQ(err, "  [WARN] Validation warning in node w\n");
            ASSERT_EQ(trace.validation_results.size(), 1u);
            // The entry holds the assertion in two forms, its parsed tree and its source text,
            // plus the values it read. Here $w was 5, so `$w > 10` is false and the warning is
            // explained by the entry alone.
            EXPECT_EQ(write_json(to_json(trace.validation_results[0])),
                      R"({"action":"WARN","assertion":"BinOp { left: Address(\"$w\"), op: Gt, right: Int(10) }","passed":false,)"
                      R"("reads":{"$w":5},"source":"$w > 10"})");
        } else {
            // Failed HALT assertions, type errors and blocked nodes are reported in the trace
            // only; a line on standard error here means a new console message.
            EXPECT_EQ(err, "") << c.name;
        }
    }
}

// A guest that ran to its end leaves its standard error in the trace entry; a failed guest's is
// in its message already, so its entry has none.
TEST_F(NodeTest, GuestStandardErrorIsKeptWhenTheGuestRanToItsEnd) {
    const struct {
        const char* name;
        ActionNode node;
        const char* status;
        std::optional<std::string> stderr_member;
    } cases[] = {
        {"python", NodeBuilder("p", GuestLang::Python, "import sys\nprint('a\\n  b', file=sys.stderr)\nreturn 1"),
         "COMPLETED", "a\n  b"},
        {"javascript", NodeBuilder("j", GuestLang::JS, "console.error('careful'); return 1;"), "COMPLETED", "careful"},
        {"shell", NodeBuilder("s", GuestLang::Shell, "echo out; echo warn >&2"), "COMPLETED", "warn"},
        {"white space only", NodeBuilder("w", GuestLang::Shell, "printf ' \\n\\t\\n' >&2"), "COMPLETED", std::nullopt},
        {"quiet", NodeBuilder("q", GuestLang::Python, "return 1"), "COMPLETED", std::nullopt},
        {"failed guest", NodeBuilder("f", GuestLang::Shell, "echo broken >&2; exit 1"), "EXEC_ERROR", std::nullopt},
        {"failed assertion after a clean run",
         NodeBuilder("v", GuestLang::Python, "import sys\nprint('rows: 0', file=sys.stderr)\nreturn 0")
             .out("$rows", OrinthType::Int)
             .check(binary(address("$rows"), BinOperator::Gt, integer(0)), HaltAction::Halt),
         "VALIDATION_FAILED", "rows: 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NodeTrace trace = attempt(c.node);
        EXPECT_EQ(trace.status.name(), c.status);
        const Json entry = to_json(trace);
        if (c.stderr_member) {
            // The member must be known to exist before it is indexed, because `entry` is const and
            // a lookup cannot add a missing key.
            ASSERT_TRUE(entry.contains("stderr")) << write_json(entry);
            EXPECT_EQ(entry["stderr"], Json(*c.stderr_member));
        } else {
            // With nothing to show, the member is left out altogether instead of being an empty
            // string.
            EXPECT_FALSE(entry.contains("stderr")) << write_json(entry);
        }
    }
}

TEST(StderrForTrace, KeptUpToTheCapAndSaysWhereItWasCut) {
    const std::string at_cap(trace_stderr_bytes, 'e');
    const std::string cut_line = "\n\u2026 cut: the first ";
    // Trailing white space goes before the length is measured, so the cap plus two line breaks is
    // not cut. In the last case the text is cap - 1 bytes, then 2 for "é" and 4 for "tail", which
    // makes cap + 5 in all, and only cap - 1 are kept.
    const struct {
        const char* name;
        std::string text;
        std::string kept;  // the text before the cut line
        std::size_t whole;  // bytes in all when cut, else 0
    } cases[] = {
        {"empty", "", "", 0},
        {"trailing white space goes", "warn\n  x \r\n\t\n", "warn\n  x", 0},
        {"exactly the cap", at_cap + "\n\n", at_cap, 0},
        {"one byte past", at_cap + "f", at_cap, trace_stderr_bytes + 1},
        // "é" is two bytes and would straddle the cap: the kept text ends before it.
        {"a character across the cap", std::string(trace_stderr_bytes - 1, 'e') + "\u00e9tail",
         std::string(trace_stderr_bytes - 1, 'e'), trace_stderr_bytes + 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = stderr_for_trace(c.text);
        if (c.whole == 0) {
            EXPECT_EQ(shown, c.kept);
            continue;
        }
        // The cut line states the bytes really kept, not the cap: for the straddling character it
        // says one less than trace_stderr_bytes.
        EXPECT_EQ(shown, c.kept + cut_line + std::to_string(c.kept.size()) + " of " + std::to_string(c.whole) +
                             " bytes are shown");
        // Cutting at the cap itself would leave the first byte of "é" alone at the end, which is
        // not valid UTF-8.
        EXPECT_TRUE(is_valid_utf8(shown));
    }
}

// A condition on an unwritten address is an error and not a false condition, unlike a Ref, which
// binds null. The node fails with ERROR, where a falsy value would only skip it.
TEST_F(NodeTest, ConditionThatCannotBeEvaluatedIsAnError) {
    NodeTrace trace = attempt(NodeBuilder("c", GuestLang::Python, "return 1").when(address("$missing")));
    EXPECT_EQ(trace.status.name(), "ERROR");
    EXPECT_TRUE(trace.failed);
    ASSERT_TRUE(trace.output->is_object());
    EXPECT_TRUE(trace.output->at("error").get<std::string>().starts_with("Condition eval error: "));
    EXPECT_EQ(trace.output->size(), 1u);
    // Together with 0 and the empty text in the status cases, these are the values that count as
    // false.
    for (Json falsy : {Json(nullptr), Json::array(), Json(0.0), Json(false)}) {
        ledger_ = StateLedger();
        ASSERT_TRUE(ledger_.write("$c", falsy));
        EXPECT_EQ(attempt(NodeBuilder("c", GuestLang::Python, "return 1").when(address("$c"))).status.name(), "SKIPPED");
    }
    EXPECT_EQ(progress(), "") << "no guest ran, so no progress line";
}

// Five nodes that cover the registry's answers: a match, an unregistered std name, a match with
// the wrong safety level, no registry at all, and no intent. Progress lines and registry warnings
// go to different streams, so each is compared whole.
TEST_F(NodeTest, ConsoleLinesAndRegistryMatches) {
    testing::internal::CaptureStderr();
    NodeTrace matched = attempt(NodeBuilder("m", GuestLang::Text, "t").intent("std.math.arithmetic"), true);
    NodeTrace warned = attempt(NodeBuilder("w", GuestLang::Text, "t").intent("std.io.ftp_get").safety(SafetyLevel::L1ReadOnly), true);
    NodeTrace mismatch = attempt(NodeBuilder("s", GuestLang::Text, "t").intent("std.sys.shell"), true);
    // The same intent that warns above stays silent here, because without a registry nothing is
    // looked up.
    NodeTrace unchecked = attempt(NodeBuilder("u", GuestLang::Text, "t").intent("std.io.ftp_get"), false);
    NodeTrace plain = attempt(NodeBuilder("p", GuestLang::Text, "t"), true);
    flush_console_lines(stderr, std::chrono::seconds(10));
    std::string err = testing::internal::GetCapturedStderr();

    // The node without an intent leaves two spaces after the dash. The mark and OSL name appear
    // for the safety mismatch as well, since the intent is registered even though its level
    // differs.
    EXPECT_EQ(progress(),
              "  [EXEC] m — std.math.arithmetic [L0 (Pure)] ✓ OSL:std.math.arithmetic\n"
              "  [EXEC] w — std.io.ftp_get [L1 (Read-Only)]\n"
              "  [EXEC] s — std.sys.shell [L0 (Pure)] ✓ OSL:std.sys.shell\n"
              "  [EXEC] u — std.io.ftp_get [L0 (Pure)]\n"
              "  [EXEC] p —  [L0 (Pure)]\n");
    EXPECT_EQ(err,
              "  [OSL] OSL: intent 'std.io.ftp_get' looks like a std namespace entry but is not registered\n"
              "  [OSL] OSL safety mismatch: intent 'std.sys.shell' recommends 'L4', declared 'L0'\n");
    EXPECT_EQ(matched.osl_match, "std.math.arithmetic");
    EXPECT_TRUE(matched.osl_warnings.empty());
    EXPECT_FALSE(warned.osl_match);
    EXPECT_EQ(warned.osl_warnings,
              std::vector<std::string>{"OSL: intent 'std.io.ftp_get' looks like a std namespace entry but is not registered"});
    EXPECT_EQ(mismatch.osl_match, "std.sys.shell");
    // A mismatch fills both fields, the match and a warning, whereas an unregistered name gives a
    // warning and no match.
    EXPECT_EQ(mismatch.osl_warnings.size(), 1u);
    EXPECT_FALSE(unchecked.osl_match);
    EXPECT_TRUE(unchecked.osl_warnings.empty());
    EXPECT_EQ(plain.intent, "");
    EXPECT_EQ(plain.safety, "L0 (Pure)");
}

TEST(RetryBudget, LargestRetryCountWithThreeForNoCount) {
    struct Case {
        ActionNode node;
        std::uint32_t budget;
    };
    const Expr t = Expr{Expr::Bool{true}};
    // HALT and WARN add nothing to the budget. A RETRY without a count stands for 3, an explicit 0
    // stays 0, and of several the largest wins: 5 beside an uncounted one gives 5, not 8.
    const std::vector<Case> cases = {
        {NodeBuilder("a", GuestLang::Text, ""), 0},
        {NodeBuilder("a", GuestLang::Text, "").check(t, HaltAction::Halt).check(t, HaltAction::Warn), 0},
        {NodeBuilder("a", GuestLang::Text, "").check(t, HaltAction::Retry), 3},
        {NodeBuilder("a", GuestLang::Text, "").check(t, HaltAction::Retry, 1), 1},
        {NodeBuilder("a", GuestLang::Text, "").check(t, HaltAction::Retry, 5).check(t, HaltAction::Retry), 5},
        {NodeBuilder("a", GuestLang::Text, "").check(t, HaltAction::Retry, 0), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(retry_budget(c.node), c.budget);
}

// ---- healing -------------------------------------------------------------------------------

// The key the settings table keeps of ANTHROPIC_API_KEY set to `value`: an empty key is none.
std::optional<std::string> api_key(std::optional<std::string> value) {
    // The value goes through apply_setting instead of straight into the field, so the tests get
    // what the settings table makes of it. With no value the field keeps its default.
    orinth::EngineConfig config;
    if (value) {
        EXPECT_TRUE(orinth::apply_setting(config, "ANTHROPIC_API_KEY", *value));
    }
    return config.anthropic_api_key;
}

// Shared by the healing tests: a node that returns 1 into $r fails it and a repair to `return 10`
// passes. Where a node does not write $r, the assertion cannot be evaluated and fails on every
// attempt. The text is how the heal log and the prompt spell it.
const Expr r_is_ten = binary(address("$r"), BinOperator::Eq, integer(10));
const std::string r_is_ten_text = "BinOp { left: Address(\"$r\"), op: Eq, right: Int(10) }";

TEST_F(NodeTest, WithoutAnApiKeyNothingIsSent) {
    FakeMessagesApi api([](const auto&, std::size_t) { return FakeMessagesApi::text_reply("return 10"); });
    ScopedConfig base([&](orinth::EngineConfig& c) { c.anthropic_base_url = api.base_url(); });
    // An empty key is no key.
    for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("")}) {
        // Declared inside the loop so that the key ends with its pass, while the base URL set
        // above it lasts for the whole test.
        ScopedConfig key([&](orinth::EngineConfig& c) { c.anthropic_api_key = api_key(value); });
        ledger_ = StateLedger();
        NodeTrace trace = with_retry(NodeBuilder("n", GuestLang::Python, "return 1").out("$r").check(r_is_ten, HaltAction::Retry));
        EXPECT_EQ(trace.status.name(), "VALIDATION_FAILED");
        // The budget is 3, yet only attempt 1 appears: when healing is unavailable the loop stops,
        // as running the same code again would gain nothing.
        EXPECT_EQ(trace.heal_log, (std::vector<std::string>{
                                      "[attempt 1] validation failed on: " + r_is_ten_text,
                                      "[attempt 1] healing unavailable: ANTHROPIC_API_KEY not set — self-healing disabled"}));
        EXPECT_TRUE(api.requests().empty());
        // A failed RETRY withdraws the attempt's write just as a failed HALT does.
        EXPECT_FALSE(ledger_.contains("$r"));
        EXPECT_FALSE(trace.healed_code) << "no healing, no healed code";
        EXPECT_FALSE(to_json(trace).contains("healed_code"));
    }
}

TEST_F(NodeTest, FencedAnswersHealAndTheHealedCodeIsRecorded) {
    struct Case {
        const char* answer;
        const char* healed_code;  // what the node ran
    };
    // The language tag may be present, absent, shortened or followed by a space, and white space
    // around the fence is ignored. An answer without a fence is used as it is.
    const Case cases[] = {
        {"```python\nreturn 10\n```", "return 10"},
        {"```\nreturn 10\n```", "return 10"},
        {"\n  ```py \nx = 5\nreturn x * 2\n  ```  \n", "x = 5\nreturn x * 2"},
        {"return 10", "return 10"},
    };
    for (const Case& c : cases) {
        FakeMessagesApi api([&](const auto&, std::size_t) { return FakeMessagesApi::text_reply(c.answer); });
        ScopedConfig base([&](orinth::EngineConfig& c) { c.anthropic_base_url = api.base_url(); });
        ScopedConfig key([&](orinth::EngineConfig& c) { c.anthropic_api_key = api_key("k"); });
        ledger_ = StateLedger();
        NodeTrace trace =
            with_retry(NodeBuilder("n", GuestLang::Python, "return 1").out("$r").check(r_is_ten, HaltAction::Retry, 1));
        EXPECT_EQ(trace.status.name(), "COMPLETED") << c.answer << "\n" << write_json(trace.output);
        ASSERT_TRUE(trace.healed_code) << c.answer;
        // The recorded code is the code that ran, without its fence, and not the model's raw
        // answer.
        EXPECT_EQ(*trace.healed_code, c.healed_code);
        EXPECT_EQ(to_json(trace)["healed_code"], Json(c.healed_code));
    }
}

TEST(StripCodeFence, OnlyOneFenceAroundTheWholeAnswerGoes) {
    // The fence goes only when its opening line has at most one word after the backticks and its
    // closing one stands on its own line at the very end. So `return 1```` and "python code" are
    // left alone, and an empty fence gives empty code.
    const std::pair<const char*, const char*> cases[] = {
        {"```js\nreturn 1;\n```", "return 1;"},
        {"```\n```", ""},
        // Not one fence around everything: left as the model wrote it.
        {"```python\nreturn 1\n```\nThis returns one.", "```python\nreturn 1\n```\nThis returns one."},
        {"Here:\n```\nreturn 1\n```", "Here:\n```\nreturn 1\n```"},
        {"```python\nreturn 1```", "```python\nreturn 1```"},
        {"```python code\nreturn 1\n```", "```python code\nreturn 1\n```"},
        {"return `x`", "return `x`"},
        // A fence inside the code stays.
        {"```\ns = '''```'''\nreturn s\n```", "s = '''```'''\nreturn s"},
    };
    for (const auto& [answer, code] : cases) EXPECT_EQ(strip_code_fence(answer), code) << answer;
}

TEST_F(NodeTest, HealingRequestIsExact) {
    FakeMessagesApi api([](const auto&, std::size_t) { return FakeMessagesApi::text_reply("\n\n  return 10  \n\n"); });
    // The slash added to the base URL must not be doubled: the request line below still reads
    // /v1/messages.
    ScopedConfig base([&](orinth::EngineConfig& c) { c.anthropic_base_url = api.base_url() + "/"; });
    ScopedConfig key([&](orinth::EngineConfig& c) { c.anthropic_api_key = api_key("sk-test-123"); });
    // The first code returns an object so that the prompt has to show nested, indented JSON. It
    // also differs from 10, which makes the RETRY assertion fail and triggers the one repair.
    NodeTrace trace = with_retry(NodeBuilder("n", GuestLang::Python, "return {'a': [1, 2]}")
                                     .intent("std.proc.transform")
                                     .out("$r")
                                     .check(r_is_ten, HaltAction::Retry, 2));
    // The answer, trimmed, is the new code: it passes, so the node completes after one repair.
    EXPECT_EQ(trace.status.name(), "COMPLETED");
    EXPECT_FALSE(trace.failed);
    EXPECT_EQ(*trace.output, Json(10));
    EXPECT_EQ(trace.heal_log, (std::vector<std::string>{"[attempt 1] validation failed on: " + r_is_ten_text,
                                                        "[attempt 1] LLM healing applied"}));
    // The first attempt's object was withdrawn before the repair ran, so the ledger holds only the
    // healed value.
    EXPECT_EQ(ledger_.read("$r"), Json(10));
    const std::string lines_written = progress();
    EXPECT_EQ(std::count(lines_written.begin(), lines_written.end(), '\n'), 2) << "one [EXEC] line per attempt";

    auto requests = api.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_TRUE(request.head.starts_with("POST /v1/messages HTTP/1.1\r\n")) << request.head;
    auto lines = request.header_lines();
    // The header count is fixed, so an extra header fails the test even if the five expected ones
    // are right. It also guards the indexes that follow.
    ASSERT_EQ(lines.size(), 5u) << request.head;
    EXPECT_TRUE(lines[0].starts_with("Host: 127.0.0.1:"));
    EXPECT_EQ(lines[1], "x-api-key: sk-test-123");
    EXPECT_EQ(lines[2], "anthropic-version: 2023-06-01");
    EXPECT_EQ(lines[3], "content-type: application/json");
    EXPECT_EQ(lines[4], "Content-Length: " + std::to_string(request.body.size()));

    // The intent, language, code, assertion and output are filled in; the rest is fixed text. The
    // output is written with an indent of two, and the language label appears a second time in the
    // closing instruction.
    const std::string prompt =
        "You are fixing a failing Orinth action node.\n"
        "\n"
        "Node intent: std.proc.transform\n"
        "Language: Python\n"
        "\n"
        "Code that failed:\n"
        "return {'a': [1, 2]}\n"
        "\n"
        "Failed validation assertion: " + r_is_ten_text + "\n"
        "Actual output was: {\n"
        "  \"a\": [\n"
        "    1,\n"
        "    2\n"
        "  ]\n"
        "}\n"
        "\n"
        "Return ONLY the corrected Python code. No explanation, no markdown fences, no comments about what "
        "changed. The code must end with a return statement that produces the correct output.";
    // Turned into a JSON string so that quotes and line breaks in the prompt are escaped as in the
    // request. The body is compared whole, which works because its keys are written in sorted
    // order.
    Json content = prompt;
    EXPECT_EQ(request.body, R"({"max_tokens":1024,"messages":[{"content":)" + write_json(content) +
                                R"(,"role":"user"}],"model":"claude-haiku-4-5-20251001"})");
}

TEST_F(NodeTest, RetryWithoutCountRunsFourAttempts) {
    // The "repair" keeps producing code that still fails, so every retry is used.
    FakeMessagesApi api([](const auto&, std::size_t index) {
        // The index counts requests from 0, so the repairs are `return 2`, `return 3` and `return
        // 4`, none of which gives 10.
        return FakeMessagesApi::text_reply("return " + std::to_string(index + 2));
    });
    ScopedConfig base([&](orinth::EngineConfig& c) { c.anthropic_base_url = api.base_url(); });
    ScopedConfig key([&](orinth::EngineConfig& c) { c.anthropic_api_key = api_key("k"); });
    // A HALT assertion fails too: the loop still heals, looking only for a failed RETRY.
    NodeTrace trace = with_retry(NodeBuilder("n", GuestLang::JS, "return 1;")
                                     .out("$r")
                                     .check(binary(address("$r"), BinOperator::Gt, integer(100)), HaltAction::Halt)
                                     .check(r_is_ten, HaltAction::Retry));
    EXPECT_EQ(trace.status.name(), "VALIDATION_FAILED");
    // Budget 3 means one first run and three repairs. The last repair, for index 2, returns 2 + 2
    // = 4.
    EXPECT_EQ(*trace.output, Json(4)) << "the last attempt ran the third repair";
    std::vector<std::string> expected;
    // Two lines for each of the three repaired attempts. The fourth attempt fails too but adds
    // nothing, since the budget is spent by then.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        expected.push_back("[attempt " + std::to_string(attempt) + "] validation failed on: " + r_is_ten_text);
        expected.push_back("[attempt " + std::to_string(attempt) + "] LLM healing applied");
    }
    EXPECT_EQ(trace.heal_log, expected);
    auto requests = api.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Each prompt carries the code of the attempt that failed, in the JavaScript label.
    for (std::size_t i = 0; i < requests.size(); ++i) {
        auto body = read_json(requests[i].body);
        ASSERT_TRUE(body);
        std::string sent = (*body)["messages"][0]["content"];
        EXPECT_NE(sent.find("Language: JavaScript\n"), std::string::npos);
        // Request 0 carries the node's own code; request 1 carries `return 2`, the answer to
        // request 0, and so on. The blank line in the search text marks where the code ends, so a
        // longer piece of code would not match.
        std::string code = i == 0 ? "return 1;" : "return " + std::to_string(i + 1);
        EXPECT_NE(sent.find("Code that failed:\n" + code + "\n\n"), std::string::npos) << sent;
    }
    const std::string lines_written = progress();
    EXPECT_EQ(std::count(lines_written.begin(), lines_written.end(), '\n'), 4);
    EXPECT_FALSE(ledger_.contains("$r")) << "every failed attempt withdrew its write";
}

TEST_F(NodeTest, HealingFailureMessages) {
    ScopedConfig key([&](orinth::EngineConfig& c) { c.anthropic_api_key = api_key("k"); });
    struct Case {
        std::string name;
        int status;
        std::string body;
        bool drop;            // close the connection without answering
        std::string message;  // the heal log's message, or its beginning when `prefix_only`
        bool prefix_only;
    };
    // The answer is judged by its shape and not by its status: the 401 is reported as an
    // unexpected shape, with its JSON written again in sorted key order. A body that is no JSON
    // and a dropped connection have messages of their own.
    const std::vector<Case> cases = {
        {"error answer with JSON body", 401,
         R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}})", false,
         R"(Unexpected healing API response shape: {"error":{"message":"invalid x-api-key","type":"authentication_error"},"type":"error"})",
         false},
        {"empty content", 200, R"({"content":[]})", false, R"(Unexpected healing API response shape: {"content":[]})",
         false},
        {"first element without text", 200, R"({"content":[{"type":"image"}]})", false,
         R"(Unexpected healing API response shape: {"content":[{"type":"image"}]})", false},
        {"text that is not a string", 200, R"({"content":[{"text":5}]})", false,
         R"(Unexpected healing API response shape: {"content":[{"text":5}]})", false},
        {"body that is not JSON", 200, "<html>busy</html>", false, "Healing response parse failed: ", true},
        {"connection dropped", 200, "", true, "Healing API call failed: ", true},
    };
    for (const auto& c : cases) {
        FakeMessagesApi api([&](const auto&, std::size_t) {
            FakeMessagesApi::Reply reply;
            reply.status = c.status;
            reply.body = c.body;
            reply.drop = c.drop;
            return reply;
        });
        ScopedConfig base([&](orinth::EngineConfig& c) { c.anthropic_base_url = api.base_url(); });
        ledger_ = StateLedger();
        NodeTrace trace = with_retry(NodeBuilder("n", GuestLang::Python, "return 1").out("$r").check(r_is_ten, HaltAction::Retry));
        // The uncounted RETRY would allow three repairs, but two log lines and, below, one request
        // show that a failed healing call ends the loop without another try.
        ASSERT_EQ(trace.heal_log.size(), 2u) << c.name;
        const std::string prefix = "[attempt 1] healing unavailable: ";
        ASSERT_TRUE(trace.heal_log[1].starts_with(prefix)) << trace.heal_log[1];
        std::string message = trace.heal_log[1].substr(prefix.size());
        // The rest of these messages comes from the JSON parser or the connection, so only the
        // beginning is fixed; the size check makes sure that some detail follows it.
        if (c.prefix_only) {
            EXPECT_TRUE(message.starts_with(c.message) && message.size() > c.message.size()) << c.name << ": " << message;
        } else {
            EXPECT_EQ(message, c.message) << c.name;
        }
        EXPECT_EQ(api.requests().size(), 1u) << c.name;
        EXPECT_EQ(trace.status.name(), "VALIDATION_FAILED");
    }
}

TEST_F(NodeTest, UnreachableApiAndUnusableKey) {
    std::string closed_url;
    {
        FakeMessagesApi gone([](const auto&, std::size_t) { return FakeMessagesApi::Reply{}; });
        closed_url = gone.base_url();
    }
    ScopedConfig base([&](orinth::EngineConfig& c) { c.anthropic_base_url = closed_url; });
    ScopedConfig key([&](orinth::EngineConfig& c) { c.anthropic_api_key = api_key("k"); });
    // The node writes no $r, so the assertion cannot be evaluated. That counts as failed and is
    // enough to start healing.
    NodeTrace refused = with_retry(NodeBuilder("n", GuestLang::Python, "return 1").check(r_is_ten, HaltAction::Retry));
    ASSERT_EQ(refused.heal_log.size(), 2u);
    EXPECT_TRUE(refused.heal_log[1].starts_with("[attempt 1] healing unavailable: Healing API call failed: "))
        << refused.heal_log[1];

    // A key that would smuggle a header in is refused before anything is sent, and never shown.
    FakeMessagesApi api([](const auto&, std::size_t) { return FakeMessagesApi::text_reply("return 10"); });
    ScopedConfig base2([&](orinth::EngineConfig& c) { c.anthropic_base_url = api.base_url(); });
    ScopedConfig bad_key([&](orinth::EngineConfig& c) { c.anthropic_api_key = api_key("secret\r\nx-injected: 1"); });
    NodeTrace injected = with_retry(NodeBuilder("n", GuestLang::Python, "return 1").check(r_is_ten, HaltAction::Retry));
    ASSERT_EQ(injected.heal_log.size(), 2u);
    EXPECT_TRUE(injected.heal_log[1].starts_with("[attempt 1] healing unavailable: Healing API call failed: "));
    // The refusal is written to the heal log, which is part of the trace, so its message must not
    // repeat the key.
    EXPECT_EQ(injected.heal_log[1].find("secret"), std::string::npos);
    EXPECT_TRUE(api.requests().empty());

    // A text node's prompt names its own language; a node without intent is an unknown one.
    ScopedConfig good_key([&](orinth::EngineConfig& c) { c.anthropic_api_key = api_key("k"); });
    // This healing call does go out, under the good key. Its answer cannot help, since $r is still
    // never written, and with a count of 1 the loop ends after one repair.
    NodeTrace text = with_retry(NodeBuilder("t", GuestLang::Text, "abc").check(r_is_ten, HaltAction::Retry, 1));
    auto requests = api.requests();
    ASSERT_EQ(requests.size(), 1u);
    auto body = read_json(requests[0].body);
    ASSERT_TRUE(body);
    std::string sent = (*body)["messages"][0]["content"];
    EXPECT_NE(sent.find("Node intent: unknown intent\nLanguage: Text\n"), std::string::npos) << sent;
    EXPECT_NE(sent.find("Actual output was: \"abc\"\n"), std::string::npos) << sent;
    // The failed check and the applied repair of attempt 1; the second attempt has no budget left
    // and logs nothing.
    EXPECT_EQ(text.heal_log.size(), 2u);
}

}  // namespace
