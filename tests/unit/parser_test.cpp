// Front end: positioned error texts, nesting limits, tree builder and expression parser results.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <string>

#include "kernel/json/json.hpp"
#include "kernel/parser/grammar.hpp"
#include "kernel/parser/orinth_parser.hpp"
#include "kernel/parser/parse.hpp"
#include "kernel/parser/parse_error.hpp"
#include "kernel/parser/program_descent.hpp"

namespace orinth {
namespace {

// Gives the complete error text of a source, so that a test can compare it with one string. A
// source that parses yields "<parsed>", which no expected error equals, and the comparison then
// shows that the failure did not happen.
std::string error_of(std::string_view source) {
    auto program = parse_orinth(source);
    if (program) return "<parsed>";
    return program.error();
}

// The six lines of a positioned error, built from its parts (S is the padding of the line number).
std::string six_lines(const std::string& where, const std::string& line_no, const std::string& shown,
                      const std::string& underline, const std::string& message) {
    // The padding follows the width of the line number: "1" gives one space and "11" gives two,
    // which keeps the bars of all lines in one column.
    std::string pad(line_no.size(), ' ');
    return "Parse error: " + pad + "--> " + where + "\n" + pad + " |\n" + line_no + " | " + shown + "\n" + pad +
           " | " + underline + "\n" + pad + " |\n" + pad + " = " + message;
}

// A program whose only action node runs `payload` and carries the given sections around it.
std::string with_action(const std::string& sections) { return "§ROOT 0x1 { §ACT 0x2 { " + sections + " } }"; }

std::string condition_program(const std::string& expression) {
    // An action node does not parse without ::EXEC, so a minimal one follows the condition. The
    // expression is the only part that varies, and a failure can be put down to it.
    return with_action("::CONDITION { " + expression + " } ::EXEC<JS> { x }");
}

// ---- Positioned errors ------------------------------------------------------------------------------

struct ErrorCase {
    const char* name;
    std::string source;
    // The whole text of the error, not just its message, so position, shown line and caret are all
    // checked.
    std::string expected;
};

TEST(ParseErrorText, MatchesHandDerivedCases) {
    // Columns count from 1, so whatever follows this prefix begins at column 24 and needs 23
    // spaces before its caret. The § is one character here, although it takes two bytes in UTF-8.
    const std::string act = "§ROOT 0x1 { §ACT 0x2 { ";  // 23 characters
    // Columns are the number of characters before the error plus one. In the tab case two tabs,
    // "::OUT { ", "$r: " and "Type<" make 19, so `int` is at column 20; the underline repeats the
    // tabs themselves, which keeps the caret under the text at whatever tab width is in use. In
    // the RETRY case the bare word is already a complete action, so the 3 at column 72 is read as
    // the start of another assertion.
    const ErrorCase cases[] = {
        {"missing section sign", "ROOT 0x1 { }",
         six_lines("1:1", "1", "ROOT 0x1 { }", "^---", "expected EOI or root_block")},
        {"action without hash", "§ROOT 0x1 { §ACT }",
         six_lines("1:18", "1", "§ROOT 0x1 { §ACT }", std::string(17, ' ') + "^---", "expected hash")},
        {"CRLF line endings", "§ROOT 0x1 {\r\n  §ACT 0x2 {\r\n    ::EXEC<PY> { x }\r\n  }\r\n}\r\n",
         six_lines("3:12", "3", "    ::EXEC<PY> { x }", std::string(11, ' ') + "^---", "expected lang")},
        {"tabs before the error",
         "§ROOT 0x1 {\n\t§ACT 0x2 {\n\t\t::EXEC<PYTHON> { x }\n\t\t::OUT { $r: Type<int> }\n\t}\n}",
         six_lines("4:20", "4", "\t\t::OUT { $r: Type<int> }", "\t\t" + std::string(17, ' ') + "^---",
                   "expected type_name")},
        {"end of input after a final newline", "§ROOT 0x1 {\n",
         six_lines("2:1", "2", "", "^---", "expected block")},
        {"two-digit line number", std::string(10, '\n') + "x",
         six_lines("11:1", "11", "x", "^---", "expected EOI or root_block")},
        {"empty action: the content rule stands for its four failed sections", act + "} }",
         six_lines("1:24", "1", act + "} }", std::string(23, ' ') + "^---", "expected act_content")},
        {"three expected rules", act + "::META { } } }",
         six_lines("1:35", "1", act + "::META { } } }", std::string(34, ' ') + "^---",
                   "expected in_block, condition_block, or exec_block")},
        {"exec before in", act + "::EXEC<JS> { x } ::IN { } } }",
         six_lines("1:41", "1", act + "::EXEC<JS> { x } ::IN { } } }", std::string(40, ' ') + "^---",
                   "expected out_block or val_block")},
        {"in without exec", act + "::IN { } } }",
         six_lines("1:33", "1", act + "::IN { } } }", std::string(32, ' ') + "^---",
                   "expected condition_block or exec_block")},
        {"space inside ::EXEC<", act + "::EXEC <JS> { x } } }",
         six_lines("1:24", "1", act + "::EXEC <JS> { x } } }", std::string(23, ' ') + "^---",
                   "expected act_content")},
        {"RETRY followed by a bare count", act + "::EXEC<JS> { x } ::VALIDATE { ASSERT x OR RETRY 3 } } }",
         six_lines("1:72", "1", act + "::EXEC<JS> { x } ::VALIDATE { ASSERT x OR RETRY 3 } } }",
                   std::string(71, ' ') + "^---", "expected assertion")},
        {"chained comparison", act + "::CONDITION { a < b < c } ::EXEC<JS> { x } } }",
         six_lines("1:44", "1", act + "::CONDITION { a < b < c } ::EXEC<JS> { x } } }",
                   std::string(43, ' ') + "^---", "expected add_op, mul_op, index_access, or dot_access")},
        {"null followed by letters", act + "::IN { $v: nullx } ::EXEC<JS> { x } } }",
         six_lines("1:39", "1", act + "::IN { $v: nullx } ::EXEC<JS> { x } } }", std::string(38, ' ') + "^---",
                   "expected address")},
        {"unknown string escape", "§ROOT 0x1 { ::CTX { a: \"a\\qb\" } }",
         six_lines("1:24", "1", "§ROOT 0x1 { ::CTX { a: \"a\\qb\" } }", std::string(23, ' ') + "^---",
                   "expected value")},
        {"$0x is no address", act + "::IN { $0x: 1 } ::EXEC<JS> { x } } }",
         six_lines("1:31", "1", act + "::IN { $0x: 1 } ::EXEC<JS> { x } } }", std::string(30, ' ') + "^---",
                   "expected address")},
        {"brace inside a guest string ends the payload", act + "::EXEC<JS> { return \"}\"; } } }",
         six_lines("1:46", "1", act + "::EXEC<JS> { return \"}\"; } } }", std::string(45, ' ') + "^---",
                   "expected out_block or val_block")},
        {"non-ASCII text before the error counts characters", "§ROOT 0x1 { ::CTX { a: \"é\", b: } }",
         six_lines("1:32", "1", "§ROOT 0x1 { ::CTX { a: \"é\", b: } }", std::string(31, ' ') + "^---",
                   "expected value")},
        {"a pair that is neither address nor key", "§ROOT 0x1 { ::CTX { 9: 1 } }",
         six_lines("1:21", "1", "§ROOT 0x1 { ::CTX { 9: 1 } }", std::string(20, ' ') + "^---",
                   "expected ctx_pair")},
    };
    // Each entry is checked even when an earlier one fails, and the name tells which one it was.
    for (const ErrorCase& c : cases) EXPECT_EQ(error_of(c.source), c.expected) << c.name;
}

// Positions are offsets from 0. In "ab\ncd\r\nef" the c is at 3, the carriage return at 5 and the
// line feed at 6, which give 2:3 and 2:4. When the position is on the line break, the break is
// drawn with visible symbols so that the caret has something to point at. The formatter's own text
// starts at the arrow, without "Parse error:".
TEST(ParseErrorText, LineShownWithVisibleBreaksWhenThePositionIsALineBreak) {
    // The grammar skips white space before every attempt, so these positions come from the
    // formatter's other users (depth errors) and its contract; checked on the formatter itself.
    EXPECT_EQ(positioned_error("ab\ncd\r\nef", 5, "m"),
              " --> 2:3\n  |\n2 | cd\u240D\u240A\n  |   ^---\n  |\n  = m");
    EXPECT_EQ(positioned_error("ab\ncd\r\nef", 6, "m"),  // the line feed of a CRLF: the CR is a character
              " --> 2:4\n  |\n2 | cd\u240D\u240A\n  |    ^---\n  |\n  = m");
    // The carriage return still counts towards the column although it is dropped from the shown
    // line, so the caret for the b at column 3 stands one place to the right of it.
    EXPECT_EQ(positioned_error("a\rb", 2, "m"),  // a lone CR is no line break, and is not shown
              " --> 1:3\n  |\n1 | ab\n  |   ^---\n  |\n  = m");
    EXPECT_EQ(positioned_error("x\n", 2, "m"), " --> 2:1\n  |\n2 | \n  | ^---\n  |\n  = m");
}

// The first list holds the expected rules and the second the unexpected ones. Two names are joined
// by "or" alone, while three also take commas, with one before the "or". If both lists are filled,
// the unexpected part comes first and a semicolon separates them; if both are empty, a fixed text
// stands in.
TEST(ParseErrorText, MessageListsRulesByNumber) {
    using enum Rule;
    EXPECT_EQ(expected_message({hash}, {}), "expected hash");
    EXPECT_EQ(expected_message({EOI, root_block}, {}), "expected EOI or root_block");
    EXPECT_EQ(expected_message({key, value, lang}, {}), "expected key, value, or lang");
    EXPECT_EQ(expected_message({}, {boolean}), "unexpected boolean");
    EXPECT_EQ(expected_message({hash}, {number, boolean}), "unexpected number or boolean; expected hash");
    EXPECT_EQ(expected_message({}, {}), "unknown parsing error");
}

// ---- Nesting limit ---------------------------------------------------------------------------------

struct DeepCase {
    const char* name;
    std::string source;
    std::size_t column;  // of the error, on line 1
};

// The inputs nest up to three million levels deep, far more than a call stack would hold if each
// level took a frame. Each one must come back as an ordinary error at the position where the limit
// of 1000 is passed.
TEST(NestingLimit, DeepInputIsAPositionedErrorNotACrash) {
    const std::string cond = "§ROOT 0x1 { §ACT 0x2 { ::CONDITION { ";  // 37 characters
    const std::string exec = "§ROOT 0x1 { §ACT 0x2 { ::EXEC<JS> { ";   // 36 characters
    std::string operands;
    // Builds 1+1+1… with 1,500,000 operands. Nothing is nested in the text, but the operators
    // group to the left, so each further operand makes the expression tree one level deeper.
    for (int i = 0; i < 1'500'000; ++i) operands += i ? "+1" : "1";
    std::string indexes;
    // Each level is three characters long and its bracket is the third of them, so bracket number
    // 1001 is 3 * 1000 + 3 characters into the expression.
    for (int i = 0; i < 200'000; ++i) indexes += "$a[";
    std::string calls;
    // Each level is two characters long and ends in its parenthesis, so the 1001st parenthesis is
    // 2 * 1000 + 2 characters in.
    for (int i = 0; i < 500'000; ++i) calls += "f(";
    // For single-character nesting the error is at character 1001 of the repeated part, the first
    // one over the limit. In the operand chain, operand n is at character 2n - 1, so the 1001st is
    // at 2001. The last case differs: 1000 negations fit by themselves, but the operand under them
    // adds a level, and the error is placed at the first negation, column 38.
    const DeepCase cases[] = {
        {"parentheses", cond + std::string(3'000'000, '('), 37 + 1001},
        {"negations", cond + std::string(3'000'000, '!'), 37 + 1001},
        {"minus signs", cond + std::string(3'000'000, '-'), 37 + 1001},
        {"index brackets", cond + indexes, 37 + 3 * 1000 + 3},
        {"calls", cond + calls, 37 + 2 * 1000 + 2},
        {"braces in a code payload", exec + std::string(3'000'000, '{'), 36 + 1001},
        {"a chain of operands deeper than the limit", cond + operands + " } ::EXEC<JS> { x } } }", 37 + 2 * 1000 + 1},
        {"negations over the limit once the operand is counted",
         cond + std::string(1000, '!') + "x } ::EXEC<JS> { x } } }", 37 + 1},
    };
    for (const DeepCase& c : cases) {
        std::string error = error_of(c.source);
        // The shown line can be millions of characters long, so only the head and the tail of the
        // error are compared, and a failure prints just its first 60 characters. The line feed
        // after the column matters: without it, an expected 1:38 would also accept 1:380.
        EXPECT_TRUE(error.starts_with("Parse error:  --> 1:" + std::to_string(c.column) + "\n"))
            << c.name << ": " << error.substr(0, 60);
        EXPECT_TRUE(error.ends_with("\n  = nesting deeper than 1000 levels")) << c.name;
    }
}

// The other side of the limit: the largest nesting that must still be accepted. Together with the
// deep cases, this pins the limit to exactly 1000.
TEST(NestingLimit, ExactlyAtTheLimitParses) {
    std::string operands = "1";
    // Starting at 1 adds 999 operands to the first, which makes 1000.
    for (int i = 1; i < 1000; ++i) operands += "+1";
    // What counts as a level differs between the forms. The x inside 1000 parentheses adds
    // nothing, whereas the x under negations does, so only 999 of those fit. In a payload the
    // braces of ::EXEC itself are not counted, and 1000 more may be opened inside them.
    const std::string accepted[] = {
        condition_program(std::string(1000, '(') + "x" + std::string(1000, ')')),
        condition_program(std::string(999, '!') + "x"),
        condition_program(operands),
        with_action("::EXEC<JS> { " + std::string(1000, '{') + std::string(1000, '}') + " }"),
    };
    for (const std::string& source : accepted) EXPECT_TRUE(parse_orinth(source).has_value()) << source.substr(0, 80);
    // One more operand makes 1001, so the same chain that was just accepted has to fail.
    EXPECT_FALSE(parse_orinth(condition_program(operands + "+1")).has_value());
}

// ---- The engine's fast paths match the plain interpretation of the rule table ----------------------

std::string outcome(std::string_view source, const std::expected<ParseTree, ParseFailure>& result) {
    // A failure is compared as its rendered description, so two modes agree only if they report
    // the same error and not merely that both failed.
    if (!result) return describe_failure(source, result.error());
    std::string out = "tree";
    // Writes each node as rule@start-end/next, in array order. `next` is the index just past the
    // node's subtree, so the flat list also fixes the nesting, and two trees with equal text have
    // the same structure.
    for (const ParseNode& n : result->nodes)
        out += " " + std::string(rule_name(n.rule)) + "@" + std::to_string(n.start) + "-" + std::to_string(n.end) +
               "/" + std::to_string(n.next);
    return out;
}

// The pre-order layout itself, which comparing the engine's modes cannot check (both share it):
// each node's subtree ends within its parent's, after the node; children lie inside the parent's
// text and follow one another; a leaf's next is the node after it.
// Checked over nodes [from, to), a whole subtree (to: the end of the array).
std::string layout_fault(const ParseTree& tree, std::uint32_t from = 0, std::uint32_t to = UINT32_MAX) {
    // The default for `to` is the largest 32-bit value, which this reduces to the number of nodes.
    // The cast is needed because std::min takes two arguments of one type.
    const auto size = std::min(static_cast<std::uint32_t>(tree.nodes.size()), to);
    for (std::uint32_t i = from; i < size; ++i) {
        const ParseNode& node = tree.nodes[i];
        // Even a leaf has a `next` one past itself, so a value of i or less cannot be right. The
        // upper bound is the end of the checked range, not of the array, so a subtree checked by
        // itself may not reach beyond its own last node.
        if (node.next <= i || node.next > size) return "node " + std::to_string(i) + ": next out of range";
        if (node.start > node.end) return "node " + std::to_string(i) + ": ends before it starts";
        // The earliest place where the next child may start. It begins at the parent's start and
        // moves to the end of each child, so gaps for white space and punctuation are allowed but
        // overlaps are not.
        std::uint32_t at = node.start;
        // The first child comes directly after its parent, and `next` jumps over a child's whole
        // subtree to its sibling. For a leaf, `next` equals i + 1 and the body does not run.
        // Grandchildren are skipped here, because the outer loop comes to each child in turn as a
        // parent.
        for (std::uint32_t c = i + 1; c < node.next; c = tree.nodes[c].next) {
            const ParseNode& child = tree.nodes[c];
            if (child.next > node.next) return "node " + std::to_string(c) + ": leaves its parent's subtree";
            if (child.start < at || child.end > node.end) return "node " + std::to_string(c) + ": outside its parent";
            at = child.end;
        }
    }
    // An empty string means no fault, so callers compare with "" and a failing test prints which
    // node is wrong and why.
    return "";
}

TEST(ParserEngine, TreesAreWellFormedPreOrder) {
    // The first source uses the sections of an action node, the second the other blocks, with and
    // without a hash and in two roots. The empty source checks a tree without any root.
    const std::string sources[] = {
        with_action("::META { _intent: \"x\" } ::IN { $n: 5, $s [a]: Ref($x) } ::CONDITION { !($a == 1) && f(1)[2].y } "
                    "::EXEC<PYTHON> { { y } } ::OUT { $r: Type<Int> } ::VALIDATE { ASSERT -$r * 2 > 0 OR RETRY(2) }"),
        "§ROOT 0x1 { ::CTX 0xC { $a: 1, b: \"s\" } §REQ 0x2 { ::SENDER: \"a\" z: 1 } §FAIL 0x3 { a: 1 } } §ROOT 0x4 { }",
        "",
    };
    for (const std::string& source : sources) {
        for (bool native : {true, false}) {
            // The layout is checked with all fast paths on and again with all of them off, since
            // both ways of building the array have to keep the same rules.
            auto tree = OrinthParser::parse(Rule::program, source, {.native_scanners = native, .first_byte_filter = native, .program_descent = native});
            ASSERT_TRUE(tree.has_value()) << source;
            EXPECT_EQ(layout_fault(*tree), "") << source;
        }
    }
}

// Each node of the subtree at `c` as rule@start-end+size, in order.
std::string subtree_shape(const ParseTree& tree, std::uint32_t c) {
    std::string shape;
    // Records the size of each subtree, next - i, instead of the index `next` itself. The size
    // does not change with the place of the subtree in the array, so a root from one tree can be
    // compared with the same root from another. The text offsets stay absolute.
    for (std::uint32_t i = c; i < tree.nodes[c].next; ++i)
        shape += std::string(rule_name(tree.rule(i))) + "@" + std::to_string(tree.nodes[i].start) + "-" +
                 std::to_string(tree.nodes[i].end) + "+" + std::to_string(tree.nodes[i].next - i) + " ";
    return shape;
}

// Handing the roots over one at a time gives each root's subtree as the whole parse has it.
TEST(ParserEngine, RootsHandedOverMatchTheWholeTree) {
    // The comment, the line breaks and the double space sit between the roots on purpose: the
    // offsets of later roots are right only if the skipped text is counted.
    const std::string source = "// note\n§ROOT 0x1 { §ACT 0x2 { ::CONDITION { $a > 1 || f($b) } ::EXEC<JS> { x } } }\n"
                               "§ROOT 0x3 { ::CTX { k: 1 } }  §ROOT 0x4 { }\n";
    auto whole = OrinthParser::parse(Rule::program, source);
    ASSERT_TRUE(whole.has_value());
    std::vector<std::string> expected;
    // Node 0 is the program, so its children are the roots, followed by the end-of-input node.
    for (std::uint32_t c : whole->children(0)) {
        expected.push_back(subtree_shape(*whole, c));
    }
    std::vector<std::string> handed;
    // The callback runs once for each finished child of the program. The shape is turned into text
    // during the call, so the test needs nothing from the tree afterwards.
    auto done = OrinthParser::parse_children(Rule::program, source, [&](const ParseTree& tree, std::uint32_t c) {
        // The check is limited to the nodes from c up to its `next`. A check from node 0 would
        // take in the program node, whose end is not settled until the parse finishes.
        EXPECT_EQ(layout_fault(tree, c, tree.nodes[c].next), "");  // node 0, the program, is still open
        handed.push_back(subtree_shape(tree, c));
    });
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(handed, expected);
    EXPECT_EQ(expected.size(), 4u);  // three roots and EOI
}

// Input the recursive-descent form does not take (a parse error, or nesting too deep for it) gets
// the machine's outcome, and roots handed over before are not handed over again.
TEST(ParserEngine, InputTheDescentDoesNotTakeGetsTheMachinesOutcome) {
    // 400 levels are well within the limit of 1000, so this expression is valid and must parse
    // whichever form ends up handling it.
    const std::string deep = std::string(400, '(') + "1" + std::string(400, ')');
    // Two complete roots open every case. They can be handed over before the trouble starts, which
    // is what makes a second handover of the same root possible to detect.
    const std::string roots = "§ROOT 0x1 { ::CTX { k: 1 } } §ROOT 0x2 { §ACT 0x3 { ::EXEC<JS> { x } } }\n";
    const std::string deep_root = "§ROOT 0x4 { §ACT 0x5 { ::CONDITION { " + deep + " } ::EXEC<JS> { x } } }\n";
    // Turns off only the recursive descent and leaves the other options at their defaults. Its
    // results are the reference for the whole test.
    const OrinthParser::Options machine{.program_descent = false};
    struct Case {
        std::string source;
        // Checked against the reference parse first, so a case whose text does not do what it was
        // written for fails there instead of passing unnoticed.
        bool parses;
    };
    const Case cases[] = {
        {roots + deep_root + "§ROOT 0x6 { }", true},
        {roots + deep_root + "§ROOT 0x6 { § }", false},
        {roots + "§ROOT 0x6 { §ACT 0x7 { ::EXEC<JS> { x } ::OUT { $a: Type<Int> $b } } }", false},
        {roots + "§ROOT 0x6 { } §ROOT", false},
        {roots + "§ROOT 0x6 { } x", false},
        {roots + "§ROOT 0x4 { §ACT 0x5 { ::CONDITION { " + std::string(1200, '(') + " } } }", false},  // too deep
    };
    for (const Case& c : cases) {
        auto whole = OrinthParser::parse(Rule::program, c.source, machine);
        ASSERT_EQ(whole.has_value(), c.parses) << c.source.substr(0, 200);
        std::vector<std::string> handed;
        auto done = OrinthParser::parse_children(Rule::program, c.source, [&](const ParseTree& tree, std::uint32_t n) {
            handed.push_back(subtree_shape(tree, n));
        });
        ASSERT_EQ(done.has_value(), c.parses);
        if (c.parses) {
            std::vector<std::string> expected;
            // Collected from the finished reference tree. The handed-over roots must equal this
            // list in content, order and number, so a root that is repeated or left out shows up
            // as well.
            for (std::uint32_t n : whole->children(0)) expected.push_back(subtree_shape(*whole, n));
            EXPECT_EQ(handed, expected);
            EXPECT_EQ(outcome(c.source, OrinthParser::parse(Rule::program, c.source)), outcome(c.source, whole));
        } else {
            // Compared as rendered text, so the error found after switching over must have the
            // same position and message as one from a parse that used the machine from the start.
            EXPECT_EQ(describe_failure(c.source, done.error()), describe_failure(c.source, whole.error()));
            EXPECT_GE(handed.size(), 2u);  // the two roots before the failure, once each
            // A set drops duplicates, so equal sizes mean that nothing was handed over twice. This
            // works because shapes contain absolute offsets: two different roots never give the
            // same text, even when they look alike.
            EXPECT_EQ(std::set<std::string>(handed.begin(), handed.end()).size(), handed.size());
        }
    }
}

TEST(ParserEngine, LeafScannersMatchTheirDefinitions) {
    // Has the leaf rules interpreted from the rule table, without the handwritten scanners and
    // without the filter on the first byte.
    const OrinthParser::Options interpreted{.native_scanners = false, .first_byte_filter = false};
    // Each list mixes full matches, matches that stop early and failures, with the empty input in
    // several of them. No results are written down: the test demands only that both ways agree, so
    // a new edge case needs nothing but its input.
    const std::pair<Rule, std::vector<std::string>> cases[] = {
        {Rule::key, {"a", "_x.y.z", "model.v2 rest", "9a", ".a", "", "a-b", "é"}},
        {Rule::identifier, {"a", "_1", "a.b", "1a", "", "abc(", "_"}},
        {Rule::hash, {"0x", "0xAB", "0xZ_9!", "0X1", "x0", "0x.", ""}},
        {Rule::address, {"$", "$0x", "$0", "$0xZ_1", "$a.b", "$$", "$0xx", "a"}},
        {Rule::number, {"1", "-1", "1.", "1.5", ".5", "-", "-.5", "007.250x", "1..2"}},
        {Rule::string_literal,
         {R"("")", R"("a\nb")", R"("a\qb")", R"("a\"b")", R"("a\\")", R"("abc)", "\"é\u00a7\"", R"("a\)", "x"}},
        {Rule::escape_char, {R"(\n)", R"(\q)", R"(\)", R"(\\)"}},
        {Rule::code_payload,
         {"", "abc", "a } b", "{ a } } b", "{ { }", "{ a { b } c } d } e", "} ", "{{{{", "x { y"}},
    };
    for (const auto& [rule, inputs] : cases) {
        for (const std::string& input : inputs) {
            EXPECT_EQ(outcome(input, OrinthParser::parse(rule, input)),
                      outcome(input, OrinthParser::parse(rule, input, interpreted)))
                << rule_name(rule) << " on " << input;
        }
    }
}

TEST(ParserEngine, FastPathsGiveTheSameTreesAndErrorsOnMutatedPrograms) {
    // One valid program with context, action, request, failure and parallel blocks, so that a
    // random edit can land in many different rules. The mutations start from a fresh copy of it
    // each time.
    const std::string base = R"(// sample
§ROOT 0x1 {
  ::CTX 0xC { $a: 1, key.x: "s\n", b: 0xFF, c: true, d: null, e: -1.5 }
  §ACT 0x1 {
    ::META { _intent: "x", _safety: "l2" }
    ::IN { $n: 5, $src [s]: Ref($0xAB) }
    ::CONDITION { !($a == 1) && f(1, "x")[2].y || -3 * 4 % 5 >= $b - -1 }
    ::EXEC<PYTHON> { if x: { y } }
    ::OUT { $r: Type<Int>, $q: Type<JSON_String> }
    ::VALIDATE { ASSERT $r > 0 OR RETRY(2) ASSERT len($r) OR HALT ASSERT null OR WARN }
  }
  §REQ 0x2 { ::SENDER: "a" ::TARGET: "b" ::CONTEXT { k: 1 } ::INSTRUCTIONS { "do" } z: 1 }
  §FAIL 0x3 { a: 1 }
  §PAR 0x4 { §ACT 0x5 { ::EXEC<JS> { return 1 } } §ACT 0x6 { ::EXEC<SHELL> { echo } } }
}
)";
    // Whole tokens mixed with halves such as "0x", "1." and "Ref(", along with both kinds of line
    // break. Halves inserted next to valid text give input that is almost right, where a shortcut
    // is most likely to differ from the rules.
    const std::vector<std::string> pieces = {"{", "}", "(", ")", "\"", "\\", "$", "0x", ":", ",", " ", "\n",
                                             "\r\n", "\t", "!", "-", "§", "§ACT", "::IN", "Ref(", "//", "null",
                                             "true", "1.", ".", "[", "]", "x", "9", "OR", "ASSERT", "RETRY"};
    // All three fast paths are off, so this is the plain interpretation against which the default
    // options are compared.
    const OrinthParser::Options plain{.native_scanners = false, .first_byte_filter = false, .program_descent = false};
    // The seed is fixed and the sequence of std::mt19937 is laid down by the standard, so each run
    // tests the same programs and a failure can be repeated.
    std::mt19937 random(7);
    int parsed = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string source = base;
        for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
            // The + 1 makes the end of the text a possible place, which is valid for erasing,
            // inserting and resizing. It also keeps the divisor above zero when an earlier edit
            // has emptied the source.
            std::size_t at = random() % (source.size() + 1);
            switch (random() % 3) {
                // Removes one to four bytes, or fewer near the end. It works on bytes, not
                // characters, so it can cut a § in half and leave invalid UTF-8, on which both
                // modes must still agree.
                case 0: source.erase(std::min(at, source.size()), 1 + random() % 4); break;
                case 1: source.insert(at, pieces[random() % pieces.size()]); break;
                // Cuts the program off at this place, which leaves open blocks and half tokens at
                // the end of the input. A cut at 0 leaves the empty program, which is valid.
                default: source.resize(at);
            }
        }
        auto machine = OrinthParser::parse(Rule::program, source, plain);
        // Stops at the first difference and prints the mutated source, which is all that is needed
        // to reproduce it.
        ASSERT_EQ(outcome(source, OrinthParser::parse(Rule::program, source)), outcome(source, machine)) << source;
        // Nothing here nests deeply, so the recursive-descent form takes every program that
        // parses itself rather than leaving it to the machine.
        if (machine) {
            // Calls the descent directly. Through OrinthParser::parse, a program it wrongly gave
            // up on would be parsed by the machine with the same result, and the comparison above
            // could not tell.
            ASSERT_TRUE(descend_program(source, nullptr).tree.has_value()) << source;
        }
        parsed += machine.has_value();
    }
    EXPECT_GT(parsed, 100);  // the mutations leave enough programs that parse to check that on
}

// ---- Tree builder ----------------------------------------------------------------------------------

Json first_block(const std::string& source) {
    auto program = parse_orinth(source);
    // A source that does not parse comes back as a JSON string holding the error, so the
    // comparison in the calling test shows the reason.
    if (!program) return Json(program.error());
    // at() throws when there is no root or no block, and the test then fails instead of reading
    // past the end.
    return to_json(program->roots.at(0).blocks.at(0));
}

TEST(TreeBuilder, WorkedExampleActionNode) {
    auto block = first_block(with_action(
        "::IN { $n: 5, $src [s]: Ref($0xAB) } ::EXEC<PYTHON> { print(1) } ::OUT { $r: Type<Int> } "
        "::VALIDATE { ASSERT $r > 0 OR RETRY(2) }"));
    // The input taken by Ref($0xAB) also puts that address in depends_on, while the literal 5 does
    // not. Sections that were not written are null. The raw strings need the delimiter j because
    // the code print(1) puts a parenthesis directly before a quote, which would end a plain raw
    // string.
    EXPECT_EQ(write_json(block),
              R"j({"Action":{"code":"print(1)","condition":null,"depends_on":["$0xAB"],"id":"0x2",)j"
              R"j("inputs":[{"address":"$n","alias":null,"source":{"Literal":5}},)j"
              R"j({"address":"$src","alias":"s","source":{"Ref":"$0xAB"}}],"language":"Python","meta":null,)j"
              R"j("outputs":[{"address":"$r","declared_type":"Int"}],)j"
              R"j("validation":[{"condition":{"BinOp":{"left":{"Address":"$r"},"op":"Gt","right":{"Int":0}}},)j"
              R"j("on_fail":{"Retry":2}}]}})j");
}

TEST(TreeBuilder, ProgramsWithoutRoots) {
    // Empty text, comments and blank lines alone are valid programs, including a last comment that
    // has no line break after it.
    for (const char* source : {"", "  // note\n", "\n\n// a\n// b"}) {
        auto program = parse_orinth(source);
        ASSERT_TRUE(program.has_value()) << source;
        EXPECT_EQ(write_json(to_json(*program)), R"({"roots":[]})");
    }
    // Both roots have the id 0xA and both are kept in order: the parser does not merge or reject
    // repeated ids.
    auto two = parse_orinth("§ROOT 0xA { } §ROOT 0xA { } // trailing\n\n");
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(write_json(to_json(*two)), R"({"roots":[{"blocks":[],"id":"0xA"},{"blocks":[],"id":"0xA"}]})");
}

struct BlockCase {
    const char* name;
    std::string source;  // the body of one root
    std::string json;    // the first block, compact
};

// Strings keep their escapes as written: a backslash and an n in the source stay two characters,
// so the JSON shows a doubled backslash. Quotes are trimmed from the ends of a string, and a text
// ending in \" loses that quote as well but keeps its backslash. A section that is present but
// empty gives an empty list, an absent one null.
TEST(TreeBuilder, BlocksAndValues) {
    // Keys with and without $ are different, so { $a: 1, a: 2, $a: 3 } leaves a = 2 and $a = 3. A
    // retry count must fit in 32 unsigned bits: 007 becomes 7 and 4294967295 is kept, while
    // 4294967296, -1 and 1.5 all give null, the same as RETRY without a count.
    const BlockCase cases[] = {
        {"context keys: repeated key keeps the last, addresses keep $", "::CTX { $a: 1, a: 2, $a: 3 }",
         R"({"Context":{"data":{"$a":3,"a":2},"id":null}})"},
        {"context values of every kind", R"(::CTX 0xC1 { s: "a\nb", h: 0xFF, n: -7, f: 1.50, t: true, z: null, r: $q })",
         R"({"Context":{"data":{"f":1.5,"h":"0xFF","n":-7,"r":"$q","s":"a\\nb","t":true,"z":null},"id":"0xC1"}})"},
        {"meta: intent, safety and extras", R"(§ACT 0x1 { ::META { _intent: "summarise", _safety: "L3", owner: "x" } ::EXEC<JS> { x } })",
         R"({"Action":{"code":"x","condition":null,"depends_on":[],"id":"0x1","inputs":null,"language":"JS",)"
         R"("meta":{"extra":{"owner":"x"},"intent":"summarise","safety":"L3NetEgress"},"outputs":null,"validation":null}})"},
        {"meta: quote-trimming keeps the backslash", R"(§ACT 0x1 { ::META { _intent: "say \"hi\"" } ::EXEC<JS> { x } })",
         R"({"Action":{"code":"x","condition":null,"depends_on":[],"id":"0x1","inputs":null,"language":"JS",)"
         R"("meta":{"extra":{},"intent":"say \\\"hi\\","safety":null},"outputs":null,"validation":null}})"},
        {"meta: a non-string or unknown safety gives none", R"(§ACT 0x1 { ::META { _safety: 3, _intent: 4 } ::EXEC<JS> { x } })",
         R"({"Action":{"code":"x","condition":null,"depends_on":[],"id":"0x1","inputs":null,"language":"JS",)"
         R"("meta":{"extra":{},"intent":null,"safety":null},"outputs":null,"validation":null}})"},
        {"meta: unknown level", R"(§ACT 0x1 { ::META { _safety: "l9" } ::EXEC<JS> { x } })",
         R"({"Action":{"code":"x","condition":null,"depends_on":[],"id":"0x1","inputs":null,"language":"JS",)"
         R"("meta":{"extra":{},"intent":null,"safety":null},"outputs":null,"validation":null}})"},
        {"inputs in order, repeated references kept", R"(§ACT 0x1 { ::IN { $a: Ref($x), $b [bee]: Ref($x), $c: "v", $p: $q } ::EXEC<JS> { x } })",
         R"({"Action":{"code":"x","condition":null,"depends_on":["$x","$x"],"id":"0x1","inputs":[)"
         R"({"address":"$a","alias":null,"source":{"Ref":"$x"}},{"address":"$b","alias":"bee","source":{"Ref":"$x"}},)"
         R"({"address":"$c","alias":null,"source":{"Literal":"v"}},{"address":"$p","alias":null,"source":{"Literal":"$q"}}],)"
         R"("language":"JS","meta":null,"outputs":null,"validation":null}})"},
        {"empty sections are empty, not absent", R"(§ACT 0x1 { ::IN { } ::EXEC<TEXT_GEN> { x } ::OUT { } ::VALIDATE { } })",
         R"({"Action":{"code":"x","condition":null,"depends_on":[],"id":"0x1","inputs":[],"language":"TextGen",)"
         R"("meta":null,"outputs":[],"validation":[]}})"},
        {"code trimmed at both ends only, nested braces kept", "§ACT 0x1 { ::EXEC<TEXT> {\n    x = 1\n    { y = 2 }\n  } }",
         R"({"Action":{"code":"x = 1\n    { y = 2 }","condition":null,"depends_on":[],"id":"0x1","inputs":null,)"
         R"("language":"Text","meta":null,"outputs":null,"validation":null}})"},
        {"typed outputs, JSON sub-types with underscores", R"(§ACT 0x1 { ::EXEC< SHELL > { x } ::OUT { $a: Type<JSON_String>, $b: Type<JSON_Object> $c: Type<JSON> } })",
         R"({"Action":{"code":"x","condition":null,"depends_on":[],"id":"0x1","inputs":null,"language":"Shell",)"
         R"("meta":null,"outputs":[{"address":"$a","declared_type":"JSONString"},{"address":"$b","declared_type":"JSONObject"},)"
         R"({"address":"$c","declared_type":"JSON"}],"validation":null}})"},
        {"halt actions and retry counts",
         "§ACT 0x1 { ::EXEC<JS> { x } ::VALIDATE { ASSERT 1 OR HALT ASSERT 1 OR WARN ASSERT 1 OR RETRY "
         "ASSERT 1 OR RETRY ( 3 ) ASSERT 1 OR RETRY(007) ASSERT 1 OR RETRY(4294967295) ASSERT 1 OR RETRY(4294967296) "
         "ASSERT 1 OR RETRY(-1) ASSERT 1 OR RETRY(1.5) } }",
         R"({"Action":{"code":"x","condition":null,"depends_on":[],"id":"0x1","inputs":null,"language":"JS",)"
         R"("meta":null,"outputs":null,"validation":[{"condition":{"Int":1},"on_fail":"Halt"},)"
         R"({"condition":{"Int":1},"on_fail":"Warn"},{"condition":{"Int":1},"on_fail":{"Retry":null}},)"
         R"({"condition":{"Int":1},"on_fail":{"Retry":3}},{"condition":{"Int":1},"on_fail":{"Retry":7}},)"
         R"({"condition":{"Int":1},"on_fail":{"Retry":4294967295}},{"condition":{"Int":1},"on_fail":{"Retry":null}},)"
         R"({"condition":{"Int":1},"on_fail":{"Retry":null}},{"condition":{"Int":1},"on_fail":{"Retry":null}}]}})"},
        {"request fields, context and loose pairs", R"(§REQ 0x9 { ::SENDER: "\"boss\"" ::TARGET: "b" ::CONTEXT { k: 1, k: 2 } ::INSTRUCTIONS { "do it" } z: 1 z: 0x2 })",
         R"({"Request":{"context":{"k":2},"data":{"z":"0x2"},"id":"0x9","instructions":"do it",)"
         R"("sender":"\\\"boss\\","target":"b"}})"},
        {"request with nothing", "§REQ 0x9 { }",
         R"({"Request":{"context":null,"data":{},"id":"0x9","instructions":null,"sender":null,"target":null}})"},
        {"failure block", "§FAIL 0xF { reason: \"x\", code: 2 code: 3 }",
         R"({"Failure":{"data":{"code":3,"reason":"x"},"id":"0xF"}})"},
        {"parallel block without hash", "§PAR { §ACT 0x1 { ::EXEC<JS> { a } } §ACT 0x2 { ::EXEC<JS> { b } } }",
         R"({"Parallel":{"id":null,"nodes":[{"code":"a","condition":null,"depends_on":[],"id":"0x1","inputs":null,)"
         R"("language":"JS","meta":null,"outputs":null,"validation":null},{"code":"b","condition":null,"depends_on":[],)"
         R"("id":"0x2","inputs":null,"language":"JS","meta":null,"outputs":null,"validation":null}]}})"},
        {"integer limits", "::CTX { lo: -9223372036854775808, hi: 9223372036854775807 }",
         R"({"Context":{"data":{"hi":9223372036854775807,"lo":-9223372036854775808},"id":null}})"},
    };
    // Puts each body into a root of its own, and only the first block of it is compared.
    for (const BlockCase& c : cases) EXPECT_EQ(write_json(first_block("§ROOT 0x0 { " + c.source + " }")), c.json) << c.name;
}

