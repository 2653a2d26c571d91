// An open document of the language server: its text, edited in place, and positions in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orinth {

// A place as the protocol counts it: line from 0, character in UTF-16 code units from 0.
struct LspPosition {
    std::uint32_t line = 0;
    std::uint32_t character = 0;
};

class TextDocument {
public:
    explicit TextDocument(std::string text);

    const std::string& text() const { return text_; }

    // The byte offset of a protocol position, clamped to its line and to the text.
    std::size_t offset(LspPosition position) const;
    // The protocol position of a byte offset.
    LspPosition position(std::size_t offset) const;
    // The byte offset of a place the kernel names (line and column from 1, in characters).
    std::size_t offset_of_column(std::uint32_t line, std::uint32_t column) const;

    // Replaces the bytes [from, to) with `text`.
    void replace(std::size_t from, std::size_t to, std::string_view text);

private:
    void index_lines(std::size_t from_line);

    std::string text_;
    std::vector<std::size_t> line_starts_;  // byte offset of each line's first byte
};

}  // namespace orinth
