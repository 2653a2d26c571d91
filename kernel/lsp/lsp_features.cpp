// Hover, definition, references, symbols, completion and quick fixes over tokens and the tree.
#include "kernel/lsp/lsp_features.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <set>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kernel/registry/registry.hpp"
#include "kernel/util/overload.hpp"

namespace orinth {
namespace {

// Answers editor requests about one analysed document from its tokens and, where meaning matters,
// its parsed tree. A request's position becomes a byte offset, then a token or an address; the
// answer comes from the tables below, the registry or the tree, and lsp_range turns byte offsets
// back into protocol positions. Hover and definition on an address need the parsed program and
// give null without it, while references, symbols and completion read the tokens and the text, so
// they still work when parsing failed. Nothing is kept between calls.
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Both views point at string literals in the tables below, so an entry can be passed around
// without owning its text.
struct Described {
    std::string_view name;
    std::string_view text;
};

// Indexed by the numeric value of a SafetyLevel, so an entry's place is its level: l3 must stay at
// index 3. completion_at also counts its levels from 0 to 4 over this table.
constexpr std::array<Described, 5> level_meanings = {{
    {"L0 (Pure)", "no I/O: math and logic only"},
    {"L1 (Read-Only)", "reading: GET requests, file reads"},
    {"L2 (State-Mod)", "changing local state: file writes, database inserts"},
    {"L3 (Net-Egress)", "sending data out: POST requests, email, outside APIs, model calls"},
    {"L4 (System-Root)", "shell access, package installs"},
}};

// Hover compares these names with the source text and type_source parses them with
// OrinthType::from_str, so they must be spelled as programs write them. The array size is written
// out: a size larger than the list would leave an entry with an empty name, which completion would
// offer.
constexpr std::array<Described, 13> type_meanings = {{
    {"Bool", "true or false"},
    {"Int", "a number without a fraction (3, not 3.0)"},
    {"Float", "a number written with a fraction (2.5, 3.0; not 3)"},
    {"String", "a string"},
    {"JSON_String", "a string"},
    {"JSON_Object", "an object"},
    {"JSON", "anything but null"},
    {"Blob", "a string"},
    {"Tensor", "an array"},
    {"Ref", "a string"},
    {"Map", "an object"},
    {"List", "an array"},
    {"Table", "an array or an object"},
}};

// Hover explains all of these, but completion_at leaves out RUST, SQL and WASM by name; another
// language without a runner has to be added to that condition too.
constexpr std::array<Described, 8> language_meanings = {{
    {"PYTHON", "Python: the result is what the code returns at its top level; inputs are variables"},
    {"JS", "JavaScript (bun, or node): the result is what the code returns; a Promise is awaited"},
    {"SHELL", "bash: inputs are environment variables; the result is {stdout, stderr, exit_code}"},
    {"TEXT", "no process: the code itself, trimmed, is the result (a string)"},
    {"TEXT_GEN", "no process: the code itself, trimmed, is the result (no model is called)"},
    {"RUST", "parsed, but there is no runner: the node fails"},
    {"SQL", "parsed, but there is no runner: the node fails"},
    {"WASM", "parsed, but there is no runner: the node fails"},
}};

constexpr std::array<Described, 16> keyword_meanings = {{
    {"\u00A7ROOT", "a root: context and nodes, run after the roots before it; the ledger carries over"},
    {"\u00A7ACT", "an action node: ::META? ::IN? ::CONDITION? ::EXEC<LANG> ::OUT? ::VALIDATE?, in this order"},
    {"\u00A7PAR", "a group of action nodes, for the reader: nodes run together whenever no data connects them"},
    {"\u00A7REQ", "a request to another agent: ::SENDER, ::TARGET, ::CONTEXT, ::INSTRUCTIONS, pairs (not executed)"},
    {"\u00A7FAIL", "a failure record: pairs (not executed)"},
    {"::CTX", "seeds the ledger with its pairs before the root's nodes run; keys as written, $ included"},
    {"::META", "_intent (what the node does) and _safety (its level, l0 to l4); other pairs are kept as information"},
    {"::IN", "inputs: $name: Ref($address) reads the ledger and waits for its writer; $name: value binds a literal"},
    {"::CONDITION", "the node runs only when the expression is true, and ends SKIPPED otherwise"},
    {"::EXEC", "the guest code, run in a sandboxed child process; braces in it must balance"},
    {"::OUT", "each binding writes the node's whole result to its address, checked against its type"},
    {"::VALIDATE", "assertions checked after the outputs are written: ASSERT <expression> OR HALT | WARN | RETRY(n)"},
    {"::SENDER", "the agent that sends the request"},
    {"::TARGET", "the agent the request is for"},
    {"::CONTEXT", "pairs that go with the request"},
    {"::INSTRUCTIONS", "what the request asks, as one string"},
}};

// Goes from a type back to its source name by parsing each table name and comparing the results.
// Should two names parse to the same type, the one listed first is shown; a type that matches none
// is shown as JSON.
std::string_view type_source(OrinthType type) {
    for (const Described& entry : type_meanings)
        if (OrinthType::from_str(entry.name) == type) return entry.name;
    return "JSON";
}

// Exact, case-sensitive lookup. The pointer leads into the table itself, so it stays valid for as
// long as the table does; null means the name is not listed.
template <std::size_t N>
const Described* described(const std::array<Described, N>& table, std::string_view name) {
    for (const Described& entry : table)
        if (entry.name == name) return &entry;
    return nullptr;
}

// `from` and `to` are byte offsets of the text the hover belongs to, with `to` just past its end.
Json hover_text(std::string markdown, const TextDocument& text, std::size_t from, std::size_t to) {
    return Json{{"contents", Json{{"kind", "markdown"}, {"value", std::move(markdown)}}}, {"range", lsp_range(text, from, to)}};
}

// Action nodes in source order, which is the order of their §ACT tokens.
std::vector<const ActionNode*> nodes_of(const OrinthProgram& program) {
    std::vector<const ActionNode*> nodes;
    for (const RootBlock& root : program.roots)
        for (const Block& block : root.blocks) {
            if (const auto* node = std::get_if<ActionNode>(&block)) nodes.push_back(node);
            if (const auto* group = std::get_if<ParallelBlock>(&block))
                for (const ActionNode& member : group->nodes) nodes.push_back(&member);
        }
    return nodes;
}

// Sets `found` when the address occurs anywhere in the expression, and never clears it, so one
// flag can gather several expressions. Kinds without a case of their own end in the empty generic
// handler: a new kind that holds subexpressions needs a case here, or addresses inside it go
// unnoticed.
void reads_of(const Expr& expr, std::string_view address, bool& found) {
    std::visit(Overload{
                   [&](const Expr::Address& e) { found = found || e.value == address; },
                   [&](const Expr::BinOp& e) {
                       reads_of(*e.left, address, found);
                       reads_of(*e.right, address, found);
                   },
                   [&](const Expr::UnaryOp& e) { reads_of(*e.expr, address, found); },
                   [&](const Expr::Index& e) {
                       reads_of(*e.object, address, found);
                       reads_of(*e.key, address, found);
                   },
                   [&](const Expr::DotAccess& e) { reads_of(*e.object, address, found); },
                   [&](const Expr::FuncCall& e) {
                       for (const Expr& arg : e.args) reads_of(arg, address, found);
                   },
                   [](const auto&) {},
               },
               expr.node);
}

// An address under the cursor: an address token, or "$name" inside guest code.
struct AddressAt {
    // With its leading `$`, so that it compares equal to token texts, ledger keys and input names.
    std::string address;
    // Byte offsets of the address, the `$` included and `to` exclusive.
    std::size_t from, to;
    // When set, the name refers to an input of that code's node rather than straight to the
    // ledger; hover and definition branch on this.
    std::optional<std::size_t> code_token;  // the Payload token it stands in
};

// Outside guest code the tokenizer has already found the address. Guest code is a single Payload
// token, so there the name is found by scanning the characters around the cursor.
std::optional<AddressAt> address_at(const AnalysedDocument& document, std::size_t offset) {
    std::string_view text = document.text.text();
    const auto& tokens = document.analysis.tokens;
    auto index = token_at(text, tokens, offset);
    if (!index) return std::nullopt;
    const SourceToken& token = tokens[*index];
    if (token.kind == TokenKind::Address) {
        std::size_t from = token_offset(text, token);
        return AddressAt{std::string(token.text), from, from + token.text.size(), std::nullopt};
    }
    if (token.kind != TokenKind::Payload) return std::nullopt;
    // Walk back to the start of the name. With `$url` at offset 10 and the cursor at 12, `from`
    // stops at 11, `to` ends at 14, and the result is the four characters from 10 up to 14.
    std::size_t from = offset;
    while (from > 0 && name_char(text[from - 1])) --from;
    // No `$` in front of the name: the cursor may still stand right before the `$` itself, in
    // which case the name starts one character later.
    if (from == 0 || text[from - 1] != '$') {
        if (from < text.size() && text[from] == '$') ++from;
        else return std::nullopt;
    }
    std::size_t to = from;
    while (to < text.size() && name_char(text[to])) ++to;
    // A `$` with no name after it, as in a shell's `$(`, is no address.
    if (to == from) return std::nullopt;
    return AddressAt{std::string(text.substr(from - 1, to - from + 1)), from - 1, to, *index};
}

// The action node whose code the Payload token `code` is.
const ActionNode* node_of_code(const AnalysedDocument& document, std::size_t code) {
    if (!document.analysis.program) return nullptr;
    std::size_t acts = 0;
    for (std::size_t k = 0; k < code; ++k)
        acts += document.analysis.tokens[k].kind == TokenKind::Block && document.analysis.tokens[k].text == "\u00A7ACT";
    std::vector<const ActionNode*> nodes = nodes_of(*document.analysis.program);
    return acts >= 1 && acts <= nodes.size() ? nodes[acts - 1] : nullptr;
}

// `length` is in bytes and counted from the start of the item at `pos`, so callers pass the size
// of the name that stands there.
Json location(const AnalysedDocument& document, SourcePos pos, std::size_t length) {
    std::size_t from = document.text.offset_of_column(pos.line, pos.column);
    return Json{{"range", lsp_range(document.text, from, from + length)}, {"uri", document.uri}};
}

// The ::CTX entries and ::OUT bindings that write `address`.
Json writers_of(const AnalysedDocument& document, const std::string& address) {
    // The ::CTX entries of all roots come first, then the outputs in node order. The array stays
    // empty without a parsed program or a writer, and definition_at turns that into null.
    Json places = Json::array();
    if (!document.analysis.program) return places;
    for (const RootBlock& root : document.analysis.program->roots)
        for (const Block& block : root.blocks)
            if (const auto* context = std::get_if<ContextBlock>(&block))
                for (const auto& [key, pos] : context->key_positions)
                    if (key == address) places.push_back(location(document, pos, key.size()));
    for (const ActionNode* node : nodes_of(*document.analysis.program))
        if (node->outputs)
            for (const OutputBinding& output : *node->outputs)
                if (output.address == address) places.push_back(location(document, output.pos, address.size()));
    return places;
}

// Builds the markdown that lists who writes and who reads a ledger address. It dereferences the
// program unchecked, so hover_at returns before calling it when there is none.
std::string address_story(const AnalysedDocument& document, const std::string& address) {
    std::string written, read;
    std::size_t shown = 0;
    const auto& program = *document.analysis.program;
    for (const RootBlock& root : program.roots)
        for (const Block& block : root.blocks)
            if (const auto* context = std::get_if<ContextBlock>(&block))
                for (const auto& [key, pos] : context->key_positions)
                    if (key == address && shown++ < 12)
                        written += "- `::CTX` of root `" + root.id + "` (line " + std::to_string(pos.line) + ")\n";
    for (const ActionNode* node : nodes_of(program)) {
        if (node->outputs)
            for (const OutputBinding& output : *node->outputs)
                if (output.address == address && shown++ < 12)
                    written += "- node `" + node->id + "` as `Type<" + std::string(type_source(output.declared_type)) +
                               ">` (line " + std::to_string(output.pos.line) + ")\n";
        // A node is listed once as a reader, however many of its inputs, conditions and assertions
        // mention the address.
        bool reads = false;
        std::string how;
        if (node->inputs)
            for (const InputBinding& input : *node->inputs)
                if (input.source.kind == InputSource::Ref && input.source.ref == address) {
                    reads = true;
                    // Shows the name under which the code sees the value. If several inputs refer
                    // to the same address, the last one is shown; a read through a condition or an
                    // assertion alone leaves this empty.
                    how = " as `" + input.address + ": Ref(" + address + ")`";
                }
        // Conditions and assertions name ledger addresses directly, without an ::IN binding, so
        // they have to be searched as well.
        if (node->condition) reads_of(*node->condition, address, reads);
        if (node->validation)
            for (const Assertion& assertion : *node->validation) reads_of(assertion.condition, address, reads);
        if (reads && shown++ < 24) read += "- node `" + node->id + "`" + how + " (line " + std::to_string(node->pos.line) + ")\n";
    }
    std::string out = "**" + address + "**, a ledger address\n\n";
    out += written.empty() ? "Nothing in this program writes it.\n" : "Written by:\n" + written;
    out += read.empty() ? "\nNo node reads it.\n" : "\nRead by:\n" + read;
    return out;
}

// The text of the token before `index`, skipping nothing; empty at the start.
std::string_view before(const std::vector<SourceToken>& tokens, std::size_t index, std::size_t back) {
    // The comparison keeps the unsigned subtraction from wrapping near the start of the list. The
    // empty view equals none of the texts callers compare it with.
    return index >= back ? tokens[index - back].text : std::string_view{};
}

}  // namespace

// Offsets are bytes into the document, `to` exclusive; TextDocument::position turns each into the
// line and character the protocol uses.
Json lsp_range(const TextDocument& text, std::size_t from, std::size_t to) {
    LspPosition start = text.position(from), end = text.position(to);
    return Json{{"end", Json{{"character", end.character}, {"line", end.line}}},
                {"start", Json{{"character", start.character}, {"line", start.line}}}};
}

// Tries an address first, since one inside guest code lies within a Payload token and the token
// checks further down would not find it. After that the token's kind and the one or two tokens
// before it decide what is explained.
Json hover_at(const AnalysedDocument& document, LspPosition position, const OslRegistry& registry) {
    std::string_view text = document.text.text();
    const std::size_t offset = document.text.offset(position);
    if (auto address = address_at(document, offset)) {
        if (!document.analysis.program) return nullptr;
        std::string story;
        if (address->code_token) {
            // Inside guest code `$name` is looked up among the node's own inputs first, not in the
            // ledger: an input may carry another name than the address it reads.
            const ActionNode* node = node_of_code(document, *address->code_token);
            if (node && node->inputs)
                for (const InputBinding& input : *node->inputs)
                    if (input.address == address->address) {
                        // For a Ref, the story of the ledger address behind the input is added, so
                        // one hover leads from the name in the code to the nodes that write its
                        // value. A literal has no ledger address and shows its value instead.
                        story = "**" + input.address + "**, an input of node `" + node->id + "`: ";
                        if (input.source.kind == InputSource::Ref)
                            return hover_text(story + "`Ref(" + input.source.ref + ")`\n\n---\n\n" +
                                                  address_story(document, input.source.ref),
                                              document.text, address->from, address->to);
                        return hover_text(story + "a literal, `" + write_json(input.source.literal.to_json()) + "`",
                                          document.text, address->from, address->to);
                    }
            return hover_text("**" + address->address + "** is not an input of this node, so it reaches the code as "
                              "written: bind it in `::IN`",
                              document.text, address->from, address->to);
        }
        return hover_text(address_story(document, address->address), document.text, address->from, address->to);
    }
    auto index = token_at(text, document.analysis.tokens, offset);
    if (!index) return nullptr;
    const auto& tokens = document.analysis.tokens;
    const SourceToken& token = tokens[*index];
    const std::size_t from = token_offset(text, token), to = from + token.text.size();
    // A value in a pair: the colon is one token back and the key two back, as in `_safety: "l3"`.
    if (token.kind == TokenKind::String && before(tokens, *index, 1) == ":") {
        // Drops the quotes. The size test keeps a lone quote from wrapping the unsigned length; it
        // gives an empty value.
        std::string value(token.text.substr(1, token.text.size() >= 2 ? token.text.size() - 2 : 0));
        if (before(tokens, *index, 2) == "_intent") {
            for (const OslEntry& entry : registry.entries)
                if (entry.id == value) {
                    std::string out = "**" + entry.id + "**: " + entry.description + "\n\nRecommended level: `" +
                                      entry.safety + "`";
                    // An entry whose level does not parse still shows its text as written, only
                    // without the level's meaning.
                    if (auto level = SafetyLevel::from_str(entry.safety))
                        out += ", " + std::string(level_meanings[static_cast<int>(*level)].name) + ": " +
                               std::string(level_meanings[static_cast<int>(*level)].text);
                    if (entry.recommended_lang) out += "\n\nUsually written in `" + *entry.recommended_lang + "`";
                    return hover_text(out, document.text, from, to);
                }
            // An intent outside the catalogue still gets an answer; the note is added for the std.
            // prefix alone, as other names are free to be unlisted.
            return hover_text("**" + value + "** is not in the catalogue of standard intents" +
                                  (value.starts_with("std.") ? std::string(": a std. name that is not listed") : ""),
                              document.text, from, to);
        }
        if (before(tokens, *index, 2) == "_safety") {
            auto level = SafetyLevel::from_str(value);
            if (!level)
                return hover_text("**" + value + "** names no level: the node is treated as L4 (System-Root)",
                                  document.text, from, to);
            const Described& meaning = level_meanings[static_cast<int>(*level)];
            std::string out = "**" + std::string(meaning.name) + "**: " + std::string(meaning.text);
            // Level 2 is the default ceiling, so l0 to l2 get no note, while l3 yields `--safety
            // l3`.
            if (static_cast<int>(*level) > 2)
                out += "\n\nAbove the default ceiling `l2`: run with `--safety l" + std::to_string(static_cast<int>(*level)) +
                       "` (`safety_level` for the servers), or the node ends `BLOCKED`";
            return hover_text(out, document.text, from, to);
        }
    }
    // The same `<` follows both ::EXEC and Type, so the token before it selects the table. A name
    // missing from that table falls through to null.
    if (token.kind == TokenKind::Word && before(tokens, *index, 1) == "<") {
        if (before(tokens, *index, 2) == "::EXEC")
            if (const Described* lang = described(language_meanings, token.text))
                return hover_text("**" + std::string(lang->name) + "**: " + std::string(lang->text), document.text, from, to);
        if (before(tokens, *index, 2) == "Type")
            if (const Described* type = described(type_meanings, token.text))
                return hover_text("**Type<" + std::string(type->name) + ">** accepts " + std::string(type->text),
                                  document.text, from, to);
    }
    if (token.kind == TokenKind::Section || token.kind == TokenKind::Block)
        if (const Described* keyword = described(keyword_meanings, token.text))
            return hover_text("**" + std::string(keyword->name) + "**: " + std::string(keyword->text), document.text, from, to);
    return nullptr;
}

// In guest code the definition is the ::IN binding that introduces the name; elsewhere it is each
// place that writes the address, so several locations may come back.
Json definition_at(const AnalysedDocument& document, LspPosition position) {
    auto address = address_at(document, document.text.offset(position));
    if (!address || !document.analysis.program) return nullptr;
    // An input name is not looked up in the ledger when no binding matches, since code sees its
    // inputs only under their bound names.
    if (address->code_token) {
        const ActionNode* node = node_of_code(document, *address->code_token);
        if (!node || !node->inputs) return nullptr;
        for (const InputBinding& input : *node->inputs)
            if (input.address == address->address) return Json::array({location(document, input.pos, input.address.size())});
        return nullptr;
    }
    Json places = writers_of(document, address->address);
    return places.empty() ? Json(nullptr) : places;
}

// Works on tokens alone. The cursor may stand in guest code, but the occurrences collected are
// Address tokens, so names within Payload tokens are not listed.
Json references_at(const AnalysedDocument& document, LspPosition position, bool with_declaration) {
    auto address = address_at(document, document.text.offset(position));
    if (!address) return nullptr;
    std::string_view text = document.text.text();
    const auto& tokens = document.analysis.tokens;
    Json places = Json::array();
    // The section each token stands in, to tell the writing places (::CTX and ::OUT keys) apart.
    std::vector<std::string_view> sections;
    // The last section or block keyword passed; it is pushed when a brace opens. A brace nested in
    // a value pushes the same keyword again, so after its close the outer section is back on top.
    std::string_view section;
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        const SourceToken& token = tokens[k];
        if (token.kind == TokenKind::Section || token.kind == TokenKind::Block) section = token.text;
        if (token.kind == TokenKind::Open) sections.push_back(section);
        // A stray closing brace, common while a document is being typed, must not pop an empty
        // stack.
        if (token.kind == TokenKind::Close && !sections.empty()) sections.pop_back();
        if (token.kind != TokenKind::Address || token.text != address->address) continue;
        std::string_view inside = sections.empty() ? std::string_view{} : sections.back();
        // In `::OUT { $total: ...` the address declares; in `Ref($total)` no colon follows, and a
        // name before a colon in ::IN is an input, so neither of those does.
        bool declares = k + 1 < tokens.size() && tokens[k + 1].kind == TokenKind::Colon &&
                        (inside == "::CTX" || inside == "::OUT");
        if (declares && !with_declaration) continue;
        std::size_t from = token_offset(text, token);
        places.push_back(Json{{"range", lsp_range(document.text, from, from + token.text.size())}, {"uri", document.uri}});
    }
    return places;
}

