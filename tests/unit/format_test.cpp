// The formatter: a table of layouts, and over every example, the guide's programs, the fuzz seeds
// and generated programs an unchanged tree, the same comments and a second pass that changes nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/ast/program.hpp"
#include "kernel/format/formatter.hpp"
#include "kernel/format/source_tokens.hpp"
#include "kernel/parser/parse.hpp"

using namespace orinth;

namespace {

// Binary mode keeps carriage returns as they are in the file, which the line break checks depend
// on. A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The environment variable lets the tests run from any directory; without it they must be started
// from the source root, since the paths built on this are relative to it.
std::filesystem::path source_dir() {
    const char* dir = std::getenv("ORINTH_SOURCE_DIR");
    return dir ? dir : ".";
}

// Collects comment texts in source order: those leading a token, then the one trailing it. Only
// text and order are kept, so a comment may move past a comma, as in "$a: 1 // one" followed by ",
// $b", and still compare equal. The texts are copied into strings, so the result does not depend
// on the tokens, which are gone after the loop.
std::vector<std::string> comments(std::string_view source) {
    std::vector<std::string> all;
    for (const SourceToken& token : source_tokens(source)) {
        for (const Comment& comment : token.leading) all.emplace_back(comment.text);
        if (!token.trailing.empty()) all.emplace_back(token.trailing);
    }
    return all;
}

// The properties every formatted program has, checked apart from the formatter's own check.
// The indentation before each node's first line of code, which the tree's JSON leaves out.
std::vector<std::string> first_line_indents(const OrinthProgram& program) {
    // Visits nodes in program order, both those directly in a root and the members of parallel
    // groups; other kinds of block add nothing. Two trees with the same nodes therefore give lists
    // that line up entry by entry.
    std::vector<std::string> indents;
    for (const RootBlock& root : program.roots)
        for (const Block& block : root.blocks) {
            if (const auto* node = std::get_if<ActionNode>(&block)) indents.push_back(node->code_indent);
            if (const auto* group = std::get_if<ParallelBlock>(&block))
                for (const ActionNode& member : group->nodes) indents.push_back(member.code_indent);
        }
    return indents;
}

// Lines never end in a space, unless guest code or a string has one (`spaces_kept`).
void expect_formats_faithfully(const std::string& source, const std::string& label, bool spaces_kept = false) {
    // The source must parse, so callers with doubtful input test that first. A failing ASSERT here
    // returns from this function only, not from the calling test, which is why the long loops
    // below look at HasFailure() themselves.
    auto tree = parse_orinth(source);
    ASSERT_TRUE(tree.has_value()) << label;
    auto formatted = format_source(source);
    ASSERT_TRUE(formatted.has_value()) << label << ": " << formatted.error() << "\n--- source:\n" << source
                                       << "\n--- layout:\n" << canonical_layout(source);
    // The output is parsed afresh, so the comparisons below rest on what a reader of the formatted
    // text would get and not on anything the formatter says about itself.
    auto again = parse_orinth(*formatted);
    ASSERT_TRUE(again.has_value()) << label << "\n" << *formatted;
    EXPECT_EQ(write_program_json(*again, false), write_program_json(*tree, false)) << label;
    EXPECT_EQ(first_line_indents(*again), first_line_indents(*tree)) << label;
    // Comments are compared apart from the tree, so that one dropped or reordered by the formatter
    // is reported even when the program still means the same.
    EXPECT_EQ(comments(*formatted), comments(source)) << label;
    // Formatting its own output must be a fixed point: if a layout choice depended on spacing that
    // the first pass changes, the second pass would differ here.
    auto twice = format_source(*formatted);
    ASSERT_TRUE(twice.has_value()) << label;
    EXPECT_EQ(*twice, *formatted) << label << "\n--- source:\n" << source;
    // Walks the text line by line. For "ab\ncd" the first step takes "ab" and drops three
    // characters, the second takes "cd" and drops two: the min stops the prefix from running past
    // the end when the last line has no line feed. With `spaces_kept` the loop body never runs.
    for (std::string_view rest = *formatted; !rest.empty() && !spaces_kept;) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        EXPECT_FALSE(line.ends_with(' ') && !line.empty()) << label << ": trailing space in «" << line << "»";
    }
}

}  // namespace

