// Reading a parse failure's position and expected rules, with the tokens around it, as a fix.
#include "kernel/lint/parse_hint.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <vector>

#include "kernel/ast/enums.hpp"
#include "kernel/format/source_tokens.hpp"
#include "kernel/lint/guest_text.hpp"
#include "kernel/lint/lint.hpp"
#include "kernel/parser/orinth_parser.hpp"
#include "kernel/util/text.hpp"

namespace orinth {
namespace {

// Names are kept without <LANG>: word_at stops at the "<", so ::EXEC<PYTHON> is looked up as
// ::EXEC. section_hint copies this list and the next into arrays of fixed size, so a name added
// here needs room there.
constexpr std::array<std::string_view, 6> node_sections = {"::META", "::IN", "::CONDITION", "::EXEC", "::OUT",
                                                           "::VALIDATE"};
// ::CTX is listed here although it also stands in a §ROOT; section_hint gives it an answer of its
// own when it turns up inside a node.
constexpr std::array<std::string_view, 5> request_sections = {"::SENDER", "::TARGET", "::CONTEXT", "::INSTRUCTIONS",
                                                              "::CTX"};
// Capitals matter in the hint, which shows the names as they must be written; nearest compares
// them in lower case.
constexpr std::array<std::string_view, 5> languages = {"PYTHON", "JS", "SHELL", "TEXT", "TEXT_GEN"};
constexpr std::array<std::string_view, 13> types = {"Bool", "Int", "Float", "String", "JSON_String", "JSON_Object",
                                                    "JSON", "Blob", "Tensor", "Ref", "Map", "List", "Table"};

// Starts in lower case because one message uses it after a colon; section_hint raises the first
// letter where it opens a sentence.
constexpr std::string_view node_order =
    "an action node's sections, in this order and each at most once: ::META, ::IN, ::CONDITION, ::EXEC<LANG> "
    "(the one that is required), ::OUT, ::VALIDATE";

// The name among `names` nearest to `word`: the same letters in another case, a known other name
// for it, one that `word` starts with or is the start of, or one at most two edits away.
template <std::size_t N>
std::optional<std::string_view> nearest(std::string_view word, const std::array<std::string_view, N>& names,
                                        std::initializer_list<std::pair<std::string_view, std::string_view>> also = {}) {
    // Everything is compared in lower case, so the other names in `also` must be given in lower
    // case or they never match.
    const std::string low = ascii_lower(word);
    for (std::string_view name : names)
        if (ascii_lower(name) == low) return name;
    // The name paired with a match is returned as it stands, without a check that `names` holds
    // it.
    for (const auto& [other, name] : also)
        if (other == low) return name;
    std::optional<std::string_view> best;
    // One more than the limit of 2 given to edit_distance, which answers 3 for anything farther,
    // so such names never pass the test below. On a tie the earlier name stays. An empty word is
    // two edits from "js", which is why callers test for an empty word before they suggest
    // anything.
    std::size_t best_distance = 3;
    for (std::string_view name : names) {
        const std::string candidate = ascii_lower(name);
        std::size_t distance = edit_distance(low, candidate, 2);
        if (distance < best_distance) {
            best = name;
            best_distance = distance;
        }
    }
    if (best) return best;
    // "::INPUT" for ::IN, "::OUTPUT" for ::OUT: the longest name the word begins with.
    for (std::string_view name : names) {
        // Reached only when no name is within two edits, so `best` starts empty. For
        // "json_object_map" both JSON and JSON_Object are beginnings, and the longer one wins.
        const std::string candidate = ascii_lower(name);
        if (candidate.size() >= 2 && low.starts_with(candidate) && (!best || name.size() > best->size())) best = name;
    }
    return best;
}

// Joins with commas and a final "and": PYTHON, JS, SHELL, TEXT and TEXT_GEN.
template <std::size_t N>
std::string listed(const std::array<std::string_view, N>& names) {
    std::string out;
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += i + 1 == N ? " and " : ", ";
        out += names[i];
    }
    return out;
}

// True when the parser named `rule` among those it would have accepted at the failure; parse_hint
// picks the kind of advice by this.
bool has(const ParseFailure& failure, Rule rule) {
    return std::find(failure.positives.begin(), failure.positives.end(), rule) != failure.positives.end();
}

// The cast is needed because isalnum is undefined for negative values, which bytes of UTF-8 text
// can be where char is signed.
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The result is a view into `source`, empty when no word character stands at `at`. `at` may equal
// the size but not exceed it, or substr throws.
std::string_view word_at(std::string_view source, std::size_t at) {
    std::size_t end = at;
    while (end < source.size() && word_char(source[end])) ++end;
    return source.substr(at, end - at);
}

// Both count from 1, and the column counts characters rather than bytes, as in LintWarning.
struct Place {
    std::uint32_t line = 1;
    std::uint32_t column = 1;
};

// Bytes of the form 10xxxxxx continue a UTF-8 character and add no column. The two bytes of §
// therefore count once, and the A of "§ACT" at offset 2 is in column 2. An offset past the end
// gives the place of the end.
Place place_of(std::string_view source, std::size_t offset) {
    Place place;
    for (std::size_t i = 0; i < offset && i < source.size(); ++i) {
        if (source[i] == '\n') {
            ++place.line;
            place.column = 1;
        } else if ((static_cast<unsigned char>(source[i]) & 0xC0) != 0x80) {
            ++place.column;
        }
    }
    return place;
}

std::string at_place(std::string_view source, std::size_t offset) {
    Place place = place_of(source, offset);
    return "line " + std::to_string(place.line) + ", column " + std::to_string(place.column);
}

// Valid only while the token's text is a view into this same `source`: the offset is the distance
// between the two pointers.
std::size_t offset_of(std::string_view source, const SourceToken& token) {
    return static_cast<std::size_t>(token.text.data() - source.data());
}

// A brace inside a string or comment of guest code still counts for where the code ends. Finds,
// in the guest code of a node at or before the error, the first brace inside a string or comment
// that leaves the code's braces unbalanced, or the string or comment the code was cut off in.
std::optional<std::string> guest_brace(std::string_view source, const std::vector<SourceToken>& tokens,
                                       std::size_t error_at) {
    // The language name stands three tokens before the code, so the loop starts at 3 to keep k - 3
    // in range. Code that begins after the error is passed over, since it cannot have caused it.
    for (std::size_t k = 3; k + 1 < tokens.size(); ++k) {
        const SourceToken& code = tokens[k];
        if (code.kind != TokenKind::Payload || offset_of(source, code) > error_at) continue;
        auto language = GuestLang::from_str(tokens[k - 3].text);
        if (!language) continue;
        // Spans count from the start of the code; adding `base` turns them into offsets in the
        // whole source, which at_place needs.
        const std::size_t base = offset_of(source, code);
        const GuestText text = guest_text(code.text, *language);
        std::vector<std::size_t> opens;   // braces inside strings and comments not yet balanced
        std::vector<std::size_t> closes;  // and closing ones with nothing to balance
        // Only braces within spans are looked at, and the stack runs on from one span to the next,
        // so a { in a string is balanced by a } in a later comment. That is what makes the advice
        // to add a brace in a comment work.
        for (const GuestSpan& span : text.spans) {
            for (std::size_t i = span.begin; i < span.end; ++i) {
                if (code.text[i] == '{') opens.push_back(base + i);
                else if (code.text[i] == '}' && !opens.empty()) opens.pop_back();
                else if (code.text[i] == '}') closes.push_back(base + i);
            }
        }
        // For code such as s = "}" the payload stops after the opening quote: the text ends inside
        // a string and the next character is the } itself. This case comes first because that }
        // lies outside the payload, so the stacks above never saw it.
        const std::size_t end = base + code.text.size();
        if (text.ends_inside && end < source.size() && source[end] == '}') {
            std::string where = text.spans.back().kind == GuestSpan::Comment ? "a comment" : "a string";
            return "the } at " + at_place(source, end) + " is inside " + where +
                   " of the guest code, but it still ends the code there: braces in guest code must balance, "
                   "also in its strings and comments (add a { in a comment before it, or build the text with "
                   "chr(125) or \"\\x7d\")";
        }
        // The front is the earliest { left without a partner, the place where the code began to
        // run on too far.
        if (!opens.empty())
            return "the { at " + at_place(source, opens.front()) +
                   " is inside a string or comment of the guest code, but it still counts: the code runs to the } "
                   "that balances it, so the rest of the program is taken as code. Balance it (a } in a comment), "
                   "or build the text with chr(123) or \"\\x7b\"";
        if (!closes.empty())
            return "the } at " + at_place(source, closes.front()) +
                   " is inside a string or comment of the guest code, but it still ends the code there: braces in "
                   "guest code must balance, also in its strings and comments";
    }
    return std::nullopt;
}

// The section or block whose braces hold `at`: the text before the innermost "{" still open there.
std::string_view enclosing(std::string_view source, const std::vector<SourceToken>& tokens, std::size_t at) {
    // A stack of the indexes of open braces, built only from tokens that start before `at`; a
    // closing brace with nothing open is ignored.
    std::vector<std::size_t> open;
    for (std::size_t k = 0; k < tokens.size() && offset_of(source, tokens[k]) < at; ++k) {
        if (tokens[k].kind == TokenKind::Open) open.push_back(k);
        else if (tokens[k].kind == TokenKind::Close && !open.empty()) open.pop_back();
    }
    // Walks back from the innermost open brace to the nearest section or block name: inside "§ACT
    // 0x1 { ::IN {" the answer is ::IN. With no brace open the count starts at 0, the loop does
    // not run and the result is empty. Testing before the decrement keeps the unsigned index from
    // wrapping inside the loop.
    for (std::size_t k = open.empty() ? 0 : open.back(); k-- > 0;)
        if (tokens[k].kind == TokenKind::Section || tokens[k].kind == TokenKind::Block) return tokens[k].text;
    return {};
}

// Handles a "::name" at the error in two ways: a name that exists is in the wrong place, and any
// other is a misspelling. The caller must make sure that "::" and a word character stand at `at`.
std::optional<std::string> section_hint(std::string_view source, std::size_t at, std::string_view context) {
    std::string_view name = source.substr(at, 2 + word_at(source, at + 2).size());
    const bool in_node = context == "\u00A7ACT";
    bool known = std::find(node_sections.begin(), node_sections.end(), name) != node_sections.end() ||
                 std::find(request_sections.begin(), request_sections.end(), name) != request_sections.end();
    // A correct name gets advice on placement, which depends on the enclosing block. Outside a
    // node and a root there is nothing to add, and the parser's message stands alone.
    if (known) {
        if (name == "::CTX" && in_node) return std::string("::CTX stands in a §ROOT, beside the nodes, not inside a node");
        if (in_node) return "a section out of place: " + std::string(node_order);
        if (context == "\u00A7ROOT")
            return name.starts_with("::EXEC") || std::find(node_sections.begin(), node_sections.end(), name) != node_sections.end()
                       ? std::string("a node's sections stand inside §ACT <hash> { … }; a root holds ::CTX, §ACT, "
                                     "§PAR, §REQ and §FAIL")
                       : std::string("a root holds ::CTX, §ACT, §PAR, §REQ and §FAIL");
        return std::nullopt;
    }
    std::string_view word = name.substr(2);
    // Eleven is the six node sections plus the five request sections. The filling below does not
    // check bounds, so a longer list needs both arrays enlarged.
    std::array<std::string_view, 11> all{};
    std::array<std::string_view, 11> bare{};
    std::size_t n = 0;
    for (std::string_view s : node_sections) all[n++] = s;
    for (std::string_view s : request_sections) all[n++] = s;
    for (std::size_t i = 0; i < all.size(); ++i) bare[i] = all[i].substr(2);
    // Bare names are compared because the other names here carry no "::". The words listed are
    // ones the edit distance could miss or send elsewhere.
    auto near = nearest(word, bare, {{"input", "IN"}, {"inputs", "IN"}, {"output", "OUT"}, {"outputs", "OUT"},
                                     {"code", "EXEC"}, {"run", "EXEC"}, {"assert", "VALIDATE"}, {"check", "VALIDATE"},
                                     {"if", "CONDITION"}, {"when", "CONDITION"}, {"context", "CTX"}});
    // ::OUTPUT gives "there is no section ::OUTPUT — did you mean ::OUT?" followed by the section
    // order. EXEC is suggested with <PYTHON> since the section is not complete without a language.
    std::string out = "there is no section " + std::string(name);
    if (near) out += " — did you mean ::" + std::string(*near) + (*near == "EXEC" ? "<PYTHON>" : "") + "?";
    // An empty context, meaning no open brace around the error, is answered with the node's order
    // as well.
    std::string sections = in_node || context.empty()
                               ? std::string(node_order)
                               : "the sections are " + listed(node_sections) + " in a node, ::CTX in a root";
    sections[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(sections[0])));
    return out + (near ? " " : ". ") + sections;
}

