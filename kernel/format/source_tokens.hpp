// The tokens of a program's text with the comments and line breaks around them, for the formatter.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace orinth {

enum class TokenKind : unsigned char {
    Block,     // §ROOT, §ACT, §PAR, §REQ, §FAIL
    Section,   // ::CTX, ::EXEC, ::SENDER, …
    Open,      // {
    Close,     // }
    Payload,   // the guest code between the braces of an ::EXEC section, as written
    Colon,
    Comma,
    Punct,     // ( ) [ ] .
    Operator,  // == != >= <= > < && || ! + - * / %
    Word,      // keys, identifiers, keywords, languages, types
    Address,
    NodeId,    // "0x…": the id of a root, node or other block (a value may be written so too)
    Number,
    String,
    End,       // after the last token: carries the comments that close the file
};

struct Comment {
    std::string_view text;   // from "//" to the end of its line, without the line break
    bool blank_before;       // an empty line stands between it and what comes before
};

struct SourceToken {
    TokenKind kind;
    std::string_view text;
    std::vector<Comment> leading;    // comments on lines of their own before the token
    std::string_view trailing;       // a comment after the token on the same line (empty: none)
    bool line_before = false;        // the token starts a line of the source
    bool blank_before = false;       // an empty line between the token and what comes before it
    std::uint32_t partner = 0;       // for Open and Close: the index of the matching brace
};

// The tokens of `source`, which must be a program that parses; the last one is End. The text
// between the braces of an ::EXEC section is one Payload token, kept byte for byte.
std::vector<SourceToken> source_tokens(std::string_view source);

}  // namespace orinth
