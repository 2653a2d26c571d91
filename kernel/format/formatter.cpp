// Writing a program in the canonical layout from its tokens, then checking that the tree is unchanged.
#include "kernel/format/formatter.hpp"

#include <algorithm>
#include <variant>
#include <vector>

#include "kernel/ast/program.hpp"
#include "kernel/format/source_tokens.hpp"
#include "kernel/parser/parse.hpp"

namespace orinth {
namespace {

bool white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// How a token stands to what is printed before it.
enum class Sep {
    None,   // right after it
    Space,  // after one space
    Line,   // at the start of a line
    Blank,  // at the start of a line, after an empty one where the source had one
    Gap,    // at the start of a line, after an empty one
};

// The text being written, with what the next token needs to know about it. Plain data, so that
// an attempt at a one-line layout can be taken back by restoring a copy.
struct Printer {
    std::string out;
    std::size_t kept = 0;  // the end of the last comment written: its own trailing spaces stay
    std::string_view pending_comment;  // a trailing comment waiting for its line to end
    std::vector<std::string_view> carried;  // comments for lines of their own before the next token
    int depth = 0;
    bool fresh_line = true;  // nothing written on the current line yet
    bool after_open = true;  // the last thing written opens a block: no empty line here

    void end_line() {
        if (!pending_comment.empty()) {
            out += ' ';
            out += pending_comment;
            kept = out.size();
            pending_comment = {};
        }
        while (out.size() > kept && out.back() == ' ') out.pop_back();
        if (!out.empty()) out += '\n';
        fresh_line = true;
    }
    void empty_line() {
        if (!out.empty() && !after_open && !out.ends_with("\n\n")) out += '\n';
    }
    void indent() {
        out.append(static_cast<std::size_t>(2 * depth), ' ');
        fresh_line = false;
    }

    void comment_line(std::string_view text, bool blank_before) {
        if (blank_before) empty_line();
        indent();
        out += text;
        kept = out.size();
        after_open = false;
        end_line();
    }

    void token(const SourceToken& token, Sep sep, std::string_view text) {
        if (!token.leading.empty() || !carried.empty() || token.kind == TokenKind::End) {
            if (!fresh_line) end_line();
            // Comments before a closing brace belong to the block it closes and stand indented as
            // its contents do.
            int closing = token.kind == TokenKind::Close;
            depth += closing;
            for (std::string_view comment : carried) comment_line(comment, false);
            carried.clear();
            for (std::size_t i = 0; i < token.leading.size(); ++i)
                comment_line(token.leading[i].text, token.leading[i].blank_before || (i == 0 && sep == Sep::Gap));
            depth -= closing;
            if (token.kind == TokenKind::End) return;
            if (token.blank_before && (sep == Sep::Blank || sep == Sep::Gap)) empty_line();
            indent();
        } else if (sep == Sep::None && !fresh_line) {
            // Glued to what precedes it, even past a trailing comment, which moves after it.
        } else if (sep == Sep::Space && !fresh_line && pending_comment.empty()) {
            out += ' ';
        } else {
            if (!fresh_line) end_line();
            if ((sep == Sep::Blank && token.blank_before) || sep == Sep::Gap) empty_line();
            indent();
        }
        out += text;
        after_open = token.kind == TokenKind::Open;
        if (!token.trailing.empty()) {
            // A second trailing comment for the same line (a comma glued after the first one's
            // token) goes on a line of its own before the next token, as it will read next time.
            if (pending_comment.empty()) pending_comment = token.trailing;
            else carried.push_back(token.trailing);
        }
    }

    // Enough of the printer's state to take back what was written after it.
    struct Mark {
        std::size_t size;
        std::string_view pending_comment;
        std::size_t carried;
        int depth;
        bool fresh_line, after_open;
    };
    Mark mark() const { return {out.size(), pending_comment, carried.size(), depth, fresh_line, after_open}; }
    void restore(const Mark& m) {
        out.resize(m.size);
        kept = std::min(kept, m.size);
        pending_comment = m.pending_comment;
        carried.resize(m.carried);
        depth = m.depth;
        fresh_line = m.fresh_line;
        after_open = m.after_open;
    }