// These sources are correct by the grammar but hold integers outside the signed 64-bit range, so
// the message comes without a position. The last check adds a stray x after such a number, and
// there the positioned parse error is the one reported.
TEST(TreeBuilder, BuilderMessages) {
    const std::pair<std::string, std::string> cases[] = {
        {"§ROOT 0x0 { ::CTX { n: 9223372036854775808 } }", "number too large to fit in target type"},
        {"§ROOT 0x0 { ::CTX { n: -9223372036854775809 } }", "number too small to fit in target type"},
        {with_action("::IN { $n: 99999999999999999999 } ::EXEC<JS> { x }"), "number too large to fit in target type"},
        // The minus of an expression is an operator, so the literal itself is out of range.
        {condition_program("-9223372036854775808"), "number too large to fit in target type"},
        {with_action("::EXEC<JS> { x } ::VALIDATE { ASSERT 1 OR HALT ASSERT f(1, 18446744073709551616) OR WARN }"),
         "number too large to fit in target type"},
    };
    // The whole error is compared, which also confirms that no position or prefix is added to a
    // builder message.
    for (const auto& [source, message] : cases) EXPECT_EQ(error_of(source), message) << source;
    // The first failure in source order wins: the grammar error comes before any builder error.
    EXPECT_TRUE(error_of("§ROOT 0x0 { ::CTX { n: 9223372036854775808 } } x").starts_with("Parse error:"));
}

