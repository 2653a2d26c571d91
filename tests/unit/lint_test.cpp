// Linter: program fragments and the warnings they give, each at the place it points to.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/lint/lint.hpp"
#include "kernel/analysis/source_form.hpp"
#include "kernel/parser/parse.hpp"

namespace orinth {
namespace {

// Where the `nth` occurrence (from 1) of `anchor` starts in `source`: line and column from 1,
// columns in characters, the way people and the linter count them.
SourcePos position_of(const std::string& source, const std::string& anchor, int nth) {
    // The first search starts at 0 and each later one a single byte after the last hit, so
    // overlapping occurrences count separately.
    std::size_t at = std::string::npos;
    for (int i = 0; i < nth; ++i) at = source.find(anchor, at == std::string::npos ? 0 : at + 1);
    // This does not stop the function. The failure is recorded, the loop below is skipped by its
    // npos check, and the caller gets 1:1.
    EXPECT_NE(at, std::string::npos) << "anchor " << anchor << " not in the fragment";
    SourcePos pos{1, 1};
    // Without the npos check a missing anchor would send the loop past the end of the source.
    for (std::size_t i = 0; i < at && at != std::string::npos; ++i) {
        if (source[i] == '\n') {
            ++pos.line;
            pos.column = 1;
        } else if ((static_cast<unsigned char>(source[i]) & 0xC0) != 0x80) {
            // UTF-8 continuation bytes have the form 10xxxxxx and do not advance the column, so
            // the two bytes of § count once. In "  §ACT 0xA" the id therefore stands at column 8,
            // where a count of bytes would say 9.
            ++pos.column;
        }
    }
    return pos;
}

// The occurrence number tells repeats apart. In the fragment with duplicate node ids the warnings
// stand at occurrences 2 and 3 of "0xA", while the first is only named in their text, as 2:8.
struct Expected {
    std::string anchor;   // the warning points at this text…
    int nth;              // …at its nth occurrence
    std::string message;  // and its message contains this
};

// One row of a table that expect_cases runs. The name has no part in the check; it is traced so
// that a failure says which fragment it came from.
struct Case {
    const char* name;
    std::string source;
    std::vector<Expected> expected;  // in position order; empty: the fragment must give none
};

// Parses and lints in one step. With no options given it runs under the linter's defaults, which
// is how both tables of fragments are checked.
std::vector<LintWarning> lint_source(const std::string& source, const LintOptions& options = {}) {
    auto program = parse_orinth(source);
    EXPECT_TRUE(program.has_value()) << (program ? "" : program.error());
    // A fragment that does not parse has already failed the expectation above. The empty list only
    // avoids dereferencing a missing program; it cannot pass as a fragment without warnings.
    if (!program) return {};
    return lint(*program, options);
}

// Attached to expectations as their failure text, so that a wrong count or place shows the
// complete list the linter gave.
std::string shown(const std::vector<LintWarning>& warnings) {
    std::string out;
    for (const auto& w : warnings) out += std::to_string(w.line) + ":" + std::to_string(w.column) + " " + w.message + "\n";
    return out;
}

// One node binding `count` inputs ($i0…) and outputs ($o0…), with code and checks that name some.
std::string wide_node(int count) {
    // Both lists are built in one pass, with the separator in front of every name but the first:
    // for 40 this gives "$i0: 0, $i1: 1" up to "$i39: 39", and $o0 to $o39 likewise. The count
    // must be at least 2, because the code below names $i1.
    std::string inputs, outputs;
    for (int i = 0; i < count; ++i) {
        inputs += (i ? ", $i" : "$i") + std::to_string(i) + ": " + std::to_string(i);
        outputs += (i ? ", $o" : "$o") + std::to_string(i) + ": Type<Int>";
    }
    const std::string last = std::to_string(count - 1);
    // The bound names $i0, $i1 and the last input must pass in the code, while $j1, $j2 and $j3
    // are bound nowhere. $j1 is used twice but expected to be reported once, at its first use. The
    // é before $j2 makes that column wrong if the linter counts bytes instead of characters.
    return "§ROOT 0x1 {\n"
           "  §ACT 0xA { ::IN { " + inputs + " } ::CONDITION { $i" + last + " > 0 }\n"
           "    ::EXEC<PYTHON> {\n"
           "      x = $i0 + $i" + last + "\n"
           "      y = $j1 + $i1 + é + $j2\n"
           "      return $j1 + $j3\n"
           "    } ::OUT { " + outputs + " } ::VALIDATE { ASSERT $o" + last + " > $o0 OR WARN } }\n"
           "}\n";
}

// Anchors run on past a name where the bare name would match too early: "$i39 > 0" skips the
// binding "$i39: 39" and lands in the condition. Messages are matched as parts, so a row may give
// only the stretch that matters to it. Rows with an empty list hold the linter silent on valid
// programs, such as shell code with its own $HOME, or a writer that is waited for through another
// producer.
const std::vector<Case> cases = {
    {"a node binding many inputs and outputs: each name is looked for among them all, and each warning "
     "of its code stands at its own place",
     wide_node(40),
     {{"$i39 > 0", 1, "condition reads $i39, which no context entry or node writes; $i39 is an input of this node"},
      {"$j1", 1, "$j1 in the code is not an input of node 0xA, so it reaches the code as written — bind it in ::IN "
                 "(did you mean $i1?)"},
      {"$j2", 1, "$j2 in the code is not an input of node 0xA"},
      {"$j3", 1, "$j3 in the code is not an input of node 0xA"}}},
    {"a misspelt Ref names the address it probably meant",
     "§ROOT 0x1 {\n"
     "  ::CTX { $price: 20 }\n"
     "  §ACT 0xA { ::IN { $p: Ref($prcie) } ::EXEC<PYTHON> { return $p * 2 } ::OUT { $t: Type<Int> } }\n"
     "}\n",
     {{"$prcie", 1, "Ref($prcie): no context entry or node writes $prcie, so $p is null — did you mean $price?"}}},
    {"a context key without $ is found by no Ref, and the Ref says why",
     "§ROOT 0x1 {\n"
     "  ::CTX { price: 20 }\n"
     "  §ACT 0xA { ::IN { $p: Ref($price) } ::EXEC<PYTHON> { return $p * 2 } }\n"
     "}\n",
     {{"price", 1, "context key price has no \"$\", so Ref($price) and $price find nothing — write $price"},
      {"$price", 1, "the context key price lacks its \"$\" — write it as $price"}}},
    {"a key without $ that a condition reads by name is meant that way",
     "§ROOT 0x1 {\n"
     "  ::CTX { mode: \"fast\" }\n"
     "  §ACT 0xA { ::CONDITION { mode == \"fast\" } ::EXEC<TEXT> { go } }\n"
     "}\n",
     {}},
    {"a condition reading another node's output without binding it does not wait for it",
     "§ROOT 0x1 {\n"
     "  §ACT 0xA { ::EXEC<PYTHON> { return 3 } ::OUT { $score: Type<Int> } }\n"
     "  §ACT 0xB { ::CONDITION { $score > 2 } ::EXEC<TEXT> { high } }\n"
     "}\n",
     {{"$score > 2", 1,
       "condition reads $score, written by node 0xA, which is not bound in ::IN, so this node does not wait "
       "for 0xA — bind it: $score: Ref($score)"}}},
    {"an assertion reading another node's output is the same mistake",
     "§ROOT 0x1 {\n"
     "  §ACT 0xA { ::EXEC<PYTHON> { return 3 } ::OUT { $score: Type<Int> } }\n"
     "  §ACT 0xB { ::EXEC<TEXT> { t } ::OUT { $t: Type<String> } ::VALIDATE { ASSERT $score > 0 OR HALT } }\n"
     "}\n",
     {{"ASSERT", 1, "assertion reads $score, written by node 0xA, which is not bound in ::IN"}}},
    {"a writer reached through another producer is waited for",
     "§ROOT 0x1 {\n"
     "  §ACT 0xA { ::EXEC<PYTHON> { return 1 } ::OUT { $a: Type<Int> } }\n"
     "  §ACT 0xB { ::IN { $x: Ref($a) } ::EXEC<PYTHON> { return $x } ::OUT { $b: Type<Int> } }\n"
     "  §ACT 0xC { ::IN { $y: Ref($b) } ::CONDITION { $a > 0 } ::EXEC<PYTHON> { return $y } ::OUT { $c: Type<Int> }\n"
     "    ::VALIDATE { ASSERT $c == $a OR HALT } }\n"
     "}\n",
     {}},
    {"two branches writing one address: the readers wait only for the last",
     "§ROOT 0x1 {\n"
     "  ::CTX { $n: 5 }\n"
     "  §ACT 0xA { ::IN { $x: Ref($n) } ::CONDITION { $n > 3 } ::EXEC<TEXT> { big } ::OUT { $size: Type<String> } }\n"
     "  §ACT 0xB { ::IN { $x: Ref($n) } ::CONDITION { $n <= 3 } ::EXEC<TEXT> { small } ::OUT { $size: Type<String> } }\n"
     "}\n",
     {{"$size", 1,
       "$size is written by nodes 0xA and 0xB of root 0x1; readers wait only for the last of them in source "
       "order (0xB) — give each writer its own address; for if/else branches, one address per branch"}}},
    {"$name in Python code that is no input stays as written",
     "§ROOT 0x1 {\n"
     "  ::CTX { $name: \"ada\" }\n"
     "  §ACT 0xA { ::IN { $naem: Ref($name) }\n"
     "    ::EXEC<PYTHON> {\n"
     "      greeting = \"hi \" + $naem\n"
     "      return greeting + $name.upper() + $name\n"
     "    }\n"
     "  }\n"
     "}\n",
     {{"$name.upper", 1, "$name in the code is not an input of node 0xA, so it reaches the code as written — "
                         "bind it in ::IN (did you mean $naem?)"}}},
    {"in JavaScript too; a longer name is not its input's prefix; ${…} and a$b are left alone",
     "§ROOT 0x1 {\n"
     "  ::CTX { $a: 1 }\n"
     "  §ACT 0xA { ::IN { $a: Ref($a) } ::EXEC<JS> { const s = `${$a}`; const a$b = 2; return $a_b + $a.x + a$b } }\n"
     "}\n",
     {{"$a_b", 1, "$a_b in the code is not an input of node 0xA"}}},
    {"shell code keeps its own $ variables",
     "§ROOT 0x1 { §ACT 0xA { ::EXEC<SHELL> { echo \"$HOME $1 $(date)\" } } }\n",
     {}},
    {"a _safety that names no level",
     "§ROOT 0x1 {\n"
     "  §ACT 0xA { ::META { _safety: \"system-root\" } ::EXEC<TEXT> { t } }\n"
     "  §ACT 0xB { ::META { _safety: 3 } ::EXEC<TEXT> { t } }\n"
     "  §ACT 0xC { ::META { _safety: \"Read_Only\" } ::EXEC<TEXT> { t } }\n"
     "}\n",
     {{"\"system-root\"", 1, "_safety \"system-root\" is not a level — write one of l0, l1, l2, l3, l4"},
      {"3 }", 1, "_safety \"3\" is not a level"}}},
    {"duplicate node ids are named, in one root and across roots",
     "§ROOT 0x1 {\n"
     "  §ACT 0xA { ::EXEC<TEXT> { a } }\n"
     "  §PAR { §ACT 0xA { ::EXEC<TEXT> { b } } }\n"
     "}\n"
     "§ROOT 0x2 { §ACT 0xA { ::EXEC<TEXT> { c } } }\n",
     {{"0xA", 2, "node id 0xA is used twice in root 0x1 (first at 2:8); the run stops with \"Circular dependency "
                 "detected in action nodes\""},
      {"0xA", 3, "node id 0xA is also used in root 0x1 (at 2:8); the log cannot tell the two apart"}}},
    {"RETRY above the engine's cap",
     "§ROOT 0x1 { §ACT 0xA { ::EXEC<TEXT> { t } ::OUT { $t: Type<String> }\n"
     "  ::VALIDATE { ASSERT $t == \"t\" OR RETRY(10) ASSERT $t != \"u\" OR RETRY(4294967295) } } }\n",
     {{"ASSERT", 2, "RETRY(4294967295) asks for more attempts than the engine grants; node 0xA is retried at most "
                    "10 times"}}},
    {"an intent with no namespace outside the catalogue; namespaced and std. intents are left to the registry",
     "§ROOT 0x1 {\n"
     "  §ACT 0xA { ::META { _intent: \"summarise\" } ::EXEC<TEXT> { t } }\n"
     "  §ACT 0xB { ::META { _intent: \"fetch\" } ::EXEC<TEXT> { t } }\n"
     "  §ACT 0xC { ::META { _intent: \"team.fetch\" } ::EXEC<TEXT> { t } }\n"
     "  §ACT 0xD { ::META { _intent: \"std.text.reverse\" } ::EXEC<TEXT> { t } }\n"
     "}\n",
     {{"\"summarise\"", 1, "intent \"summarise\" is not in the catalogue of standard intents and has no namespace "
                           "of its own — name it \"<namespace>.summarise\" or use the standard std.text.summarize"},
      {"\"fetch\"", 1, "has no namespace of its own — name it \"<namespace>.fetch\""}}},
    {"an assertion on an input name, which only the code sees",
     "§ROOT 0x1 {\n"
     "  ::CTX { $price: 2 }\n"
     "  §ACT 0xA { ::IN { $p: Ref($price) } ::EXEC<PYTHON> { return $p } ::OUT { $q: Type<Int> }\n"
     "    ::VALIDATE { ASSERT $p > 0 OR HALT } }\n"
     "}\n",
     {{"ASSERT", 1, "assertion reads $p, which no context entry or node writes; $p is an input of this node, "
                    "seen only by its code"}}},
    {"roots run in order: a Ref to a later root's output finds nothing, to an earlier one's finds it",
     "§ROOT 0x1 {\n"
     "  §ACT 0xA { ::IN { $v: Ref($late) } ::EXEC<PYTHON> { return 1 } ::OUT { $early: Type<Int> } }\n"
     "}\n"
     "§ROOT 0x2 {\n"
     "  §ACT 0xB { ::IN { $v: Ref($early) } ::EXEC<PYTHON> { return $v } ::OUT { $late: Type<Int> } }\n"
     "}\n",
     {{"$late", 1, "Ref($late): no context entry or node writes $late, so $v is null; only node 0xB of the later "
                   "root 0x2 writes it, and roots run one after another"}}},
    {"a condition on an address nothing writes",
     "§ROOT 0x1 { ::CTX { $mode: \"a\" } §ACT 0xA { ::CONDITION { $mood == \"a\" } ::EXEC<TEXT> { t } } }\n",
     {{"$mood", 1, "condition reads $mood, which no context entry or node writes — did you mean $mode?"}}},
};

// How nodes are written: inputs, what the guest code gives back, the level a node declares.
const std::vector<Case> writing_cases = {
    {"an input bound to a bare address is the text of the address",
     "§ROOT 0x1 {\n"
     "  ::CTX { $price: 20 }\n"
     "  §ACT 0xA { ::IN { $p: $price, $note: \"$ 5\" } ::EXEC<PYTHON> { return $p } ::OUT { $t: Type<Int> } }\n"
     "}\n",
     {{"$p:", 1, "$p is bound to the text \"$price\", not to the ledger's value at $price — did you mean Ref($price)?"}}},
    {"an input inside a Python string is the variable's name there; in an f-string's braces or a comment it is not",
     "§ROOT 0x1 {\n"
     "  ::CTX { $url: \"http://x\" }\n"
     "  §ACT 0xA { ::IN { $u: Ref($url) } ::EXEC<PYTHON> {\n"
     "    # fetches $u\n"
     "    label = f\"{$u}\"\n"
     "    return \"fetch $u now\" + label\n"
     "  } ::OUT { $t: Type<String> } }\n"
     "}\n",
     {{"$u now", 1, "$u inside a string of node 0xA's code becomes the text _orn_u, not the input's value — write it "
                    "outside the string (\"… \" + $u) or in an f-string's braces (f\"…{$u}\")"}}},
    {"an input inside a JavaScript string; a template literal's ${…} is code",
     "§ROOT 0x1 {\n"
     "  ::CTX { $n: 2 }\n"
     "  §ACT 0xA { ::IN { $n: Ref($n) } ::EXEC<JS> { return `${$n}` + '$n'; } ::OUT { $t: Type<String> } }\n"
     "}\n",
     {{"$n'", 1, "$n inside a string of node 0xA's code becomes the text _orn_n, not the input's value — write it "
                 "outside the string (\"… \" + $n) or in a template literal (`…${$n}`)"}}},
    {"Python with no return gives null, and print writes where only the result may stand",
     "§ROOT 0x1 {\n"
     "  §ACT 0xA { ::EXEC<PYTHON> {\n"
     "    x = 6 * 7\n"
     "    print(x)\n"
     "  } ::OUT { $x: Type<Int> } }\n"
     "  §ACT 0xB { ::EXEC<PYTHON> { import sys; print(\"working\", file=sys.stderr); return 1 } ::OUT { $y: Type<Int> } }\n"
     "  §ACT 0xC { ::EXEC<PYTHON> { open(\"/tmp/x\", \"w\").write(\"return print(1)\") } }\n"
     "}\n",
     {{"x = 6", 1, "node 0xA's Python code has no return, so its result is null and fails the type of $x — return "
                   "the value instead of printing it"},
      {"print(x)", 1, "print in node 0xA's code writes to standard output, where only the result may stand, so the "
                      "node ends EXEC_ERROR — return the value; print diagnostics with file=sys.stderr"}}},
    {"a node above the default ceiling ends BLOCKED unless run with the flag",
     "§ROOT 0x1 {\n"
     "  §ACT 0xA { ::META { _safety: \"l2\" } ::EXEC<SHELL> { ls } }\n"
     "  §ACT 0xB { ::META { _safety: \"net_egress\" } ::EXEC<SHELL> { curl -s x } }\n"
     "}\n",
     {{"\"net_egress\"", 1, "node 0xB declares L3 (Net-Egress), above the ceiling l2 that orinth run and the servers "
                            "apply unless told otherwise, so it ends BLOCKED — run it with --safety l3 (safety_level "
                            "\"l3\" for orinth_execute and POST /execute)"}}},
};

// Shared by both tables. For each row it compares the number of warnings, then place and text one
// by one.
void expect_cases(const std::vector<Case>& table) {
    for (const Case& c : table) {
        // The trace lives until the end of the iteration, so it also names the row for failures
        // inside lint_source and position_of.
        SCOPED_TRACE(c.name);
        std::vector<LintWarning> warnings = lint_source(c.source);
        // This has to be fatal, because the loop below indexes the expected list by the warning's
        // number. It returns from this function, so after a wrong count the remaining rows of the
        // table are not run.
        ASSERT_EQ(warnings.size(), c.expected.size()) << shown(warnings);
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            // Warnings are paired with expectations by index. The linter must therefore give them
            // in order of position, and each row must list them in that order.
            SourcePos want = position_of(c.source, c.expected[i].anchor, c.expected[i].nth);
            EXPECT_EQ(warnings[i].line, want.line) << shown(warnings);
            EXPECT_EQ(warnings[i].column, want.column) << shown(warnings);
            // Only a part of the message is wanted, so text before or after it may change without
            // touching the table.
            EXPECT_NE(warnings[i].message.find(c.expected[i].message), std::string::npos)
                << "wanted: " << c.expected[i].message << "\ngot: " << warnings[i].message;
        }
    }
}

// Each table has a test of its own, so a wrong count that stops one leaves the other running.
TEST(Lint, FragmentsGiveTheirWarningsAtTheirPlaces) { expect_cases(cases); }

TEST(Lint, HowNodesAreWritten) { expect_cases(writing_cases); }

TEST(Lint, TheCeilingNamedByWhoeverRunsTheProgram) {
    const std::string source = "§ROOT 0x1 { §ACT 0xA { ::META { _safety: \"l4\" } ::EXEC<SHELL> { id } } }\n";
    // The ceiling is inclusive: a node declared l4 under a ceiling of L4 gives no warning.
    EXPECT_TRUE(lint_source(source, LintOptions{.ceiling = SafetyLevel::L4SystemRoot, .ceiling_given = true}).empty());
    // One level lower the same node is reported. As the ceiling was given by the caller, the
    // message names it plainly as l3; the default case in the table above speaks instead of the
    // ceiling that orinth run and the servers apply unless told otherwise.
    auto warnings = lint_source(source, LintOptions{.ceiling = SafetyLevel::L3NetEgress, .ceiling_given = true});
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].message.find("above the ceiling l3, so it ends BLOCKED — run it with --safety l4"),
              std::string::npos)
        << warnings[0].message;
}