    std::size_t last_line_width() const {
        std::size_t from = out.rfind('\n');
        from = from == std::string::npos ? 0 : from + 1;
        std::size_t width = 0;
        for (std::size_t i = from; i < out.size(); ++i) width += (static_cast<unsigned char>(out[i]) & 0xC0) != 0x80;
        return width;
    }
};

enum class ListKind { Pairs, Inputs, Outputs, Assertions, Condition, Text };

class Formatter {
public:
    explicit Formatter(const std::vector<SourceToken>& tokens) : t_(tokens) {}

    std::string run() {
        bool first = true;
        while (at().kind != TokenKind::End) {
            item(first ? Sep::Blank : Sep::Gap);
            first = false;
        }
        p_.token(at(), Sep::Line, {});
        if (!p_.fresh_line) p_.end_line();
        return std::move(p_.out);
    }

private:
    const SourceToken& at(std::size_t ahead = 0) const {
        std::size_t index = std::min(i_ + ahead, t_.size() - 1);
        return t_[index];
    }
    bool is(TokenKind kind, std::string_view text = {}, std::size_t ahead = 0) const {
        const SourceToken& token = at(ahead);
        return token.kind == kind && (text.empty() || token.text == text);
    }
    void emit(Sep sep) { emit(sep, at().text); }
    void emit(Sep sep, std::string_view text) {
        if (at().kind == TokenKind::End) return;
        p_.token(t_[i_], sep, text);
        ++i_;
    }
    // Runs one step of a loop over the tokens; a step that took none (not possible in a program
    // that parses) writes the token as it is, so every loop ends.
    template <class Step>
    void advancing(Step step) {
        std::size_t before = i_;
        step();
        if (i_ == before) emit(Sep::Space);
    }
    void maybe_node_id() {
        if (is(TokenKind::NodeId)) emit(Sep::Space);
    }

    // One entry of a root, a parallel group, an action node or a request, from its first token.
    void item(Sep sep) {
        const SourceToken& head = at();
        if (head.kind == TokenKind::Block) {
            std::string_view kind = head.text;
            emit(sep);
            if (kind == "\u00A7FAIL") {
                maybe_node_id();
                list(ListKind::Pairs);
                return;
            }
            maybe_node_id();
            body();
            return;
        }
        if (head.kind == TokenKind::Section) {
            std::string_view name = head.text;
            emit(sep);
            if (name == "::EXEC") return exec();
            if (name == "::SENDER" || name == "::TARGET") {
                if (is(TokenKind::Colon)) emit(Sep::None);
                emit(Sep::Space);
                return;
            }
            if (name == "::CTX") maybe_node_id();
            if (!is(TokenKind::Open)) return;
            if (name == "::IN") return list(ListKind::Inputs);
            if (name == "::OUT") return list(ListKind::Outputs);
            if (name == "::VALIDATE") return list(ListKind::Assertions);
            if (name == "::CONDITION") return list(ListKind::Condition);
            if (name == "::INSTRUCTIONS") return list(ListKind::Text);
            return list(ListKind::Pairs);
        }
        if (head.kind == TokenKind::Word || head.kind == TokenKind::Address) {
            // A loose pair of a request, one per line like the pairs of a list written out.
            pair(sep);
            comma();
            return;
        }
        emit(sep);  // nothing a program that parses holds here
    }

    // "{", the entries one per line, "}"; "{}" when there is nothing inside.
    void body() {
        if (!is(TokenKind::Open)) return;
        std::size_t close = at().partner;
        emit(Sep::Space);
        if (i_ == close && at().leading.empty() && t_[close - 1].trailing.empty()) {
            emit(Sep::None);
            return;
        }
        ++p_.depth;
        while (i_ < close && at().kind != TokenKind::End) advancing([&] { item(Sep::Blank); });
        --p_.depth;
        emit(Sep::Line);
    }

    void exec() {
        if (is(TokenKind::Operator, "<")) emit(Sep::None);
        if (is(TokenKind::Word)) emit(Sep::None);
        if (is(TokenKind::Operator, ">")) emit(Sep::None);
        if (!is(TokenKind::Open)) return;
        emit(Sep::Space);
        std::string_view code = is(TokenKind::Payload) ? at().text : std::string_view{};
        if (is(TokenKind::Payload)) ++i_;
        std::size_t first = 0;
        while (first < code.size() && white(code[first])) ++first;
        std::size_t last = code.size();
        while (last > first && white(code[last - 1])) --last;
        std::string_view lead = code.substr(0, first);
        std::string_view body = code.substr(first, last - first);
        if (body.empty()) return emit(Sep::None);
        if (lead.find('\n') == std::string_view::npos && body.find('\n') == std::string_view::npos) {
            p_.out += ' ';
            p_.out += body;
            return emit(Sep::Space);
        }
        // Guest code over several lines: its lines stay as written (their indentation is the
        // code's own); only the white space after "{" and before "}" is laid out.
        std::size_t line = lead.find('\n');
        p_.out += line == std::string_view::npos ? std::string_view(" ") : lead.substr(line);
        p_.out += body;
        p_.fresh_line = false;
        emit(Sep::Line);
    }