// ---- Expression parser -----------------------------------------------------------------------------

// Compact form of an expression for the tables below: (Op left right), (Not x), names as written.
std::string shape(const Expr& e) {
    // One overload for each kind of node and no catch-all, so std::visit does not compile when a
    // new kind is added without a text form here.
    struct Visitor {
        std::string operator()(const Expr::Null&) const { return "null"; }
        std::string operator()(const Expr::Bool& b) const { return b.value ? "true" : "false"; }
        std::string operator()(const Expr::Int& i) const { return std::to_string(i.value); }
        // The F keeps a float apart from an integer, so 1.50 is shown as F1.5 while 10 stays 10.
        std::string operator()(const Expr::Float& f) const { return "F" + write_json(Json(f.value)); }
        // The quotes tell the string 'x' from the identifier x. Escapes inside appear as the
        // parser left them.
        std::string operator()(const Expr::Str& s) const { return "'" + s.value + "'"; }
        std::string operator()(const Expr::Address& a) const { return a.value; }
        std::string operator()(const Expr::Identifier& i) const { return i.value; }
        std::string operator()(const Expr::BinOp& b) const {
            // Operands are written out in full with parentheses around each operation, so the
            // grouping chosen by the parser can be read straight from the text.
            return "(" + std::string(name(b.op)) + " " + shape(*b.left) + " " + shape(*b.right) + ")";
        }
        std::string operator()(const Expr::UnaryOp& u) const {
            return "(" + std::string(name(u.op)) + " " + shape(*u.expr) + ")";
        }
        std::string operator()(const Expr::Index& i) const {
            return "(Index " + shape(*i.object) + " " + shape(*i.key) + ")";
        }
        std::string operator()(const Expr::DotAccess& d) const { return "(Dot " + shape(*d.object) + " " + d.field + ")"; }
        // The colon marks a call: f() becomes (f:) and len($xs, 2) becomes (len: $xs 2). Without
        // it, a call could look like an operator with the same name.
        std::string operator()(const Expr::FuncCall& f) const {
            std::string out = "(" + f.name + ":";
            for (const Expr& arg : f.args) out += " " + shape(arg);
            return out + ")";
        }
    };
    return std::visit(Visitor{}, e.node);
}

