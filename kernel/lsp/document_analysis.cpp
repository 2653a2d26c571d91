// One document's analysis: findings with the bytes they cover, and the fixes that are obvious.
#include "kernel/lsp/document_analysis.hpp"

#include <algorithm>
#include <cctype>
#include <regex>

#include "kernel/lint/parse_hint.hpp"
#include "kernel/parser/parse.hpp"

namespace orinth {
namespace {

// Turns a text into tokens plus either one parse error or the lint warnings, and derives edits
// from the wording of their messages. analyse_document maps each reported line and column to a
// byte offset with Columns and stretches it to a range with word_end. A parse error gets its fix
// at once from the parser hint, while a warning's fix is worked out when finding_fix is called.
// Tokens are views into the text, so later calls need the very buffer that was analysed, not an
// equal copy.
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Byte offsets of the kernel's line and column (from 1, columns in characters).
class Columns {
public:
    explicit Columns(std::string_view text) : text_(text) {}
    std::size_t at(std::uint32_t line, std::uint32_t column) {
        if (line < line_) {
            line_ = 1;
            start_ = 0;
        }
        for (; line_ < line && start_ < text_.size(); ++line_) {
            std::size_t next = text_.find('\n', start_);
            start_ = next == std::string_view::npos ? text_.size() : next + 1;
        }
        std::size_t at = start_;
        for (std::uint32_t c = 1; c < column && at < text_.size() && text_[at] != '\n'; ++c) {
            // Bytes of the form 10xxxxxx continue a UTF-8 character, so a two-byte "§" counts as
            // one column.
            ++at;
            while (at < text_.size() && (static_cast<unsigned char>(text_[at]) & 0xC0) == 0x80) ++at;
        }
        return at;
    }

private:
    std::string_view text_;
    std::uint32_t line_ = 1;
    std::size_t start_ = 0;
};

// The end of the name, address, node id or section that starts at `from` (at least one character).
std::size_t word_end(std::string_view text, std::size_t from) {
    std::size_t end = from;
    // \xC2 and \xA7 are the two bytes of "§". The limit of two lets one "§", one "::" or one "$"
    // lead the name: "::EXEC<PYTHON>" ends at byte 6, before the "<".
    while (end < text.size() && (text[end] == '$' || text[end] == ':' || text[end] == '\xC2' || text[end] == '\xA7') &&
           end - from < 2)
        ++end;
    while (end < text.size() && name_char(text[end])) ++end;
    // Punctuation still covers one whole character, so the range is empty only at the end of the
    // text.
    if (end == from && from < text.size()) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    return end;
}

// Returns the first capture group of the first match, so each pattern passed in needs a group.
std::optional<std::string> suggested(const std::string& message, const std::regex& pattern) {
    std::smatch match;
    if (std::regex_search(message, match, pattern)) return match[1].str();
    return std::nullopt;
}

// The obvious fix of a warning, from what its message proposes.
std::optional<SourceFix> warning_fix(std::string_view text, const std::vector<SourceToken>& tokens,
                                     const Finding& finding) {
    // These patterns repeat the wording of the warnings; a message reworded elsewhere simply stops
    // getting a fix. The third needs "$" right after "did you mean ", so it does not match a
    // Ref(…) proposal.
    static const std::regex ref_pattern(R"(did you mean Ref\((\$\w+)\)\?)");
    static const std::regex key_pattern(R"(^context key (\w[\w.]*) has no "\$")");
    static const std::regex name_pattern(R"(did you mean (\$\w+)\?)");
    if (auto ref = suggested(finding.message, ref_pattern)) {
        // The binding's address, its colon, then the address written as the value.
        auto at = token_at(text, tokens, finding.from);
        // Both tokens after the address must exist before they are read. In "$a: $b" with Ref($b)
        // proposed, only the value's two bytes are replaced.
        if (!at || *at + 2 >= tokens.size() || tokens[*at + 1].kind != TokenKind::Colon) return std::nullopt;
        const SourceToken& value = tokens[*at + 2];
        std::size_t from = token_offset(text, value);
        return SourceFix{"Bind it with Ref(" + *ref + ")", from, from + value.text.size(), "Ref(" + *ref + ")"};
    }
    // from equals to, so the edit inserts "$" before the key and replaces nothing.
    if (auto key = suggested(finding.message, key_pattern))
        return SourceFix{"Write the key as $" + *key, finding.from, finding.from, "$"};
    if (auto name = suggested(finding.message, name_pattern)) {
        // Without a "$" at this byte the name to replace is not here, and the edit would overwrite
        // something else.
        if (finding.from >= text.size() || text[finding.from] != '$') return std::nullopt;
        return SourceFix{"Change to " + *name, finding.from, word_end(text, finding.from), *name};
    }
    return std::nullopt;
}

// The obvious fix of a parse error, from the hint's "did you mean …?".
std::optional<SourceFix> parse_fix(std::string_view text, std::size_t at, const std::string& hint) {
    static const std::regex pattern(R"(did you mean ([^ ]+)\?)");
    auto proposal = suggested(hint, pattern);
    if (!proposal) return std::nullopt;
    std::string wanted = *proposal;
    if (wanted.starts_with("::") && text.substr(at, 2) == "::") {
        // A section name: "::EXEC<PYTHON>" replaces only "::EXCE" when a "<" follows it.
        std::size_t end = at + 2;
        while (end < text.size() && name_char(text[end])) ++end;
        // When no "<" follows in the text, the whole proposal is written, language included.
        if (end < text.size() && text[end] == '<') wanted = wanted.substr(0, wanted.find('<'));
        return SourceFix{"Change to " + wanted, at, end, wanted};
    }
    // Strips the opening part and the final ">": "::EXEC<PYTHON>" has 14 bytes, less 7 and 1,
    // which leaves "PYTHON".
    auto inner = [&](const std::string& open) -> std::string {
        return wanted.substr(open.size(), wanted.size() - open.size() - 1);
    };
    // Reached when the error does not stand on "::", so only the language name at the error is
    // replaced.
    if (wanted.starts_with("::EXEC<")) {
        std::size_t end = at;
        while (end < text.size() && name_char(text[end])) ++end;
        return SourceFix{"Change to " + inner("::EXEC<"), at, end, inner("::EXEC<")};
    }
    if (wanted.starts_with("Type<")) {
        std::size_t type_at = text.find("Type<", at);
        std::size_t line_end = text.find('\n', at);
        // A "Type<" on a later line belongs to something else. On the last line line_end is npos,
        // the largest value, so the test lets the match through.
        if (type_at == std::string_view::npos || type_at > line_end) return std::nullopt;
        std::size_t from = type_at + 5;
        std::size_t end = from;
        while (end < text.size() && name_char(text[end])) ++end;
        return SourceFix{"Change to " + inner("Type<"), from, end, inner("Type<")};
    }
    if (wanted.starts_with("0x")) {
        std::size_t end = at;
        while (end < text.size() && name_char(text[end])) ++end;
        return SourceFix{"Change to " + wanted, at, end, wanted};
    }
    return std::nullopt;
}

}  // namespace

std::optional<SourceFix> finding_fix(std::string_view text, const DocumentAnalysis& analysis, const Finding& finding) {
    if (finding.error) return finding.fix;
    return warning_fix(text, analysis.tokens, finding);
}

std::optional<std::size_t> token_at(std::string_view text, const std::vector<SourceToken>& tokens, std::size_t offset) {
    // The last token that starts at or before the offset.
    auto after = std::upper_bound(tokens.begin(), tokens.end(), offset, [&](std::size_t at, const SourceToken& token) {
        // The binary search relies on tokens being in ascending source order.
        return at < token_offset(text, token);
    });
    if (after == tokens.begin()) return std::nullopt;
    std::size_t index = static_cast<std::size_t>(after - tokens.begin()) - 1;
    const SourceToken& token = tokens[index];
    // The end counts as inside, so a cursor just behind a name finds it. With tokens at [0, 2) and
    // [2, 3), offset 2 gives the second, because the search prefers the later start.
    if (token.kind == TokenKind::End || offset > token_offset(text, token) + token.text.size()) return std::nullopt;
    return index;
}

DocumentAnalysis analyse_document(std::string_view text, const LintOptions& options) {
    DocumentAnalysis analysis;
    analysis.tokens = source_tokens(text);
    auto program = parse_orinth(text);
    if (!program) {
        Finding error;
        error.error = true;
        const std::string& message = program.error();
        // "Parse error:  --> L:C …  = expected x": the place, and the last line as the message.
        std::smatch place;
        // A message without a place is reported at the start of the text.
        std::uint32_t line = 1, column = 1;
        static const std::regex place_pattern(R"(--> (\d+):(\d+))");
        if (std::regex_search(message, place, place_pattern)) {
            line = static_cast<std::uint32_t>(std::stoul(place[1].str()));
            column = static_cast<std::uint32_t>(std::stoul(place[2].str()));
        }
        error.from = Columns(text).at(line, column);
        error.to = std::min(text.size(), word_end(text, error.from));
        std::size_t last = message.rfind("\n");
        std::string said = last == std::string::npos ? message : message.substr(last + 1);
        // The last line may be indented differently: " = expected x" and "  = expected x" lose
        // their prefix here, and deeper indents lose the blanks first and the "= " after them.
        if (said.starts_with(" = ")) said = said.substr(3);
        else if (said.starts_with("  = ")) said = said.substr(4);
        while (!said.empty() && said.front() == ' ') said.erase(0, 1);
        if (said.starts_with("= ")) said.erase(0, 2);
        error.message = said;
        if (auto hint = parse_hint(text)) {
            error.message += "\nhint: " + *hint;
            error.fix = parse_fix(text, error.from, *hint);
        }
        analysis.findings.push_back(std::move(error));
        return analysis;
    }
    std::vector<LintWarning> warnings = lint(*program, options);
    // One Columns serves all warnings, so its remembered line saves rescanning from the top.
    Columns columns(text);
    for (LintWarning& warning : warnings) {
        Finding finding;
        finding.from = columns.at(warning.line, warning.column);
        finding.to = word_end(text, finding.from);
        finding.message = std::move(warning.message);
        analysis.findings.push_back(std::move(finding));
    }
    analysis.program = std::move(*program);
    return analysis;
}

}  // namespace orinth