    static bool takes_commas(ListKind kind) {
        return kind == ListKind::Pairs || kind == ListKind::Inputs || kind == ListKind::Outputs;
    }

    bool has_comments(std::size_t open, std::size_t close) const {
        if (!t_[open].trailing.empty()) return true;
        for (std::size_t k = open + 1; k <= close; ++k)
            if (!t_[k].leading.empty() || (k < close && !t_[k].trailing.empty())) return true;
        return false;
    }

    // "{ a, b }" when the list was written on one line, holds no comment and fits; else "{",
    // one item per line, "}".
    void list(ListKind kind) {
        std::size_t close = at().partner;
        std::size_t open = i_;
        emit(Sep::Space);
        if (i_ == close && !has_comments(open, close)) return emit(Sep::None);
        bool one_line = !t_[open + 1].line_before && !has_comments(open, close);
        if (one_line) {
            Printer::Mark saved = p_.mark();
            std::size_t start = p_.out.size();
            for (bool first = true; i_ < close && at().kind != TokenKind::End; first = false) {
                if (!first && takes_commas(kind)) p_.out += ',';
                advancing([&] { list_item(kind, Sep::Space); });
                if (is(TokenKind::Comma)) ++i_;
            }
            emit(Sep::Space);
            if (p_.out.find('\n', start) == std::string::npos && p_.last_line_width() <= format_width) return;
            p_.restore(saved);
            i_ = open + 1;
        }
        ++p_.depth;
        while (i_ < close && at().kind != TokenKind::End) {
            advancing([&] { list_item(kind, Sep::Blank); });
            if (takes_commas(kind)) comma();
        }
        --p_.depth;
        emit(Sep::Line);
    }

    // The comma after an item: the source's own (with its comments), or one added.
    void comma() {
        if (is(TokenKind::Comma)) return emit(Sep::None);
        p_.out += ',';
    }

    void list_item(ListKind kind, Sep sep) {
        switch (kind) {
            case ListKind::Pairs: return pair(sep);
            case ListKind::Inputs: return input(sep);
            case ListKind::Outputs: return output(sep);
            case ListKind::Assertions: return assertion(sep);
            case ListKind::Condition: return expression(sep);
            case ListKind::Text: return emit(sep);
        }
    }

    void value(Sep sep) {
        if (is(TokenKind::Operator, "-")) {
            emit(sep);
            sep = Sep::None;
        }
        emit(sep);
    }

    void pair(Sep sep) {
        emit(sep);
        if (is(TokenKind::Colon)) emit(Sep::None);
        value(Sep::Space);
    }

    void input(Sep sep) {
        emit(sep);
        if (is(TokenKind::Punct, "[")) {
            emit(Sep::Space);
            emit(Sep::None);
            if (is(TokenKind::Punct, "]")) emit(Sep::None);
        }
        if (is(TokenKind::Colon)) emit(Sep::None);
        if (is(TokenKind::Word, "Ref") && is(TokenKind::Punct, "(", 1)) {
            emit(Sep::Space);
            emit(Sep::None);
            emit(Sep::None);
            if (is(TokenKind::Punct, ")")) emit(Sep::None);
            return;
        }
        value(Sep::Space);
    }

    void output(Sep sep) {
        emit(sep);
        if (is(TokenKind::Colon)) emit(Sep::None);
        emit(Sep::Space);  // Type
        if (is(TokenKind::Operator, "<")) emit(Sep::None);
        emit(Sep::None);
        if (is(TokenKind::Operator, ">")) emit(Sep::None);
    }