TEST(Lint, TheRetryCapIsTheEngines) {
    const std::string source =
        "§ROOT 0x1 { §ACT 0xA { ::EXEC<TEXT> { t } ::OUT { $t: Type<String> }\n"
        "  ::VALIDATE { ASSERT $t == \"t\" OR RETRY(5) } } }\n";
    // The bound is inclusive here too: RETRY(5) under a cap of 5 is granted in full.
    EXPECT_TRUE(lint_source(source, LintOptions{.retry_cap = 5}).empty());
    // The number in the message has to come from the option. With the default cap the table above
    // expects "at most 10 times", and here it must be 4.
    auto warnings = lint_source(source, LintOptions{.retry_cap = 4});
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].message.find("retried at most 4 times"), std::string::npos) << warnings[0].message;
}

TEST(Lint, EgressAndSecretsAtTheirLevelsAndNames) {
    const std::vector<std::string> server_secrets = {"GITHUB_TOKEN", "SLACK_URL"};
    // `meta` is pasted into the node's ::META block as it stands, and `names_known` decides
    // whether the linter is told which secrets the server has.
    struct AccessCase {
        std::string meta;
        bool names_known;
        std::vector<std::string> messages;  // each a part of one warning, in order; empty: none
    };
    // The first row is the clean one: a list split by commas, with a wildcard host and a port, at
    // a level where both keys have an effect. The rows after it each break one thing: the level,
    // the form of the host, the kind of the value, or the name of a secret. In the row with two
    // secrets only the misspelt GITHUB_TOKN is reported, since SLACK_URL is known.
    const std::vector<AccessCase> cases = {
        {R"(_safety: "l3", _egress: "api.github.com, *.example.org:443", _secrets: "GITHUB_TOKEN")", true, {}},
        {R"(_safety: "l2", _egress: "api.github.com")", false,
         {"_egress of node 0xA has no effect at L2 (State-Mod): only L3 and L4 nodes go out through a proxy"}},
        {R"(_safety: "l4", _egress: "https://api.github.com/x")", false,
         {"_egress of node 0xA: \"https://api.github.com/x\" is not a host pattern: give the host alone, without a scheme"}},
        {R"(_safety: "l3", _egress: 443)", false, {"_egress of node 0xA is not a string"}},
        {R"(_safety: "l1", _secrets: "GITHUB_TOKEN")", true,
         {"_secrets of node 0xA at L1 (Read-Only): secrets are given only from L3 up"}},
        {R"(_safety: "l3", _secrets: "GITHUB_TOKN, SLACK_URL")", true,
         {"_secrets of node 0xA names GITHUB_TOKN, which the server does not have — did you mean GITHUB_TOKEN?"}},
        // Without the server's names at hand, none is judged.
        {R"(_safety: "l3", _secrets: "ANYTHING")", false, {}},
        // A node without a level runs at the caller's ceiling, which may be L3.
        {R"(_egress: "api.github.com", _secrets: "GITHUB_TOKEN")", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meta);
        // Under the highest ceiling, so that the nodes' levels themselves are no finding.
        LintOptions options{.ceiling = SafetyLevel::L4SystemRoot, .ceiling_given = true};
        // The option holds a pointer to the list and no copy, so the list must outlive the call to
        // lint. Left unset it means "unknown" rather than "none", which is why a secret called
        // ANYTHING passes in such a row.
        if (c.names_known) options.secret_names = &server_secrets;
        // The intent carries a namespace of its own, so it adds no warning about the catalogue to
        // the count checked below.
        auto warnings = lint_source("§ROOT 0x1 {\n  §ACT 0xA {\n    ::META { _intent: \"x.y\", " + c.meta +
                                        " }\n    ::EXEC<TEXT> { t }\n  }\n}\n",
                                    options);
        ASSERT_EQ(warnings.size(), c.messages.size()) << shown(warnings);
        for (std::size_t i = 0; i < warnings.size(); ++i) {
            EXPECT_NE(warnings[i].message.find(c.messages[i]), std::string::npos) << shown(warnings);
            EXPECT_EQ(warnings[i].line, 2u);
        }
    }
}