// Compares each layout with an exact expected text, then puts the same source through the general
// checks, so a wrong expectation in the table that changes the program would be caught as well.
TEST(Format, Layouts) {
    struct Case {
        const char* what;
        std::string source;
        std::string expected;
    };
    // The line breaks of the source steer part of the layout: a list that fits stays on one line
    // and loses its last comma, while one whose first item starts a line is written out with a
    // comma after each item. Assertions take no commas in either form. A line break inside a
    // string also forces the long form, as the "$s" case shows, and the string itself keeps its
    // "\r\n".
    const std::vector<Case> cases = {
        {"a program on one line is laid out block by block",
         "§ROOT 0x1{::CTX{$a:1 $b:\"x\",}§ACT 0xA{::META{_intent:\"std.math.arithmetic\" _safety:\"l0\"}"
         "::IN{$p:Ref($a),$q [alias]:Ref($b) $n:-5}::EXEC<PYTHON>{return $p}::OUT{$r:Type<Int>}"
         "::VALIDATE{ASSERT $r>0 OR HALT ASSERT $r<9 OR RETRY(2)}}}",
         "§ROOT 0x1 {\n"
         "  ::CTX { $a: 1, $b: \"x\" }\n"
         "  §ACT 0xA {\n"
         "    ::META { _intent: \"std.math.arithmetic\", _safety: \"l0\" }\n"
         "    ::IN { $p: Ref($a), $q [alias]: Ref($b), $n: -5 }\n"
         "    ::EXEC<PYTHON> { return $p }\n"
         "    ::OUT { $r: Type<Int> }\n"
         "    ::VALIDATE { ASSERT $r > 0 OR HALT ASSERT $r < 9 OR RETRY(2) }\n"
         "  }\n"
         "}\n"},
        {"a list whose first item starts a line is written one item per line, each with its comma",
         "§ROOT 0x1 {\n::CTX {\n$a: 1 $b: 2\n}\n§ACT 0x1 { ::EXEC<TEXT> { t } ::VALIDATE {\n ASSERT $a OR WARN } } }",
         "§ROOT 0x1 {\n"
         "  ::CTX {\n"
         "    $a: 1,\n"
         "    $b: 2,\n"
         "  }\n"
         "  §ACT 0x1 {\n"
         "    ::EXEC<TEXT> { t }\n"
         "    ::VALIDATE {\n"
         "      ASSERT $a OR WARN\n"
         "    }\n"
         "  }\n"
         "}\n"},
        {"a list too long for one line is written out",
         "§ROOT 0x1 { ::CTX { $first_long_name: \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\", "
         "$second_long_name: \"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\", $c: 3 } }",
         "§ROOT 0x1 {\n"
         "  ::CTX {\n"
         "    $first_long_name: \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\",\n"
         "    $second_long_name: \"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\",\n"
         "    $c: 3,\n"
         "  }\n"
         "}\n"},
        {"expressions: binary operators spaced, prefix operators, calls, indexes and fields tight",
         "§ROOT 0x1 { §ACT 0x1 { ::CONDITION { !($a==1)&&f( 1,\"x\" )[ 2 ] . y||-3*4%5>=$b- -1||g() }"
         " ::EXEC<JS> { return 1 } } }",
         "§ROOT 0x1 {\n"
         "  §ACT 0x1 {\n"
         "    ::CONDITION { !($a == 1) && f(1, \"x\")[2].y || -3 * 4 % 5 >= $b - -1 || g() }\n"
         "    ::EXEC<JS> { return 1 }\n"
         "  }\n"
         "}\n"},
        {"guest code: its lines as written, the closing brace under its section",
         "§ROOT 0x1 {\n§ACT 0x1 {\n::EXEC<PYTHON> {\n        x = {'a': 1}   \n        if x:\n            return x }\n"
         "}\n§ACT 0x2 { ::EXEC<SHELL> {} }\n}",
         "§ROOT 0x1 {\n"
         "  §ACT 0x1 {\n"
         "    ::EXEC<PYTHON> {\n"
         "        x = {'a': 1}   \n"
         "        if x:\n"
         "            return x\n"
         "    }\n"
         "  }\n"
         "  §ACT 0x2 {\n"
         "    ::EXEC<SHELL> {}\n"
         "  }\n"
         "}\n"},
        {"comments stay where they were, a trailing one after the comma that follows it",
         "// header\n\n\n§ROOT 0x1 { // the root\n  ::CTX {\n    $a: 1 // one\n    , $b: 2,\n\n    // last\n  }\n"
         "  // before the node\n  §ACT 0x1 // named\n  { ::EXEC<TEXT> { x } }\n}\n// end",
         "// header\n"
         "\n"
         "§ROOT 0x1 { // the root\n"
         "  ::CTX {\n"
         "    $a: 1, // one\n"
         "    $b: 2,\n"
         "\n"
         "    // last\n"
         "  }\n"
         "  // before the node\n"
         "  §ACT 0x1 // named\n"
         "  {\n"
         "    ::EXEC<TEXT> { x }\n"
         "  }\n"
         "}\n"
         "// end\n"},
        {"empty lines: one kept between items, none after an opening brace, one between roots",
         "§ROOT 0x1 {\n\n\n  ::CTX { $a: 1 }\n\n\n\n  ::CTX { $b: 2 }\n\n}\n§ROOT 0x2 {}\n\n\n\n§ROOT 0x3 {}",
         "§ROOT 0x1 {\n"
         "  ::CTX { $a: 1 }\n"
         "\n"
         "  ::CTX { $b: 2 }\n"
         "}\n"
         "\n"
         "§ROOT 0x2 {}\n"
         "\n"
         "§ROOT 0x3 {}\n"},
        {"line breaks become line feeds outside strings and guest code",
         "§ROOT 0x1 {\r\n  ::CTX { $s: \"a\r\nb\" }\r\n  §ACT 0x1 { ::EXEC<PYTHON> {\r\n    return 1\r\n  } }\r\n}\r\n",
         "§ROOT 0x1 {\n"
         "  ::CTX {\n"
         "    $s: \"a\r\nb\",\n"
         "  }\n"
         "  §ACT 0x1 {\n"
         "    ::EXEC<PYTHON> {\n"
         "    return 1\n"
         "    }\n"
         "  }\n"
         "}\n"},
        {"requests, failures, parallel groups and unnamed blocks",
         "§ROOT 0x1 { §REQ 0x2 { ::SENDER : \"a\" ::TARGET:\"b\" ::CONTEXT { k: 1 } ::INSTRUCTIONS { \"do\" } z: 1 y: 0xFF }"
         " §FAIL 0x3 { a: 1, } §PAR { §ACT 0x5 { ::EXEC<JS> { return 1 } } } ::CTX 0xC {} }",
         "§ROOT 0x1 {\n"
         "  §REQ 0x2 {\n"
         "    ::SENDER: \"a\"\n"
         "    ::TARGET: \"b\"\n"
         "    ::CONTEXT { k: 1 }\n"
         "    ::INSTRUCTIONS { \"do\" }\n"
         "    z: 1,\n"
         "    y: 0xFF,\n"
         "  }\n"
         "  §FAIL 0x3 { a: 1 }\n"
         "  §PAR {\n"
         "    §ACT 0x5 {\n"
         "      ::EXEC<JS> { return 1 }\n"
         "    }\n"
         "  }\n"
         "  ::CTX 0xC {}\n"
         "}\n"},
        {"nothing at all", "", ""},
        {"only comments", "  // a\n\n\n// b", "// a\n\n// b\n"},
        // Found by the parse fuzz target: the layout had dropped a comment's own trailing spaces,
        // kept carriage returns that the next read takes for the line break, and given code of white
        // space alone the indentation of a first line it does not have.
        {"a comment's trailing spaces are its own", "// a  \n§ROOT 0x1 {} // b \n", "// a  \n§ROOT 0x1 {} // b \n"},
        {"carriage returns end the line, not the comment", "//\r\r", "//\n"},
        {"code of white space alone", "§ROOT 0x1 { §ACT 0x1 { ::EXEC<SHELL> {\n } } }",
         "§ROOT 0x1 {\n  §ACT 0x1 {\n    ::EXEC<SHELL> {}\n  }\n}\n"},
    };
    for (const Case& c : cases) {
        auto formatted = format_source(c.source);
        // On failure the message includes canonical_layout, the text laid out without a successful
        // format_source, so the bad layout can be read from the test log.
        ASSERT_TRUE(formatted.has_value()) << c.what << ": " << formatted.error() << "\n" << canonical_layout(c.source);
        EXPECT_EQ(*formatted, c.expected) << c.what;
        // Trailing spaces are allowed for the whole table because some cases keep them on purpose,
        // in a line of guest code and at the end of a comment.
        expect_formats_faithfully(c.source, c.what, true);
    }
}