    void assertion(Sep sep) {
        emit(sep);  // ASSERT
        expression(Sep::Space);
        if (is(TokenKind::Word, "OR")) emit(Sep::Space);
        bool retry = is(TokenKind::Word, "RETRY");
        emit(Sep::Space);
        if (retry && is(TokenKind::Punct, "(")) {
            emit(Sep::None);
            value(Sep::None);
            if (is(TokenKind::Punct, ")")) emit(Sep::None);
        }
    }

    // An expression up to the first token that cannot continue it: binary operators spaced,
    // prefix operators, calls, indexes and fields tight.
    void expression(Sep sep) {
        enum Group : char { Paren, Call, Index };
        std::vector<Group> open;
        bool want_operand = true;
        while (at().kind != TokenKind::End) {
            const SourceToken& token = at();
            if (want_operand) {
                if (token.kind == TokenKind::Operator && (token.text == "!" || token.text == "-")) {
                    emit(sep);
                    sep = Sep::None;
                } else if (token.kind == TokenKind::Punct && token.text == "(") {
                    emit(sep);
                    open.push_back(Paren);
                    sep = Sep::None;
                } else if (token.kind == TokenKind::Punct && token.text == ")" && !open.empty() && open.back() == Call) {
                    emit(Sep::None);  // a call without arguments
                    open.pop_back();
                    want_operand = false;
                } else if (token.kind == TokenKind::Word && is(TokenKind::Punct, "(", 1)) {
                    emit(sep);
                    emit(Sep::None);
                    open.push_back(Call);
                    sep = Sep::None;
                } else if (token.kind == TokenKind::Address || token.kind == TokenKind::Number ||
                           token.kind == TokenKind::String || token.kind == TokenKind::Word) {
                    emit(sep);
                    want_operand = false;
                } else {
                    return;
                }
                continue;
            }
            if (token.kind == TokenKind::Operator && token.text != "!") {
                emit(Sep::Space);
                sep = Sep::Space;
                want_operand = true;
            } else if (token.kind == TokenKind::Punct && token.text == ".") {
                emit(Sep::None);
                emit(Sep::None);
            } else if (token.kind == TokenKind::Punct && token.text == "[") {
                emit(Sep::None);
                open.push_back(Index);
                sep = Sep::None;
                want_operand = true;
            } else if (token.kind == TokenKind::Punct && (token.text == ")" || token.text == "]") && !open.empty()) {
                emit(Sep::None);
                open.pop_back();
            } else if (token.kind == TokenKind::Comma && !open.empty() && open.back() == Call) {
                emit(Sep::None);
                sep = Sep::Space;
                want_operand = true;
            } else {
                return;
            }
        }
    }

    const std::vector<SourceToken>& t_;
    std::size_t i_ = 0;
    Printer p_;
};

std::vector<std::string_view> comments_of(const std::vector<SourceToken>& tokens) {
    std::vector<std::string_view> comments;
    for (const SourceToken& token : tokens) {
        for (const Comment& comment : token.leading) comments.push_back(comment.text);
        if (!token.trailing.empty()) comments.push_back(token.trailing);
    }
    return comments;
}

// What the tree's JSON form leaves out but a run reads: the indentation of each node's first line
// of code, which a Python block keeps.
std::vector<std::string_view> code_indents(const OrinthProgram& program) {
    std::vector<std::string_view> indents;
    for (const RootBlock& root : program.roots) {
        for (const Block& block : root.blocks) {
            if (const auto* node = std::get_if<ActionNode>(&block)) indents.push_back(node->code_indent);
            if (const auto* group = std::get_if<ParallelBlock>(&block))
                for (const ActionNode& member : group->nodes) indents.push_back(member.code_indent);
        }
    }
    return indents;
}

}  // namespace

std::string canonical_layout(std::string_view source) { return Formatter(source_tokens(source)).run(); }

Result<std::string> format_source(std::string_view source) {
    auto before = parse_orinth(source);
    if (!before) return fail(before.error());
    std::vector<SourceToken> tokens = source_tokens(source);
    std::string formatted = Formatter(tokens).run();
    // The layout is checked rather than trusted: a result whose tree or comments differ from the
    // source's is never handed out.
    auto after = parse_orinth(formatted);
    if (!after || write_program_json(*after, false) != write_program_json(*before, false) ||
        code_indents(*after) != code_indents(*before) || comments_of(source_tokens(formatted)) != comments_of(tokens))
        return fail("the formatter could not lay this program out without changing it; it is left as written");
    return formatted;
}

}  // namespace orinth