// Turns the flat token list into a tree with a stack of blocks still open. Each block waits on the
// stack until the scan passes its closing brace, and only then moves into its parent, by which
// time its own children are complete.
Json document_symbols(const AnalysedDocument& document) {
    std::string_view text = document.text.text();
    const auto& tokens = document.analysis.tokens;
    struct Open {
        Json symbol;
        // Index of the token that closes the block; tokens up to and including it count as inside.
        std::size_t close;
    };
    std::vector<Open> open;
    Json top = Json::array();
    // Expects the finished block to be off the stack already, so that the top is its parent; an
    // empty stack means it belongs at the top level.
    auto finish = [&](Open done) {
        Json& target = open.empty() ? top : open.back().symbol["children"];
        target.push_back(std::move(done.symbol));
    };
    for (std::size_t k = 0; k < tokens.size(); ++k) {
        const SourceToken& token = tokens[k];
        // Several blocks can end before the next token, the innermost first, hence a loop.
        while (!open.empty() && k > open.back().close) {
            Open done = std::move(open.back());
            open.pop_back();
            finish(std::move(done));
        }
        if (token.kind != TokenKind::Block) continue;
        std::size_t brace = k + 1;
        std::string name(token.text);
        std::size_t select_from = token_offset(text, token), select_to = select_from + token.text.size();
        // The id is optional. With one, the symbol is named after both, and the selection covers
        // just the id; without one, the selection falls on the keyword. Either way it lies within
        // the symbol's range, as the protocol requires.
        if (brace < tokens.size() && tokens[brace].kind == TokenKind::NodeId) {
            name += " " + std::string(tokens[brace].text);
            select_from = token_offset(text, tokens[brace]);
            select_to = select_from + tokens[brace].text.size();
            ++brace;
        }
        // A keyword without an opening brace has no extent yet, so it gets no symbol.
        if (brace >= tokens.size() || tokens[brace].kind != TokenKind::Open) continue;
        // A brace with no partner after it is taken to run to the last token, so a block still
        // being typed keeps its place in the outline.
        const std::size_t close = tokens[brace].partner > brace ? tokens[brace].partner : tokens.size() - 1;
        const std::size_t end = token_offset(text, tokens[close]) + tokens[close].text.size();
        std::string detail;
        int kind = 2;  // Module
        if (token.text == "\u00A7ACT") {
            kind = 12;  // Function
            // The first `_intent: "..."` in the block becomes the detail. The bound keeps all
            // three tokens before the closing brace.
            for (std::size_t j = brace; j + 2 < close; ++j)
                if (tokens[j].kind == TokenKind::Word && tokens[j].text == "_intent" &&
                    tokens[j + 1].kind == TokenKind::Colon && tokens[j + 2].kind == TokenKind::String) {
                    std::string_view quoted = tokens[j + 2].text;
                    detail = std::string(quoted.substr(1, quoted.size() >= 2 ? quoted.size() - 2 : 0));
                    break;
                }
        } else if (token.text == "\u00A7PAR") {
            kind = 3;  // Namespace
        } else if (token.text == "\u00A7REQ") {
            kind = 24;  // Event
        } else if (token.text == "\u00A7FAIL") {
            kind = 19;  // Object
        }
        Json symbol{{"children", Json::array()},
                    {"kind", kind},
                    {"name", name},
                    {"range", lsp_range(document.text, token_offset(text, token), end)},
                    {"selectionRange", lsp_range(document.text, select_from, select_to)}};
        if (!detail.empty()) symbol["detail"] = detail;
        open.push_back({std::move(symbol), close});
    }
    // Blocks that reach the last token are never passed by the scan, so they are closed here,
    // innermost first.
    while (!open.empty()) {
        Open done = std::move(open.back());
        open.pop_back();
        finish(std::move(done));
    }
    return top;
}