// Thousands of unknown addresses against thousands of known ones: every unknown read is still
// reported, but the "did you mean" search stops once its budget is spent instead of comparing
// every pair.
TEST(Lint, NearMissesAreLookedForWithinABudget) {
    // Comparing every unknown name with every known one would take 3000 × 3000, that is nine
    // million, distance measurements.
    const int count = 3000;
    std::string source = "§ROOT 0x1 {\n";
    for (int i = 0; i < count; ++i) {
        // Starting at 10000 keeps every number at five digits, so all names have the same length
        // and none can be ruled out by length alone.
        const std::string n = std::to_string(10000 + i);
        // Each node reads $b and writes $a with the same number. Nothing writes a $b address, so
        // every read is unknown, yet its nearest known name is a single letter away.
        source += "  §ACT 0x" + n + " { ::IN { $x: Ref($b" + n + ") } ::EXEC<TEXT> { t } ::OUT { $a" + n +
                  ": Type<String> } }\n";
    }
    source += "}\n";
    std::vector<LintWarning> warnings = lint_source(source);
    // Spending the budget may cost the hint but never the warning: there is still one for each
    // node.
    ASSERT_EQ(warnings.size(), static_cast<std::size_t>(count));
    // The first search runs with the whole budget and must find $a10000, one replaced letter from
    // $b10000.
    EXPECT_NE(warnings.front().message.find("did you mean $a10000?"), std::string::npos) << warnings.front().message;
    EXPECT_NE(warnings.back().message.find("no context entry or node writes $b12999"), std::string::npos)
        << warnings.back().message;
    // $a12999 is just as near to $b12999, so a missing hint here can only mean that the search had
    // stopped.
    EXPECT_EQ(warnings.back().message.find("did you mean"), std::string::npos) << warnings.back().message;
}

