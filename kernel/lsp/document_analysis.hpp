// What the language server knows about one version of a document: tokens, tree, error, warnings.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/ast/program.hpp"
#include "kernel/format/source_tokens.hpp"
#include "kernel/lint/lint.hpp"

namespace orinth {

// A change that fixes a finding: replace the bytes [from, to) with `text`.
struct SourceFix {
    std::string title;
    std::size_t from = 0;
    std::size_t to = 0;
    std::string text;
};

// A finding with the bytes it covers: the parse error or a warning.
struct Finding {
    bool error = false;
    std::size_t from = 0;
    std::size_t to = 0;
    std::string message;
    std::optional<SourceFix> fix;  // a parse error's, found with it; a warning's by finding_fix
};

struct DocumentAnalysis {
    std::vector<SourceToken> tokens;      // views into the analysed text
    std::optional<OrinthProgram> program;  // when it parses
    std::vector<Finding> findings;        // in source order
};

// Parses, lints and reads the tokens of `text`, which must outlive the result.
DocumentAnalysis analyse_document(std::string_view text, const LintOptions& options);

// The obvious fix of a finding, when its message proposes one: Ref(…) for a bare address, the
// "$" of a context key, the "did you mean" name, the section, language, type or id a hint names.
std::optional<SourceFix> finding_fix(std::string_view text, const DocumentAnalysis& analysis, const Finding& finding);

// The byte offset where a token starts in `text`.
inline std::size_t token_offset(std::string_view text, const SourceToken& token) {
    return static_cast<std::size_t>(token.text.data() - text.data());
}

// The index of the token that holds byte `offset` (or ends right at it), or none.
std::optional<std::size_t> token_at(std::string_view text, const std::vector<SourceToken>& tokens, std::size_t offset);

}  // namespace orinth
