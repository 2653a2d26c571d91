// Checks of single nodes as written, each a function of the node alone.
#include "kernel/lint/writing_checks.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "kernel/lint/guest_text.hpp"

namespace orinth {
namespace {

// ASCII only and independent of the locale; a byte of any other character ends a name.
bool name_char(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Where byte `offset` of the node's code stands in the source.
SourcePos position_in_code(const ActionNode& node, std::size_t offset) {
    SourcePos pos = node.code_pos;
    if (pos.line == 0) return pos;
    for (std::size_t i = 0; i < offset && i < node.code.size(); ++i) {
        if (node.code[i] == '\n') {
            ++pos.line;
            pos.column = 1;
        } else if ((static_cast<unsigned char>(node.code[i]) & 0xC0) != 0x80) {
            ++pos.column;
        }
    }
    return pos;
}

// The offsets where `word` stands as a whole word outside strings and comments.
std::vector<std::size_t> code_words(const ActionNode& node, const GuestText& text, std::string_view word) {
    std::vector<std::size_t> found;
    const std::string_view code = node.code;
    for (std::size_t at = code.find(word); at != std::string_view::npos; at = code.find(word, at + 1)) {
        if (at > 0 && (name_char(code[at - 1]) || code[at - 1] == '.')) continue;
        if (at + word.size() < code.size() && name_char(code[at + word.size()])) continue;
        if (!span_at(text, at)) found.push_back(at);
    }
    return found;
}

// Drops the leading $ and turns dots into underscores: $a.b becomes _orn_a_b. The address must not
// be empty, or substr throws. The name is quoted in a warning as what the code will contain, so it
// has to stay the same as the one the rewriting uses.
std::string variable_of(std::string_view address) {
    std::string name = "_orn_" + std::string(address.substr(1));
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
}

}  // namespace

// Reports only literals that are one $ followed by name characters to the end: "$price" is
// reported, "costs $5" and "$" are not. A dotted text such as "$a.b" also passes without a
// warning.
void check_bare_address_inputs(const ActionNode& node, std::vector<LintWarning>& out) {
    if (!node.inputs) return;
    for (const InputBinding& input : *node.inputs) {
        if (input.source.kind != InputSource::Literal) continue;
        const auto* text = std::get_if<std::string>(&input.source.literal.value);
        // The length is tested first, so the first character can be read and at least one
        // character follows the $.
        if (!text || text->size() < 2 || (*text)[0] != '$' ||
            !std::all_of(text->begin() + 1, text->end(), name_char))
            continue;
        out.push_back({input.pos.line, input.pos.column,
                       input.address + " is bound to the text \"" + *text + "\", not to the ledger's value at " +
                           *text + " — did you mean Ref(" + *text + ")?"});
    }
}

void check_inputs_in_strings(const ActionNode& node, std::vector<LintWarning>& out) {
    // Code in the other languages is left alone, since the advice given here is about Python and
    // JavaScript strings.
    if (!node.inputs || (node.language != GuestLang::Python && node.language != GuestLang::JS)) return;
    const GuestText text = guest_text(node.code, node.language);
    if (text.spans.empty()) return;
    const std::string_view code = node.code;
    for (const InputBinding& input : *node.inputs) {
        const std::string_view address = input.address;
        // Tries each place the address stands in the code until one lies inside a string; the
        // boundary test keeps $p from matching within $price or $$p.
        for (std::size_t at = code.find(address); at != std::string_view::npos; at = code.find(address, at + 1)) {
            const std::size_t end = at + address.size();
            if ((at > 0 && (name_char(code[at - 1]) || code[at - 1] == '$')) || (end < code.size() && name_char(code[end])))
                continue;
            // Comments and plain code are both passed over: the first gives another kind of span,
            // the second none.
            if (span_at(text, at) != GuestSpan::String) continue;
            const bool python = node.language == GuestLang::Python;
            SourcePos pos = position_in_code(node, at);
            out.push_back({pos.line, pos.column,
                           std::string(address) + " inside a string of node " + node.id + "'s code becomes the text " +
                               variable_of(address) + ", not the input's value — write it outside the string (\"… \" + " +
                               std::string(address) + ")" +
                               (python ? " or in an f-string's braces (f\"…{" + std::string(address) + "}\")"
                                       : " or in a template literal (`…${" + std::string(address) + "}`)")});
            break;  // once per input
        }
    }
}

// Gives up to two warnings: one at the start of the code for a missing return, and one at the
// first print that goes to standard output. Both rest on words found outside strings and comments.
void check_python_result(const ActionNode& node, std::vector<LintWarning>& out) {
    if (node.language != GuestLang::Python) return;
    const GuestText text = guest_text(node.code, node.language);
    const std::string_view code = node.code;
    std::optional<std::size_t> printing;
    for (std::size_t at : code_words(node, text, "print")) {
        // The 5 is the length of "print". Without a parenthesis after it the word is not a call,
        // as when print is handed on as a value.
        std::size_t open = code.find_first_not_of(" \t", at + 5);
        if (open == std::string_view::npos || code[open] != '(') continue;
        // The call's arguments, to its closing parenthesis: print(…, file=sys.stderr) is fine.
        int depth = 0;
        // Parentheses inside strings and comments are not counted, so print(")") ends at its real
        // closing one. If none closes the call, the arguments run to the end of the code.
        std::size_t close = open;
        for (; close < code.size(); ++close) {
            if (span_at(text, close)) continue;
            if (code[close] == '(') ++depth;
            else if (code[close] == ')' && --depth == 0) break;
        }
        std::string_view arguments = code.substr(open, close - open);
        if (arguments.find("file") != std::string_view::npos) continue;
        printing = at;
        break;
    }
    const bool returns = !code_words(node, text, "return").empty();
    // Code with neither a return, declared outputs nor a print is not reported: it may be run for
    // its effect, and nothing shows that a result was wanted.
    if (!returns && (node.outputs || printing)) {
        std::string message = "node " + node.id + "'s Python code has no return, so its result is null";
        // Only the first output is named, as an example of the type that null fails.
        if (node.outputs && !node.outputs->empty()) message += " and fails the type of " + node.outputs->front().address;
        message += printing ? " — return the value instead of printing it" : " — end it with return <value>";
        out.push_back({node.code_pos.line, node.code_pos.column, std::move(message)});
    }
    // Separate from the return check, because printing spoils the output even when the code also
    // returns a value.
    if (printing) {
        SourcePos pos = position_in_code(node, *printing);
        out.push_back({pos.line, pos.column,
                       "print in node " + node.id + "'s code writes to standard output, where only the result may "
                       "stand, so the node ends EXEC_ERROR — return the value; print diagnostics with file=sys.stderr"});
    }
}

// Compares the declared level with the ceiling by number: equal is allowed, and a node that
// declares none is not reported. Level 3 under ceiling 2 gives the limit "l2" and the advice
// --safety l3.
void check_level_ceiling(const ActionNode& node, SafetyLevel ceiling, bool default_ceiling,
                         std::vector<LintWarning>& out) {
    if (!node.meta || !node.meta->safety) return;
    const SafetyLevel level = *node.meta->safety;
    if (static_cast<int>(level) <= static_cast<int>(ceiling)) return;
    // Built in the form that the command line and the servers take, so the advice can be copied as
    // it stands.
    const std::string flag = "l" + std::to_string(static_cast<int>(level));
    const std::string limit = "l" + std::to_string(static_cast<int>(ceiling));
    // Points at the declaration of the level and not at the node. The words about the default
    // appear only when nobody chose the ceiling, to tell the reader where the limit came from.
    out.push_back({node.meta->safety_pos.line, node.meta->safety_pos.column,
                   "node " + node.id + " declares " + std::string(level.label()) + ", above the ceiling " + limit +
                       (default_ceiling ? " that orinth run and the servers apply unless told otherwise" : "") +
                       ", so it ends BLOCKED — run it with --safety " + flag + " (safety_level \"" + flag +
                       "\" for orinth_execute and POST /execute)"});
}

}  // namespace orinth
