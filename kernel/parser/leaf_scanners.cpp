// Native matchers for the atomic rules, equal in what they match to the rule definitions.
#include "kernel/parser/leaf_scanners.hpp"

namespace orinth {
namespace {

// Atomic rules record nothing and build nothing inside, so only the end of their match matters:
// a plain loop gives the same answer as interpreting the definition, without the engine's
// per-character overhead. The parser test compares both on tricky inputs.

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word(unsigned char c) { return is_alpha(c) || is_digit(c) || c == '_'; }

unsigned char at(std::string_view in, std::size_t pos) { return static_cast<unsigned char>(in[pos]); }

ScanResult match(std::size_t end) { return {ScanResult::Match, end}; }
constexpr ScanResult no_match{ScanResult::NoMatch, 0};

// (HEXDIGIT | ALPHA | "_")+ from pos.
ScanResult word_run(std::string_view in, std::size_t pos) {
    std::size_t start = pos;
    while (pos < in.size() && is_word(at(in, pos))) ++pos;
    return pos > start ? match(pos) : no_match;
}

bool starts_with_0x(std::string_view in, std::size_t pos) {
    return pos + 1 < in.size() && in[pos] == '0' && in[pos + 1] == 'x';
}

bool is_escape_letter(char c) { return c == '"' || c == '\\' || c == 'n' || c == 'r' || c == 't'; }

// "\\" ~ ("\"" | "\\" | "n" | "r" | "t")
ScanResult scan_escape_char(std::string_view in, std::size_t pos, int) {
    if (pos + 1 < in.size() && in[pos] == '\\' && is_escape_letter(in[pos + 1])) return match(pos + 2);
    return no_match;
}

}  // namespace

// ("_" | ALPHA) ~ (ALNUM | "_" | ".")*
ScanResult scan_key(std::string_view in, std::size_t pos, int) {
    if (pos >= in.size() || !(is_alpha(at(in, pos)) || at(in, pos) == '_')) return no_match;
    ++pos;
    while (pos < in.size() && (is_word(at(in, pos)) || at(in, pos) == '.')) ++pos;
    return match(pos);
}

// (ALPHA | "_") ~ (ALNUM | "_")*
ScanResult scan_identifier(std::string_view in, std::size_t pos, int) {
    if (pos >= in.size() || !(is_alpha(at(in, pos)) || at(in, pos) == '_')) return no_match;
    ++pos;
    while (pos < in.size() && is_word(at(in, pos))) ++pos;
    return match(pos);
}

// "0x" ~ (HEXDIGIT | ALPHA | "_")+
ScanResult scan_hash(std::string_view in, std::size_t pos, int) {
    if (!starts_with_0x(in, pos)) return no_match;
    return word_run(in, pos + 2);
}

// "$" ~ "0x"? ~ (HEXDIGIT | ALPHA | "_")+   (the optional "0x" is never given back)
ScanResult scan_address(std::string_view in, std::size_t pos, int) {
    if (pos >= in.size() || in[pos] != '$') return no_match;
    ++pos;
    if (starts_with_0x(in, pos)) pos += 2;
    return word_run(in, pos);
}

// "\"" ~ (escape_char | !"\"" ~ !"\\" ~ ANY)* ~ "\""
ScanResult scan_string_literal(std::string_view in, std::size_t pos, int) {
    if (pos >= in.size() || in[pos] != '"') return no_match;
    ++pos;
    while (pos < in.size()) {
        char c = in[pos];
        if (c == '"') return match(pos + 1);
        if (c == '\\') {
            // Any other backslash ends the repetition, and the closing quote then cannot match.
            if (pos + 1 < in.size() && is_escape_letter(in[pos + 1])) {
                pos += 2;
                continue;
            }
            return no_match;
        }
        ++pos;  // bytes of a multi-byte character are never '"' or '\\'
    }
    return no_match;
}

// "-"? ~ DIGIT+ ~ ("." ~ DIGIT+)?
ScanResult scan_number(std::string_view in, std::size_t pos, int) {
    if (pos < in.size() && in[pos] == '-') ++pos;
    std::size_t digits = pos;
    while (pos < in.size() && is_digit(at(in, pos))) ++pos;
    if (pos == digits) return no_match;
    if (pos + 1 < in.size() && in[pos] == '.' && is_digit(at(in, pos + 1))) {
        pos += 2;
        while (pos < in.size() && is_digit(at(in, pos))) ++pos;
    }
    return match(pos);
}

// (expr_braces | !"}" ~ ANY)* with expr_braces = "{" ~ code_payload ~ "}".
// The payload ends at the first "}" that closes no brace opened inside it. When a nested "{" is
// never closed, that expr_braces fails, the "{" is taken as an ordinary character, and the rest
// of the input is scanned the same way by every enclosing level: the payload then runs to the
// end of the input. So one pass with a counter decides it, where interpreting the definition
// literally would retry every unclosed brace (exponential time on "{{{{...").
ScanResult scan_code_payload(std::string_view in, std::size_t pos, int depth) {
    int open = 0;
    const char* data = in.data();
    std::size_t size = in.size();
    for (; pos < size; ++pos) {
        char c = data[pos];
        if (c == '{') {
            if (depth + ++open > max_nesting_depth) return {ScanResult::TooDeep, pos};
        } else if (c == '}') {
            if (open == 0) return match(pos);
            --open;
        }
    }
    return match(size);
}

LeafScanner leaf_scanner(Rule rule) {
    switch (rule) {
        case Rule::key: return scan_key;
        case Rule::hash: return scan_hash;
        case Rule::address: return scan_address;
        case Rule::identifier: return scan_identifier;
        case Rule::string_literal: return scan_string_literal;
        case Rule::escape_char: return scan_escape_char;
        case Rule::number: return scan_number;
        case Rule::code_payload: return scan_code_payload;
        default: return nullptr;
    }
}

std::size_t skip_trivia(std::string_view in, std::size_t pos) {
    while (pos < in.size()) {
        char c = in[pos];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++pos;
        } else if (c == '/' && pos + 1 < in.size() && in[pos + 1] == '/') {
            std::size_t newline = in.find('\n', pos + 2);
            pos = newline == std::string_view::npos ? in.size() : newline;
        } else {
            break;
        }
    }
    return pos;
}

std::size_t char_length(std::string_view in, std::size_t pos) {
    unsigned char lead = at(in, pos);
    std::size_t want = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF8 ? 4 : 1;
    std::size_t len = 1;
    while (len < want && pos + len < in.size() && (at(in, pos + len) & 0xC0) == 0x80) ++len;
    return len;
}

}  // namespace orinth