TEST(Format, SourceThatDoesNotParseGivesTheParseError) {
    // The first source has a section the parser refuses at that place; in the second the two
    // closing braces end the inner guest block and the code, which leaves the node and the root
    // open.
    for (std::string source : {"§ROOT 0x1 { ::INPUT { } }", "§ROOT 0x1 { §ACT 0x1 { ::EXEC<PYTHON> { { } }"}) {
        auto formatted = format_source(source);
        ASSERT_FALSE(formatted.has_value());
        // The error must equal the parser's own, so a user sees the same message from formatting
        // as from parsing.
        EXPECT_EQ(formatted.error(), parse_orinth(source).error());
    }
}

TEST(Format, ExamplesGuideProgramsAndSeeds) {
    // Pairs of label and source, gathered first so that examples, seeds and guide programs all go
    // through one loop. The label is what identifies the program in a failure message.
    std::vector<std::pair<std::string, std::string>> programs;
    for (const char* folder : {"examples", "fuzz/seeds/parse"})
        for (const auto& entry : std::filesystem::directory_iterator(source_dir() / folder))
            programs.emplace_back(entry.path().string(), read_file(entry.path()));
    for (const char* guide : {"docs/language.md", "README.md"}) {
        std::string text = read_file(source_dir() / guide);
        // The body is matched with [\s\S] because a dot does not match line breaks in this regex
        // grammar. The lazy *? ends each match at the nearest closing fence; a greedy one would
        // swallow everything up to the last fence in the guide.
        std::regex fence("```orn\n([\\s\\S]*?)```");
        // The iterator refers to `text` and `fence` without copying them, so both have to outlive
        // the loop. The number in the label is the position in the whole list, not a count within
        // the guide.
        for (auto it = std::sregex_iterator(text.begin(), text.end(), fence); it != std::sregex_iterator(); ++it)
            programs.emplace_back(std::string(guide) + " block " + std::to_string(programs.size()), (*it)[1].str());
    }
    // Guards against a run that checks next to nothing: an unreadable guide comes back as an empty
    // string and would otherwise add no programs without a word.
    ASSERT_GT(programs.size(), 10u);
    for (const auto& [label, source] : programs) {
        if (!parse_orinth(source)) {
            // A seed that does not parse is left alone with its error.
            EXPECT_FALSE(format_source(source).has_value()) << label;
            continue;
        }
        // Guest code, strings and comments in these files may end a line in spaces, so that check
        // is switched off.
        expect_formats_faithfully(source, label, true);
    }
    // The examples are written in the house style already (the demo but for one empty line).
    for (const auto& entry : std::filesystem::directory_iterator(source_dir() / "examples")) {
        if (entry.path().filename() == "demo.orn") continue;
        std::string source = read_file(entry.path());
        // Falling back to an empty string turns a format error into an ordinary mismatch with the
        // file's text.
        EXPECT_EQ(format_source(source).value_or(""), source) << entry.path();
    }
}