// Looks only at the current line up to the cursor and takes the first context that fits. The order
// matters: the language and type positions come before the string test, and the keywords come
// last. No context gives an empty list.
Json completion_at(const AnalysedDocument& document, LspPosition position, const OslRegistry& registry) {
    std::string_view text = document.text.text();
    const std::size_t offset = document.text.offset(position);
    // The search starts at the character before the cursor. In `ab\\ncd` at offset 5 it finds the
    // break at 2 and the line starts at 3; at offset 0 there is nothing before, so the line starts
    // at 0.
    std::size_t line_start = text.rfind('\n', offset == 0 ? 0 : offset - 1);
    line_start = offset == 0 || line_start == std::string_view::npos ? 0 : line_start + 1;
    std::string_view line = text.substr(line_start, offset - line_start);
    // The word being written, back to where a completion would start.
    std::size_t word = line.size();
    while (word > 0 && name_char(line[word - 1])) --word;
    // What stands before the word and decides the context: `::EXEC<PY` splits into the head
    // `::EXEC<` and the word `PY`.
    std::string_view head = line.substr(0, word);
    Json items = Json::array();
    // The edit replaces everything from `replace_from` up to the cursor, so a partly typed label
    // is overwritten rather than doubled.
    auto add = [&](std::string label, int kind, std::string detail, std::size_t replace_from) {
        Json item{{"kind", kind},
                  {"label", label},
                  {"textEdit", Json{{"newText", label}, {"range", lsp_range(document.text, replace_from, offset)}}}};
        if (!detail.empty()) item["detail"] = std::move(detail);
        items.push_back(std::move(item));
    };
    const std::size_t word_from = line_start + word;
    auto ends_with = [&](std::string_view tail) {
        std::string_view trimmed = head;
        return trimmed.ends_with(tail);
    };
    if (ends_with("::EXEC<")) {
        // Languages that parse but have no runner are not offered, since their nodes would fail.
        for (const Described& lang : language_meanings)
            if (lang.name != "RUST" && lang.name != "SQL" && lang.name != "WASM")
                add(std::string(lang.name), 20, std::string(lang.text), word_from);
    } else if (ends_with("Type<")) {
        for (const Described& type : type_meanings) add(std::string(type.name), 7, "accepts " + std::string(type.text), word_from);
    } else if (std::size_t quote = line.rfind('"'); quote != std::string_view::npos &&
                                                    std::count(line.begin(), line.end(), '"') % 2 == 1) {
        // Inside a string: an intent or a level, by the key before it.
        std::string_view key = line.substr(0, quote);
        while (!key.empty() && (key.back() == ' ' || key.back() == ':')) key.remove_suffix(1);
        // Replace from just after the quote, not from the word: a dot ends a word, so after
        // `std.ht` only `ht` would be replaced and `std.` would appear twice.
        const std::size_t from = line_start + quote + 1;
        if (key.ends_with("_intent"))
            for (const OslEntry& entry : registry.entries)
                add(entry.id, 12, entry.description + " (" + entry.safety + ")", from);
        if (key.ends_with("_safety"))
            for (int level = 0; level < 5; ++level)
                add("l" + std::to_string(level), 20,
                    std::string(level_meanings[level].name) + ": " + std::string(level_meanings[level].text), from);
    } else if (word > 0 && line[word - 1] == '$') {
        // The set drops repeated addresses and sorts the rest. Its views point into the tokens'
        // text, so labels are copied out of it.
        std::set<std::string_view> addresses;
        for (const SourceToken& token : document.analysis.tokens)
            if (token.kind == TokenKind::Address && token_offset(text, token) + token.text.size() != offset)
                addresses.insert(token.text);
        // One byte before the word, so that the `$` already typed is replaced by the one in the
        // label. The address that ends at the cursor was skipped above, being the one still
        // written.
        for (std::string_view address : addresses) add(std::string(address), 6, "ledger address", word_from - 1);
    } else if (head.ends_with("::") || head.ends_with("\u00A7") || head.find_first_not_of(" \t") == std::string_view::npos) {
        // Labels include their marker, so a typed one is part of what gets replaced: for `::OU`
        // the edit starts at the colons. On a blank line there is no marker and the edit starts at
        // the word.
        std::size_t from = word_from;
        if (head.ends_with("::")) from -= 2;
        else if (head.ends_with("\u00A7")) from -= 2;
        for (const Described& keyword : keyword_meanings) {
            std::string label(keyword.name);
            // ::EXEC needs a language, so it is offered once for each of four languages, with the
            // angle brackets filled in.
            if (label == "::EXEC") {
                for (std::string_view lang : {"PYTHON", "JS", "SHELL", "TEXT"})
                    add("::EXEC<" + std::string(lang) + ">", 14, std::string(keyword.text), from);
                continue;
            }
            add(label, 14, std::string(keyword.text), from);
        }
    }
    return Json{{"isIncomplete", false}, {"items", std::move(items)}};
}

// Each fix becomes an edit of this one document. Findings for which finding_fix gives nothing are
// passed over, so the list can be empty.
Json code_actions(const AnalysedDocument& document, std::size_t from, std::size_t to) {
    Json actions = Json::array();
    std::string_view text = document.text.text();
    for (const Finding& finding : document.analysis.findings) {
        // Both ends count as touching, so a bare cursor works: a finding from 10 to 14 is kept for
        // a cursor at 14 and dropped for one at 15.
        if (finding.to < from || finding.from > to) continue;
        auto fix = finding_fix(text, document.analysis, finding);
        if (!fix) continue;
        Json edit{{"newText", fix->text}, {"range", lsp_range(document.text, fix->from, fix->to)}};
        actions.push_back(Json{{"edit", Json{{"changes", Json{{document.uri, Json::array({std::move(edit)})}}}}},
                               {"isPreferred", true},
                               {"kind", "quickfix"},
                               {"title", fix->title}});
    }
    return actions;
}

}  // namespace orinth