// The whole table, every cell filled: what the near-miss measure must agree with.
std::size_t full_table_distance(std::string_view a, std::string_view b) {
    // Cell [i][j] holds the distance between the first i characters of `a` and the first j of `b`.
    // The extra row and column stand for the empty prefix, which also makes empty words work
    // without a special case.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    // Against an empty prefix the only way is to remove or add every character, so the edges count
    // up from 0.
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The three ways into a cell are removing a character of `a`, adding one of `b`, and
            // replacing one, where equal characters cost nothing.
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            // Two neighbouring characters in swapped order cost one edit instead of two: "$price"
            // and "$prcie" are at distance 1, taken from the cell two back in both directions. A
            // swapped pair is not edited again afterwards, so "ca" to "abc" costs 3. The measure
            // under test has to count swaps the same way.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

TEST(Lint, EditDistanceAgreesWithTheWholeTable) {
    // A small alphabet makes near pairs, swaps and repeats common; lengths reach past the limits,
    // and some words past the 64 characters one machine word holds.
    std::mt19937 random(5);
    // About one word in eight has 58 to 69 characters, on both sides of 64; the others have 0 to
    // 11, so empty words occur as well. The generator starts from a fixed seed, so each run tests
    // the same pairs.
    auto word = [&] {
        std::string text(random() % 8 == 0 ? 58 + random() % 12 : random() % 12, ' ');
        for (char& c : text) c = "abc$"[random() % 4];
        return text;
    };
    // Fixed pairs for the edges: both empty, one empty, one swap, and "abcdef" against "badcfe",
    // which is three swaps and so exactly at the largest limit tried. The last pair differs in
    // length by more than any limit.
    std::vector<std::pair<std::string, std::string>> pairs = {
        {"", ""}, {"", "ab"}, {"$price", "$prcie"}, {"$mood", "$mode"}, {"abcdef", "badcfe"}, {"$a", "$a10000"}};
    for (int i = 0; i < 4000; ++i) {
        std::string a = word();
        // Unrelated words are mostly far apart, so about half of the pairs start as equal copies.
        std::string b = random() % 2 ? word() : a;
        // Up to three characters are overwritten. A copy therefore ends at distance 0 to 3, the
        // range where the limits decide, and may stay equal when a character is replaced by
        // itself.
        for (int edits = static_cast<int>(random() % 4); edits > 0 && !b.empty(); --edits)
            b[random() % b.size()] = "abc$"[random() % 4];
        pairs.emplace_back(std::move(a), std::move(b));
    }
    for (const auto& [a, b] : pairs) {
        const std::size_t truth = full_table_distance(a, b);
        for (std::size_t limit : {0, 1, 2, 3}) {
            // The measure is exact up to the limit, and anything beyond comes back as limit + 1.
            // For "abcdef" and "badcfe", at distance 3, the limits 0, 1, 2 and 3 must give 1, 2, 3
            // and 3.
            const std::size_t expected = std::min(truth, limit + 1);
            EXPECT_EQ(edit_distance(a, b, limit), expected) << '"' << a << "\" \"" << b << "\" limit " << limit;
        }
    }
}

TEST(Lint, WarningsAsJsonAndTheTreeWithoutPositions) {
    auto program = parse_orinth("§ROOT 0x1 {\n  ::CTX { n: 1 }\n}\n");
    ASSERT_TRUE(program);
    auto warnings = lint(*program);
    ASSERT_EQ(warnings.size(), 1u);
    // The key n is the eleventh character of the second line. The comparison is on the whole text,
    // so the keys and their sorted order are fixed here too.
    EXPECT_EQ(write_json(to_json(warnings)),
              R"([{"column":11,"line":2,"message":"context key n has no \"$\", so Ref($n) and $n find nothing — write $n"}])");
    // Positions stay out of the tree's JSON form.
    EXPECT_EQ(write_json(to_json(*program)), R"({"roots":[{"blocks":[{"Context":{"data":{"n":1},"id":null}}],"id":"0x1"}]})");
}