namespace {

// Random programs over the whole grammar, with random spacing, line breaks and comments between
// tokens, and lists written on one line or several.
class ProgramGenerator {
public:
    // The same seed gives the same programs everywhere: the output of std::mt19937 is fixed by the
    // standard, and the helpers reduce it with a plain remainder, not with library distributions,
    // whose results may differ between implementations.
    explicit ProgramGenerator(unsigned seed) : random_(seed) {}

    // Clears the text but not the random state, so each call goes on to a new program. The loop
    // counts down to zero inclusive, so pick(3) gives one to four roots.
    std::string program() {
        out_.clear();
        for (int roots = pick(3); roots >= 0; --roots) root();
        // Has no line break after it, so some programs end in a comment cut off by the end of the
        // input.
        if (chance(3)) out_ += "// the end";
        return out_;
    }

private:
    // The upper bound is included: pick(3) gives 0, 1, 2 or 3. Switches and loops below count on
    // this.
    int pick(int n) { return static_cast<int>(random_() % static_cast<unsigned>(n + 1)); }
    // True once in `one_in` draws on average, so chance(2) is an even coin. The argument must not
    // be zero, since it is a divisor.
    bool chance(int one_in) { return random_() % static_cast<unsigned>(one_in) == 0; }
    template <class T>
    const T& any(const std::vector<T>& items) { return items[random_() % items.size()]; }