std::string condition_shape(const std::string& expression) {
    auto program = parse_orinth(condition_program(expression));
    // The parse error is returned in place of a shape, so a table entry that no longer parses
    // shows why.
    if (!program) return program.error();
    // std::get throws if the first block is not an action node. The reference points into
    // `program`, which is fine because the shape is built as a string of its own before the
    // function returns.
    const auto& node = std::get<ActionNode>(program->roots[0].blocks[0]);
    return shape(*node.condition);
}

TEST(ExpressionParser, PrecedenceAndAssociativity) {
    // From loosest to tightest: ||, &&, !, comparisons, + and -, then * / %, unary minus, and
    // access by index or dot. Operators of equal rank group to the left, so a - b - c is (a - b) -
    // c. The two prefix operators differ: !$x == 1 negates the whole comparison, whereas -2 * 3
    // negates only the 2.
    const std::pair<const char*, const char*> cases[] = {
        {"a || b && c", "(Or a (And b c))"},
        {"a && b || c", "(Or (And a b) c)"},
        {"a || b || c", "(Or (Or a b) c)"},
        {"a && b && c", "(And (And a b) c)"},
        {"a - b - c", "(Sub (Sub a b) c)"},
        {"a / b * c", "(Mul (Div a b) c)"},
        {"a + b * c % d", "(Add a (Mod (Mul b c) d))"},
        {"!$x == 1", "(Not (Eq $x 1))"},
        {"!!$ok", "(Not (Not $ok))"},
        {"- -2", "(Neg (Neg 2))"},
        {"-2 * 3", "(Mul (Neg 2) 3)"},
        {"a - -1", "(Sub a (Neg 1))"},
        {"a + 1 >= b * 2", "(Ge (Add a 1) (Mul b 2))"},
        {"a != b", "(Ne a b)"},
        {"a <= b", "(Le a b)"},
        {"a < b", "(Lt a b)"},
        {"a > b", "(Gt a b)"},
        {"!a && !b", "(And (Not a) (Not b))"},
        {"$r.items[0].name", "(Dot (Index (Dot $r items) 0) name)"},
        {"$m[$k][\"x\"]", "(Index (Index $m $k) 'x')"},
        {"f()", "(f:)"},
        {"len($xs, 2)", "(len: $xs 2)"},
        {"contains(keys($o), \"a\") || x", "(Or (contains: (keys: $o) 'a') x)"},
        {"(1 + 2) * 3", "(Mul (Add 1 2) 3)"},
        {"((a))", "a"},
        {"null", "null"},
        {"null.x", "(Dot null x)"},
        {"true && false", "(And true false)"},
        {R"("a\"b")", R"('a\"b')"},
        {"1.50", "F1.5"},
        {"10", "10"},
        {"$0xAB.c", "(Dot $0xAB c)"},
        {"_under", "_under"},
    };
    for (const auto& [source, expected] : cases) EXPECT_EQ(condition_shape(source), expected) << source;
}

