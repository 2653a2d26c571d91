// The language server's answers about one document: hover, definition, references, symbols,
// completion and code actions, as protocol JSON.
#pragma once

#include <string>

#include "kernel/json/json.hpp"
#include "kernel/lsp/document_analysis.hpp"
#include "kernel/lsp/text_document.hpp"

namespace orinth {

struct OslRegistry;

// A document as the features read it: its text and the analysis of that text.
struct AnalysedDocument {
    const std::string& uri;
    const TextDocument& text;
    const DocumentAnalysis& analysis;
};

Json lsp_range(const TextDocument& text, std::size_t from, std::size_t to);

// An intent's catalogue entry and level; a level's meaning; an address's writers and readers;
// what a section, language or type is. Null when there is nothing to say.
Json hover_at(const AnalysedDocument& document, LspPosition position, const OslRegistry& registry);

// An address (in a Ref, an output, an expression, or an input's name in guest code) to the
// ::CTX entries and ::OUT bindings that write it, or the ::IN binding that names it.
Json definition_at(const AnalysedDocument& document, LspPosition position);

// Every place the address at `position` is written outside guest code.
Json references_at(const AnalysedDocument& document, LspPosition position, bool with_declaration);

// Roots, parallel groups, nodes (with their intents), requests and failure records, nested.
Json document_symbols(const AnalysedDocument& document);

// Section and block keywords, languages, types, intents, levels and addresses, by what stands
// before the cursor.
Json completion_at(const AnalysedDocument& document, LspPosition position, const OslRegistry& registry);

// The quick fixes of the findings that touch [from, to).
Json code_actions(const AnalysedDocument& document, std::size_t from, std::size_t to);

}  // namespace orinth