    // White space that may hold a comment; `tight` allows none at all.
    void ws(bool tight = false) {
        // A plain space stands three times among the ten entries to make it more frequent. The
        // entries with a comment all end it with a line break, or the next token would become part
        // of the comment.
        static const std::vector<std::string> spaces = {" ", " ", " ", "\n  ", "\n\n    ", "\t", " // note\n",
                                                       "\n  // own line\n  ", "\r\n", "  \n\n\n "};
        // A tight place still gets white space, comments included, about half the time; being
        // tight only permits none. Places that are not tight always get some, which keeps
        // neighbouring words apart.
        if (tight && chance(2)) return;
        out_ += any(spaces);
    }
    // White space goes before the text and never after it. Whatever must follow a token directly
    // is therefore appended to out_ without put.
    void put(std::string_view text, bool tight_before = false) {
        ws(tight_before);
        out_ += text;
    }
    // With five values to draw from, programs often repeat one, so the parser has to accept
    // repeats for GeneratedPrograms to pass.
    void hash() { put(any<std::string>({"0x1", "0xA1", "0xdemo", "0x_2", "0xFF"})); }
    std::string address() { return any<std::string>({"$a", "$total", "$0xAB", "$raw_orders", "$x1"}); }
    // The strings hold an escaped quote, a real line break, braces and "//", none of which may be
    // taken for syntax, a comment or a place to change the layout.
    void value() {
        put(any<std::string>({"1", "-7", "2.5", "-0.75", "\"text\"", "\"a\\\"b\"", "\"two\nlines\"", "\"{ } //\"",
                              "true", "false", "null", "0xFF", "$addr", "\"\""}));
    }
    // Commas are optional after every item, the last one included, so the formatter has to add or
    // drop them itself.
    void comma() {
        if (chance(2)) put(",", true);
    }
    void pairs(bool addresses) {
        for (int n = pick(3); n > 0; --n) {
            put(addresses && chance(2) ? address() : any<std::string>({"key", "model.name", "_k", "b2"}));
            put(":", true);
            value();
            comma();
        }
    }
    // Takes the item writer as a member pointer, so every section shares the same braces and the
    // same choice of layout.
    void list(const char* section, void (ProgramGenerator::*items)()) {
        put(section);
        put("{");
        // A line break right after the brace makes the first item start a line, which asks for the
        // form with one item per line. Without it, the white space before the first item may still
        // bring one.
        if (chance(2)) out_ += "\n";
        (this->*items)();
        put("}");
    }
    void ctx_items() { pairs(true); }
    void key_items() { pairs(false); }
    void meta_items() {
        if (chance(2)) {
            put("_intent");
            put(":", true);
            put("\"std.math.arithmetic\"");
            comma();
        }
        if (chance(2)) {
            put("_safety");
            put(":", true);
            put(any<std::string>({"\"l0\"", "\"l3\"", "\"pure\""}));
            comma();
        }
        pairs(false);
    }
    void in_items() {
        for (int n = pick(3); n > 0; --n) {
            put(address());
            // Drawn once and used twice: it decides the value and also rules out an alias, which
            // is written only before a Ref. An alias thus appears on about one item in six, 2/3
            // times 1/4.
            bool literal = chance(3);
            if (!literal && chance(4)) {
                put("[");
                put("alias", true);
                put("]", true);
            }
            put(":", true);
            if (literal) value();
            else {
                put("Ref(");
                put(address(), true);
                put(")", true);
            }
            comma();
        }
    }
    void out_items() {
        for (int n = pick(3); n > 0; --n) {
            put(address());
            put(":", true);
            put("Type<");
            put(any<std::string>({"Int", "JSON_Object", "List", "Float", "String"}), true);
            put(">", true);
            comma();
        }
    }
    void condition_items() { expression(3); }
    void validate_items() {
        for (int n = pick(3); n > 0; --n) {
            put("ASSERT");
            expression(3);
            put("OR");
            // Four outcomes for three words: 0 is HALT, 1 is WARN, 2 is a bare RETRY and 3 is
            // RETRY with a count, so both forms of RETRY occur.
            int action = pick(3);
            put(action == 0 ? "HALT" : action == 1 ? "WARN" : "RETRY");
            if (action == 3) {
                put("(", true);
                put("2", true);
                put(")", true);
            }
        }
    }

