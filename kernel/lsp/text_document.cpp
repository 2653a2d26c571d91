// Line starts kept beside the text, so that protocol positions and byte offsets convert per line.
#include "kernel/lsp/text_document.hpp"

#include <algorithm>
#include <cstring>

namespace orinth {
namespace {

// Bytes of the UTF-8 sequence a lead byte starts (1 for a stray continuation byte).
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    if (lead >= 0xC0) return 2;
    return 1;
}

}  // namespace

TextDocument::TextDocument(std::string text) : text_(std::move(text)) { index_lines(0); }

void TextDocument::index_lines(std::size_t from_line) {
    // Keeps the first `from_line` starts and scans again from the last one kept. The start 0 is
    // put back when none is left, so the table is never empty. A text that ends in '\n' gets a
    // last, empty line starting at text_.size().
    line_starts_.resize(std::min(from_line, line_starts_.size()));
    if (line_starts_.empty()) line_starts_.push_back(0);
    std::size_t at = line_starts_.back();
    const char* data = text_.data();
    while (const void* found = std::memchr(data + at, '\n', text_.size() - at)) {
        at = static_cast<std::size_t>(static_cast<const char*>(found) - data) + 1;
        line_starts_.push_back(at);
    }
}

std::size_t TextDocument::offset(LspPosition position) const {
    if (position.line >= line_starts_.size()) return text_.size();
    std::size_t at = line_starts_[position.line];
    // The line ends before its '\n', so a character count past the end stops there instead of
    // running into the next line.
    const std::size_t end = position.line + 1 < line_starts_.size() ? line_starts_[position.line + 1] - 1 : text_.size();
    for (std::uint32_t units = 0; at < end && units < position.character;) {
        const std::size_t length = sequence_length(static_cast<unsigned char>(text_[at]));
        // Four UTF-8 bytes make a surrogate pair, two units in UTF-16. A position between the two
        // halves lands after the whole sequence.
        units += length == 4 ? 2 : 1;
        at = std::min(at + length, end);
    }
    return at;
}

LspPosition TextDocument::position(std::size_t offset) const {
    offset = std::min(offset, text_.size());
    auto line = std::upper_bound(line_starts_.begin(), line_starts_.end(), offset) - line_starts_.begin() - 1;
    LspPosition position{static_cast<std::uint32_t>(line), 0};
    for (std::size_t at = line_starts_[static_cast<std::size_t>(line)]; at < offset;) {
        const std::size_t length = sequence_length(static_cast<unsigned char>(text_[at]));
        position.character += length == 4 ? 2 : 1;
        at += length;
    }
    return position;
}

std::size_t TextDocument::offset_of_column(std::uint32_t line, std::uint32_t column) const {
    if (line == 0 || line > line_starts_.size()) return text_.size();
    std::size_t at = line_starts_[line - 1];
    for (std::uint32_t c = 1; c < column && at < text_.size() && text_[at] != '\n'; ++c)
        at += sequence_length(static_cast<unsigned char>(text_[at]));
    // A sequence cut short by the end of the text would step past it.
    return std::min(at, text_.size());
}

void TextDocument::replace(std::size_t from, std::size_t to, std::string_view text) {
    from = std::min(from, text_.size());
    to = std::clamp(to, from, text_.size());
    text_.replace(from, to - from, text);
    // Lines before the edit keep their starts.
    auto first = std::upper_bound(line_starts_.begin(), line_starts_.end(), from) - line_starts_.begin();
    // A start at or before `from` depends on bytes in front of the edit alone, so it still holds;
    // the later ones are found again in the new text.
    index_lines(static_cast<std::size_t>(first));
}

}  // namespace orinth