// Parsed trees keep their nodes in storage shared by the whole program: a condition or an action
// node copied out must stay whole after the program is gone and its storage has been reused.
TEST(ExpressionParser, CopiesOutliveTheirProgram) {
    // Gives four expressions to copy: the condition of the first action, its two assertions, and
    // the condition inside the parallel block. They are kept in that order, which the indexes into
    // `texts` further down rely on.
    const std::string source =
        "§ROOT 0x1 {\n"
        "  §ACT 0x2 { ::CONDITION { len($xs) > 0 && !$skip || $r.items[0].name == \"a\" } ::EXEC<JS> { x }\n"
        "    ::VALIDATE { ASSERT -$n * (2 + $m) % 3 < 1 OR HALT ASSERT contains(keys($o), \"k\") OR WARN } }\n"
        "  §PAR { §ACT 0x3 { ::CONDITION { !!$ok } ::EXEC<JS> { y } } }\n"
        "}\n";
    std::vector<Expr> kept;
    std::vector<std::string> texts;
    // Declared outside the inner scope and filled inside it, so the copied node is still there
    // after the program it came from has been destroyed.
    std::optional<ActionNode> kept_node;
    // A call at the top holds its arguments by value, and what they point to must live on with it
    // even when nothing else of its program does.
    Expr call;
    std::string call_text;
    {
        // A program of its own, with nothing else copied from it, so that no other copy can keep
        // the storage of this call alive.
        auto program = parse_orinth(with_action("::CONDITION { contains(keys($o.items[1] + 2), \"k\") } ::EXEC<JS> { x }"));
        ASSERT_TRUE(program.has_value()) << program.error();
        call = *std::get<ActionNode>(program->roots.at(0).blocks.at(0)).condition;
        // Taken while the program still exists, so it is the correct text to compare with later.
        call_text = call.to_text();
    }
    {
        auto program = parse_orinth(source);
        ASSERT_TRUE(program.has_value()) << program.error();
        const auto& blocks = program->roots.at(0).blocks;
        const auto& action = std::get<ActionNode>(blocks.at(0));
        kept.push_back(*action.condition);
        for (const Assertion& assertion : *action.validation) kept.push_back(assertion.condition);
        kept.push_back(*std::get<ParallelBlock>(blocks.at(1)).nodes.at(0).condition);
        // The texts are made before the scope ends. Made afterwards, they would come from the same
        // possibly damaged nodes they are meant to check.
        for (const Expr& expr : kept) texts.push_back(expr.to_text());
        kept_node = action;
    }
    // Programs parsed afterwards take over the storage the first one gave back.
    std::string later = "§ROOT 0x1 {\n";
    // 300 action nodes, each with a condition of several nodes, make enough new expressions to
    // write over storage that was released too early.
    for (int i = 0; i < 300; ++i)
        later += "  §ACT 0x" + std::to_string(i + 10) + " { ::CONDITION { $a" + std::to_string(i) +
                 " + 1 > 2 * $b || f($c, 1) } ::EXEC<JS> { x } }\n";
    later += "}\n";
    // Each of these programs is destroyed at once, so the storage is taken and given back
    // repeatedly. The one parsed after the loop stays alive during the checks, so the reused
    // storage is still occupied when the copies are read.
    for (int round = 0; round < 3; ++round) ASSERT_TRUE(parse_orinth(later).has_value());
    auto still = parse_orinth(later);
    ASSERT_TRUE(still.has_value());

    ASSERT_EQ(kept.size(), texts.size());
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].to_text(), texts[i]) << i;
    // Pins the start of one text, so the comparisons cannot pass on empty or meaningless strings.
    // The three nested levels are the ||, the && on its left and the > on the left of that.
    EXPECT_EQ(texts[0].substr(0, 40), "BinOp { left: BinOp { left: BinOp { left");
    EXPECT_EQ(kept_node->condition->to_text(), texts[0]);
    // The second assertion is number 2 in `texts`, because the action's condition was stored
    // before the two assertions.
    EXPECT_EQ(kept_node->validation->at(1).condition.to_text(), texts[2]);
    EXPECT_EQ(call.to_text(), call_text);
    // The index in $o.items[1] is several levels below the call, so finding it shows that the
    // text, and with it the comparison, reaches the nested nodes too.
    EXPECT_NE(call_text.find("Index"), std::string::npos);
}

// A name such as trueish is not accepted as an identifier. In the second source null is matched
// first and the x directly after it is where the parse fails, although null.x, with a dot, is a
// valid expression.
TEST(ExpressionParser, NamesThatOnlyBeginWithKeywordsDoNotParse) {
    EXPECT_TRUE(error_of(condition_program("trueish")).starts_with("Parse error:"));
    EXPECT_TRUE(error_of(with_action("::IN { $v: nullx } ::EXEC<JS> { x }")).starts_with("Parse error:"));
}

}  // namespace
}  // namespace orinth