// Reports the innermost brace left open at the end of the text, or nothing when every { has its
// partner.
std::optional<std::string> unclosed_brace(std::string_view source, const std::vector<SourceToken>& tokens) {
    std::vector<std::size_t> open;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        if (tokens[k].kind == TokenKind::Open) open.push_back(k);
        else if (tokens[k].kind == TokenKind::Close && !open.empty()) open.pop_back();
    }
    if (open.empty()) return std::nullopt;
    std::size_t k = open.back();
    std::string owner;
    for (std::size_t j = k; j-- > 0;) {
        if (tokens[j].kind == TokenKind::Section || tokens[j].kind == TokenKind::Block) {
            owner = "of ";
            owner += tokens[j].text;
            if (tokens[j + 1].kind == TokenKind::NodeId) {
                owner += ' ';
                owner += tokens[j + 1].text;
            }
            owner += ' ';
            break;
        }
    }
    return "the { " + owner + "at " +
           at_place(source, offset_of(source, tokens[k])) +
           " is never closed: add its }, and check that braces inside guest code balance";
}

}  // namespace

// The checks run from the most to the least specific, and the first that applies answers: braces
// in guest code, the end of the text, a section name, the rules the parser expected, the enclosing
// section, and last a block keyword without its sign. Moving one changes which hint a source gets.
std::optional<std::string> parse_hint(std::string_view source) {
    auto parsed = OrinthParser::parse(Rule::program, source);
    if (parsed || parsed.error().kind != ParseFailure::Syntax) return std::nullopt;
    const ParseFailure& failure = parsed.error();
    // Kept within the text so that substr below cannot throw.
    const std::size_t at = std::min(failure.position, source.size());
    const std::vector<SourceToken> tokens = source_tokens(source);

    // Comes before everything else because code that ends too early or too late moves the parse
    // error to a place that has nothing to do with the cause.
    if (auto brace = guest_brace(source, tokens, at)) return brace;

    std::string_view rest = source.substr(at);
    std::size_t text_left = rest.find_first_not_of(" \t\r\n");
    // Only blanks are left, so the error is at the end of the text. The answer is final even when
    // no brace is open, as the later checks need a word to look at.
    if (text_left == std::string_view::npos) return unclosed_brace(source, tokens);

    const std::string_view context = enclosing(source, tokens, at);
    if (rest.starts_with("::") && rest.size() > 2 && word_char(rest[2])) return section_hint(source, at, context);

    if (has(failure, Rule::lang)) {
        std::string_view word = word_at(source, at);
        std::string out = "the languages are " + listed(languages) + ", written in capitals";
        auto near = nearest(word, languages, {{"javascript", "JS"}, {"node", "JS"}, {"nodejs", "JS"},
                                              {"typescript", "JS"}, {"ts", "JS"}, {"bash", "SHELL"}, {"sh", "SHELL"},
                                              {"zsh", "SHELL"}, {"py", "PYTHON"}, {"python3", "PYTHON"}});
        // For ::EXEC<bash> this gives "did you mean ::EXEC<SHELL>? The languages are …"; substr(3)
        // drops the small "the" so that it can be written again with a capital.
        if (near && !word.empty()) out = "did you mean ::EXEC<" + std::string(*near) + ">? The" + out.substr(3);
        return out;
    }
    if (has(failure, Rule::hash)) {
        std::string_view word = word_at(source, at);
        std::string out = "node ids are hex numbers such as 0x1A (0x, then letters, digits or _)";
        // An id that lacks only its prefix is completed: 1A becomes 0x1A.
        if (!word.empty() && !rest.starts_with("0x")) out += " — did you mean 0x" + std::string(word) + "?";
        return out;
    }
    if (has(failure, Rule::type_pair) || has(failure, Rule::type_name)) {
        // The type named at or after the error on its line (the error may point at the output's
        // address or at the name itself).
        std::size_t line_start = source.rfind('\n', at == 0 ? 0 : at - 1);
        line_start = line_start == std::string_view::npos || at == 0 ? 0 : line_start + 1;
        // On the last line find gives npos; the count is then far too large, and substr cuts it to
        // the end of the text.
        std::string_view line = source.substr(line_start, source.find('\n', at) - line_start);
        std::string out = "an output reads $address: Type<Int>; the types are " + listed(types);
        std::string_view word;
        bool found = false;
        // Takes the first Type< whose name reaches the error. In "$a: Type<Int>, $b: Type<Strng>"
        // with the error at 24, the first name ends at 12 and is skipped, the second ends at 29
        // and is taken, and String is suggested.
        for (std::size_t type_at = line.find("Type<"); type_at != std::string_view::npos && !found;
             type_at = line.find("Type<", type_at + 1)) {
            std::size_t word_start = line.find_first_not_of(" \t", type_at + 5);
            word = word_start == std::string_view::npos ? std::string_view{} : word_at(line, word_start);
            found = line_start + type_at + 5 + word.size() >= at;
        }
        if (!found) return out;
        auto near = nearest(word, types, {{"integer", "Int"}, {"number", "Float"}, {"double", "Float"},
                                          {"str", "String"}, {"text", "String"}, {"boolean", "Bool"},
                                          {"dict", "JSON_Object"}, {"object", "JSON_Object"}, {"array", "List"}});
        // substr(1) removes the "a" of "an output", and the capital put in its place makes "An
        // output".
        if (near && !word.empty()) out = "did you mean Type<" + std::string(*near) + ">? A" + out.substr(1);
        return out;
    }
    // From here the enclosing section alone decides, so the answer is the general form of what
    // belongs there and not a correction of one word.
    if (context == "::VALIDATE")
        return std::string("an assertion reads ASSERT <expression> OR HALT (or OR WARN, OR RETRY, OR RETRY(3)), "
                           "one after the other: ASSERT $total > 0 OR HALT");
    if (context == "::IN")
        return std::string("an input reads $name: Ref($address) to take the ledger's value at $address, or "
                           "$name: <value> for a literal; pairs apart by commas");
    if (context == "::CONDITION")
        return std::string("a condition is one expression: ::CONDITION { $count > 0 && $mode == \"fast\" }");
    // The whole word must match, so ACTION is not taken for ACT.
    for (std::string_view block : {"ROOT", "ACT", "PAR", "REQ", "FAIL"})
        if (word_at(source, at) == block)
            return "block keywords begin with the section sign § (U+00A7): §" + std::string(block);
    return std::nullopt;
}

}  // namespace orinth