    // By binding strength, loosest first, so that every generated expression parses.
    void expression(int depth) {
        // `depth` bounds the recursion: each right-hand operand and each nested expression gets
        // one less, and at zero only operands without a nested expression are left.
        conjunction(depth);
        if (depth > 0 && chance(4)) {
            put("||", true);
            conjunction(depth - 1);
        }
    }
    void conjunction(int depth) {
        negation(depth);
        if (depth > 0 && chance(4)) {
            put("&&", true);
            negation(depth - 1);
        }
    }
    void negation(int depth) {
        if (chance(5)) put("!", true);
        additive(depth);
        // At most one comparison per level, so comparisons are never chained directly; one inside
        // another needs parentheses, an index or a call argument around it.
        if (chance(3)) {
            put(any<std::string>({"==", "!=", ">=", "<=", ">", "<"}), true);
            additive(depth);
        }
    }
    void additive(int depth) {
        unary(depth);
        if (depth > 0 && chance(3)) {
            // When the operator is a minus and the operand brings its own, the two can come out as
            // "--" with nothing between. The formatter must write them apart, as in "$b - -1".
            put(any<std::string>({"+", "-", "*", "/", "%"}), true);
            unary(depth - 1);
        }
    }
    void unary(int depth) {
        if (chance(6)) put("-", true);
        // Above depth zero all six forms are possible, with 5 falling to the default. At zero
        // pick(2) leaves cases 0 to 2, none of which calls expression again, so the recursion
        // ends.
        switch (depth > 0 ? pick(5) : pick(2)) {
            case 0: put(address()); break;
            case 1: put(any<std::string>({"3", "2.5", "\"s\"", "true", "null", "ready"})); break;
            case 2:
                put(address());
                put(".", true);
                put("field", true);
                break;
            case 3:
                put("(", true);
                expression(depth - 1);
                put(")", true);
                break;
            case 4:
                put(any<std::string>({"len", "contains", "keys"}));
                put("(", true);
                expression(depth - 1);
                if (chance(2)) {
                    put(",", true);
                    expression(depth - 1);
                }
                put(")", true);
                break;
            default:
                put(address());
                put("[", true);
                expression(depth - 1);
                put("]", true);
        }
    }

    void action() {
        put("\u00A7ACT");
        hash();
        put("{");
        // Sections come in one fixed order around ::EXEC, the only one that is always written; the
        // others are left out at random.
        if (chance(2)) list("::META", &ProgramGenerator::meta_items);
        if (chance(2)) list("::IN", &ProgramGenerator::in_items);
        if (chance(3)) list("::CONDITION", &ProgramGenerator::condition_items);
        put("::EXEC<");
        put(any<std::string>({"PYTHON", "JS", "SHELL", "TEXT"}), true);
        put(">", true);
        put("{");
        // Appended directly, since white space or a comment from put would become part of the
        // code. The braces in each sample balance, so the one added next is the one that closes
        // the section. Samples include empty code, a "//" within guest code and lines with odd
        // indentation.
        out_ += any<std::string>({" return 1 ", "\n    x = {'a': [1, {}]}\n    return x  # { in a } comment\n  ",
                                  "", "\n\n\tconsole.log(\"//\");\n", "echo \"$a\" ", "{ { } }", "\n  a\n    b\n"});
        out_ += "}";  // white space here would be guest code
        if (chance(2)) list("::OUT", &ProgramGenerator::out_items);
        if (chance(2)) list("::VALIDATE", &ProgramGenerator::validate_items);
        put("}");
    }
    void block() {
        // Values 4 and 5 both fall to the default, so an action is twice as likely as each other
        // kind of block.
        switch (pick(5)) {
            case 0:
                put("::CTX");
                if (chance(2)) hash();
                put("{");
                // Written out here and not through list(), because a hash may stand between the
                // section name and its brace.
                if (chance(2)) out_ += "\n";
                ctx_items();
                put("}");
                break;
            case 1:
                put("\u00A7PAR");
                if (chance(2)) hash();
                put("{");
                // One or two actions, so a parallel group is never empty.
                for (int n = pick(1); n >= 0; --n) action();
                put("}");
                break;
            case 2:
                put("\u00A7REQ");
                hash();
                put("{");
                if (chance(2)) {
                    put("::SENDER");
                    put(":", true);
                    put("\"a\"");
                }
                if (chance(2)) list("::CONTEXT", &ProgramGenerator::key_items);
                if (chance(2)) {
                    put("::INSTRUCTIONS");
                    put("{");
                    put("\"do it\"");
                    put("}");
                }
                // Plain keys come after the sections of the request; either part may be missing,
                // which leaves an empty body in some programs.
                pairs(false);
                put("}");
                break;
            case 3:
                put("\u00A7FAIL");
                hash();
                put("{");
                pairs(false);
                put("}");
                break;
            default: action();
        }
    }
    void root() {
        put("\u00A7ROOT");
        hash();
        put("{");
        // May be zero, so empty roots are generated too.
        for (int n = pick(4); n > 0; --n) block();
        put("}");
        out_ += "\n";
    }

