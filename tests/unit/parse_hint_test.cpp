// Parse error hints: the mistakes people and models make, each with the line that says what to
// write instead; the parser's own message is never touched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/lint/parse_hint.hpp"
#include "kernel/parser/parse.hpp"

using namespace orinth;

namespace {

std::string node(const std::string& sections) {
    return "§ROOT 0x1 {\n  §ACT 0x1 {\n" + sections + "  }\n}\n";
}

}  // namespace

TEST(ParseHint, MistakesAndWhatToWriteInstead) {
    struct Case {
        const char* mistake;
        std::string source;
        std::string hint;
    };
    // Tail shared by the two hints about unknown section names, where it follows a question and so
    // starts with a capital. The out-of-order case continues a sentence after a colon and spells
    // the list out itself, so a change to the section list has to be made in both places.
    const std::string order =
        "An action node's sections, in this order and each at most once: ::META, ::IN, ::CONDITION, "
        "::EXEC<LANG> (the one that is required), ::OUT, ::VALIDATE";
    const std::vector<Case> cases = {
        {"a section name that does not exist",
         node("    ::META { _intent: \"x\" }\n    ::INPUT { $a: Ref($b) }\n    ::EXEC<PYTHON> { return 1 }\n"),
         "there is no section ::INPUT — did you mean ::IN? " + order},
        {"a misspelt section", node("    ::EXCE<PYTHON> { return 1 }\n"),
         "there is no section ::EXCE — did you mean ::EXEC<PYTHON>? " + order},
        {"a section out of order", node("    ::EXEC<PYTHON> { return 1 }\n    ::IN { $a: Ref($b) }\n"),
         "a section out of place: an action node's sections, in this order and each at most once: ::META, ::IN, "
         "::CONDITION, ::EXEC<LANG> (the one that is required), ::OUT, ::VALIDATE"},
        {"a context block inside a node", node("    ::CTX { $a: 1 }\n    ::EXEC<PYTHON> { return 1 }\n"),
         "::CTX stands in a §ROOT, beside the nodes, not inside a node"},
        {"a language in small letters", node("    ::EXEC<python> { return 1 }\n"),
         "did you mean ::EXEC<PYTHON>? The languages are PYTHON, JS, SHELL, TEXT and TEXT_GEN, written in capitals"},
        {"another name for a language", node("    ::EXEC<bash> { ls }\n"),
         "did you mean ::EXEC<SHELL>? The languages are PYTHON, JS, SHELL, TEXT and TEXT_GEN, written in capitals"},
        {"a node named by a word", "§ROOT 0x1 {\n  §ACT multiply {\n    ::EXEC<PYTHON> { return 1 }\n  }\n}\n",
         "node ids are hex numbers such as 0x1A (0x, then letters, digits or _) — did you mean 0xmultiply?"},
        {"a node without an id", "§ROOT 0x1 { §ACT }",
         "node ids are hex numbers such as 0x1A (0x, then letters, digits or _)"},
        {"a type that does not exist", node("    ::EXEC<PYTHON> { return 1 }\n    ::OUT { $x: Type<Integer> }\n"),
         "did you mean Type<Int>? An output reads $address: Type<Int>; the types are Bool, Int, Float, String, "
         "JSON_String, JSON_Object, JSON, Blob, Tensor, Ref, Map, List and Table"},
        {"a type in the wrong case", node("    ::EXEC<PYTHON> { return 1 }\n    ::OUT { $x: Type<json_object> }\n"),
         "did you mean Type<JSON_Object>? An output reads $address: Type<Int>; the types are Bool, Int, Float, "
         "String, JSON_String, JSON_Object, JSON, Blob, Tensor, Ref, Map, List and Table"},
        {"an output without Type<…>", node("    ::EXEC<PYTHON> { return 1 }\n    ::OUT { $x: Int }\n"),
         "an output reads $address: Type<Int>; the types are Bool, Int, Float, String, JSON_String, JSON_Object, "
         "JSON, Blob, Tensor, Ref, Map, List and Table"},
        {"an assertion without its action", node("    ::EXEC<PYTHON> { return 1 }\n    ::VALIDATE { ASSERT $x > 0 }\n"),
         "an assertion reads ASSERT <expression> OR HALT (or OR WARN, OR RETRY, OR RETRY(3)), one after the other: "
         "ASSERT $total > 0 OR HALT"},
        {"an assertion without ASSERT", node("    ::EXEC<PYTHON> { return 1 }\n    ::VALIDATE { $x > 0 OR HALT }\n"),
         "an assertion reads ASSERT <expression> OR HALT (or OR WARN, OR RETRY, OR RETRY(3)), one after the other: "
         "ASSERT $total > 0 OR HALT"},
        {"an input in another form", node("    ::IN { p = Ref($price) }\n    ::EXEC<PYTHON> { return 1 }\n"),
         "an input reads $name: Ref($address) to take the ledger's value at $address, or $name: <value> for a "
         "literal; pairs apart by commas"},
        {"a block keyword without its sign", "ROOT 0x1 {\n}\n",
         "block keywords begin with the section sign § (U+00A7): §ROOT"},
        {"an opening brace inside a Python string", node("    ::EXEC<PYTHON> {\n      return \"{\"\n    }\n"),
         "the { at line 4, column 15 is inside a string or comment of the guest code, but it still counts: the code "
         "runs to the } that balances it, so the rest of the program is taken as code. Balance it (a } in a "
         "comment), or build the text with chr(123) or \"\\x7b\""},
        {"a closing brace inside a JavaScript string", node("    ::EXEC<JS> {\n      console.log(\"}\");\n    }\n"),
         "the } at line 4, column 20 is inside a string of the guest code, but it still ends the code there: braces "
         "in guest code must balance, also in its strings and comments (add a { in a comment before it, or build "
         "the text with chr(125) or \"\\x7d\")"},
        {"a closing brace inside a shell comment", node("    ::EXEC<SHELL> {\n      ls # }\n    }\n"),
         "the } at line 4, column 12 is inside a comment of the guest code, but it still ends the code there: braces "
         "in guest code must balance, also in its strings and comments (add a { in a comment before it, or build "
         "the text with chr(125) or \"\\x7d\")"},
        {"a brace never closed", "§ROOT 0x1 {\n  §ACT 0x2 {\n    ::EXEC<PYTHON> { return 1 }\n\n}\n",
         "the { of §ROOT 0x1 at line 1, column 11 is never closed: add its }, and check that braces inside guest "
         "code balance"},
    };
    for (const Case& c : cases) {
        // A hint is only meaningful for a source that fails, so this comes first and ends the test
        // if the grammar has begun to accept one of the mistakes.
        ASSERT_FALSE(parse_orinth(c.source).has_value()) << c.mistake;
        // A missing hint becomes "(none)", which shows up as plain text beside the expected hint,
        // and the loop still goes on to the remaining mistakes.
        EXPECT_EQ(parse_hint(c.source).value_or("(none)"), c.hint) << c.mistake;
    }
}

// No hint is given in two situations: the program is valid, or it fails in a way that matches no
// known mistake. The first source is the valid one; the other two have a pair without a value and
// a stray second value, and for those the parser's message has to do alone.
TEST(ParseHint, NoneWhenThereIsNothingToAdd) {
    for (std::string source : {node("    ::EXEC<PYTHON> { return 1 }\n"), std::string("§ROOT 0x1 { ::CTX { $a: } }"),
                               std::string("§ROOT 0x1 { ::CTX { $a: 1 2 } }")}) {
        EXPECT_EQ(parse_hint(source), std::nullopt) << source;
    }
    // Braces in a guest string that balance are not the problem.
    EXPECT_EQ(parse_hint(node("    ::EXEC<PYTHON> { return \"{}\" }\n    ::OUT { $x: Type<Strin> }\n")).value_or("")
                  .substr(0, 26),
              "did you mean Type<String>?");
}