// Each assertion is parsed, printed and parsed again. The printed text must match the second
// column, and the tree read from it must match the first tree.
TEST(SourceForm, AssertionsReadBackAsWrittenWithTheFewestParentheses) {
    // Doubled parentheses shrink to one pair, and one pair stays only where dropping it would
    // change the grouping: "a - (b - c) - d" keeps its pair because subtraction groups from the
    // left. "(!$ok) == false" keeps its pair while "!$x == 1" needs none, since there the !
    // applies to the whole comparison. Numbers and spacing are normalised as well: 1.50 prints as
    // 1.5, and "- -2" as "--2".
    const std::pair<const char*, const char*> cases[] = {
        {"ASSERT $balance >= 0 OR HALT", "ASSERT $balance >= 0 OR HALT"},
        {"ASSERT ((a || b)) && c OR WARN", "ASSERT (a || b) && c OR WARN"},
        {"ASSERT a || b && c OR RETRY", "ASSERT a || b && c OR RETRY"},
        {"ASSERT a - (b - c) - d OR RETRY(2)", "ASSERT a - (b - c) - d OR RETRY(2)"},
        {"ASSERT (a + b) * -(c % 2) OR HALT", "ASSERT (a + b) * -(c % 2) OR HALT"},
        {"ASSERT !$x == 1 OR HALT", "ASSERT !$x == 1 OR HALT"},
        {"ASSERT (!$ok) == false OR HALT", "ASSERT (!$ok) == false OR HALT"},
        {"ASSERT $r.items[0].name != \"a\\\"b\" OR HALT", "ASSERT $r.items[0].name != \"a\\\"b\" OR HALT"},
        {"ASSERT len(keys($m), 1.50) > - -2 OR HALT", "ASSERT len(keys($m), 1.5) > --2 OR HALT"},
        {"ASSERT (1 < 2) == true && null == (x) OR HALT", "ASSERT (1 < 2) == true && null == x OR HALT"},
    };
    for (const auto& [written, shown_back] : cases) {
        const std::string program = "§ROOT 0x1 { §ACT 0xA { ::EXEC<TEXT> { t } ::VALIDATE { " + std::string(written) + " } } }";
        auto parsed = parse_orinth(program);
        ASSERT_TRUE(parsed) << written << "\n" << parsed.error();
        // A reference into the parsed program, which therefore has to stay alive until the last
        // comparison of this round. The wrapper holds one root, one node and one assertion, so
        // every index is 0.
        const Assertion& assertion = (*std::get<ActionNode>(parsed->roots[0].blocks[0]).validation)[0];
        const std::string printed = source_form(assertion);
        EXPECT_EQ(printed, shown_back);
        // What is printed reads back as the same tree.
        auto again = parse_orinth("§ROOT 0x1 { §ACT 0xA { ::EXEC<TEXT> { t } ::VALIDATE { " + printed + " } } }");
        // Fatal, because the line below dereferences the second program.
        ASSERT_TRUE(again) << printed;
        // Only the conditions are compared here. The part after OR, such as RETRY(2), is already
        // held by the exact comparison of the printed text.
        EXPECT_EQ((*std::get<ActionNode>(again->roots[0].blocks[0]).validation)[0].condition.to_text(),
                  assertion.condition.to_text());
    }
}

}  // namespace
}  // namespace orinth