    std::mt19937 random_;
    std::string out_;
};

}  // namespace

TEST(Format, GeneratedPrograms) {
    // One generator serves the whole run, so program 200 depends on the 200 before it. To
    // reproduce a failure, start again from the seed or use the source printed with the message.
    ProgramGenerator generator(35);
    int parsed = 0;
    for (int i = 0; i < 3000; ++i) {
        std::string source = generator.program();
        if (!parse_orinth(source)) {
            // The generator promises programs that parse, so a refusal is a failure of the test
            // and not a program to skip. It means that the generator and the grammar disagree.
            ADD_FAILURE() << "the generator wrote a program that does not parse:\n" << source << "\n"
                          << parse_orinth(source).error();
            continue;
        }
        ++parsed;
        expect_formats_faithfully(source, "generated program " + std::to_string(i));
        // Stops at the first bad program, as later ones would mostly repeat the same report. The
        // count below then falls short and fails as well.
        if (HasFailure()) break;
    }
    EXPECT_EQ(parsed, 3000);
}

// Programs one to three small edits away from a sample, where the edits leave one that parses:
// odd spacing, stray comments, pieces of syntax moved where they still mean something.
TEST(Format, MutatedPrograms) {
    // A raw string, so the "\n" in key.x is a backslash and a letter, not a line break. The sample
    // holds every kind of block, giving the edits each part of the syntax to land on.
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
    // Mostly fragments that upset the reading of what follows: single quotes and braces, comment
    // starts, line breaks of both kinds, half-written numbers and keywords.
    const std::vector<std::string> pieces = {"{", "}", "(", ")", "\"", "$", "0x", ":", ",", " ", "\n", "\r\n",
                                             "\t", "!", "-", "//", " // c\n", "\n// c\n", "null", "1.", ".", "[",
                                             "]", "x", "9", "OR", "ASSERT", "RETRY", "\n\n\n"};
    std::mt19937 random(35);
    int parsed = 0;
    for (int i = 0; i < 3000 && !HasFailure(); ++i) {
        std::string source = base;
        for (int edits = 1 + static_cast<int>(random() % 3); edits > 0; --edits) {
            // Includes the position just past the end, so text can be added after the last line.
            // Positions count bytes, so an edit may also split a character such as the section
            // sign.
            std::size_t at = random() % (source.size() + 1);
            // Removes one to four bytes, fewer near the end, where erase stops at the end of the
            // string; at the very end it removes nothing.
            if (random() % 2) source.erase(std::min(at, source.size()), 1 + random() % 4);
            else source.insert(at, pieces[random() % pieces.size()]);
        }
        // Most random damage is expected to break the syntax, so a refusal is passed over here and
        // only the programs that still parse are counted.
        if (!parse_orinth(source)) continue;
        ++parsed;
        // An edit can leave spaces at the end of a comment or a line of guest code, where they
        // belong to the text, so they are allowed.
        expect_formats_faithfully(source, "mutated program " + std::to_string(i), true);
    }
    EXPECT_GT(parsed, 300);  // enough of the edits leave a program for the check to mean something
}
