// Splitting a program's text into tokens, each carrying the comments and line breaks before it.
#include "kernel/format/source_tokens.hpp"

namespace orinth {
namespace {

bool word_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool name_char(char c) { return word_start(c) || digit(c); }

// One pass over the text: run() skips white space, then hands a comment to comment() or cuts a
// token with next() and stores it with push(). Comments wait in pending_ until the following token
// takes them as its leading ones. Texts are views into the source, which must outlive the tokens.
class Lexer {
public:
    explicit Lexer(std::string_view source) : s_(source) {}

    std::vector<SourceToken> run() {
        while (true) {
            int breaks = skip_white();
            if (at_ >= s_.size()) break;
            // Tested before next(), which would cut the two slashes into two operators.
            if (s_.compare(at_, 2, "//") == 0) {
                comment(breaks);
                continue;
            }
            SourceToken token = next();
            token.line_before = breaks > 0 || tokens_.empty();
            // One line feed ends a line, so a second one means an empty line: "a\n\nb" gives 2
            // breaks before b. Empty lines at the very start of the source are not recorded. This
            // has to be read before pending_ is moved away.
            token.blank_before = breaks > 1 && !(tokens_.empty() && pending_.empty());
            token.leading = std::move(pending_);
            pending_.clear();
            push(std::move(token));
        }
        SourceToken end{TokenKind::End, s_.substr(s_.size()), std::move(pending_), {}, true, false, 0};
        tokens_.push_back(std::move(end));
        // Moves the member out, so a Lexer runs once.
        return std::move(tokens_);
    }

private:
    // Skips white space and gives the line feeds it held.
    int skip_white() {
        int breaks = 0;
        while (at_ < s_.size()) {
            char c = s_[at_];
            if (c == '\n') ++breaks;
            else if (c != ' ' && c != '\t' && c != '\r') break;
            ++at_;
        }
        return breaks;
    }

    void comment(int breaks) {
        std::size_t end = s_.find('\n', at_);
        if (end == std::string_view::npos) end = s_.size();
        std::string_view text = s_.substr(at_, end - at_);
        // Carriage returns at its end belong to the line break (or the file's end), not to the
        // comment: written back, the line ends with a line feed alone.
        while (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        // The line feed stays unread, so that skip_white() counts it for whatever follows the
        // comment.
        at_ = end;
        bool after_token = !tokens_.empty() && pending_.empty() && after_token_;
        // On the line of the token just pushed, the comment trails that token; otherwise it waits
        // for the next one.
        if (breaks == 0 && after_token && tokens_.back().trailing.empty()) {
            tokens_.back().trailing = text;
        } else {
            pending_.push_back({text, breaks > 1 && !(tokens_.empty() && pending_.empty())});
        }
        after_token_ = false;
    }

    void push(SourceToken token) {
        // Track `::EXEC < LANG >` so that the brace after it opens guest code.
        bool opens_code = token.kind == TokenKind::Open && exec_ == 4;
        // For `::EXEC<PY>{` the state goes 1, 2, 3, 4 over the four tokens before the brace; a
        // token out of order drops it to 0.
        switch (exec_) {
            case 0: exec_ = token.kind == TokenKind::Section && token.text == "::EXEC" ? 1 : 0; break;
            case 1: exec_ = token.text == "<" ? 2 : 0; break;
            case 2: exec_ = token.kind == TokenKind::Word ? 3 : 0; break;
            case 3: exec_ = token.text == ">" ? 4 : 0; break;
            default: exec_ = 0;
        }
        std::uint32_t index = static_cast<std::uint32_t>(tokens_.size());
        if (token.kind == TokenKind::Open) open_.push_back(index);
        if (token.kind == TokenKind::Close && !open_.empty()) {
            // The innermost open brace is the match. The link back is written once the closing
            // token is in the list.
            token.partner = open_.back();
            open_.pop_back();
        }
        tokens_.push_back(std::move(token));
        if (tokens_.back().kind == TokenKind::Close) tokens_[tokens_.back().partner].partner = index;
        after_token_ = true;
        if (opens_code) {
            exec_ = 0;
            // Starts directly behind the brace, before any white space is skipped, so the guest
            // code keeps its own.
            std::size_t from = at_;
            // Nested braces are counted: in `a{b}c}` the first closing brace only brings depth
            // back to 0, and the second ends the payload `a{b}c`. That brace is left for next(),
            // which makes it the Close token.
            for (int depth = 0; at_ < s_.size(); ++at_) {
                if (s_[at_] == '{') ++depth;
                else if (s_[at_] == '}' && depth-- == 0) break;
            }
            tokens_.push_back({TokenKind::Payload, s_.substr(from, at_ - from), {}, {}, false, false, 0});
        }
    }

    SourceToken make(TokenKind kind, std::size_t length) {
        SourceToken token{kind, s_.substr(at_, length), {}, {}, false, false, 0};
        at_ += length;
        return token;
    }

    // The length counts from at_, not from `from`, so it includes a prefix the caller has stepped
    // over: `$ab1` gives 4.
    std::size_t span(std::size_t from, bool (*accept)(char)) const {
        std::size_t end = from;
        while (end < s_.size() && accept(s_[end])) ++end;
        return end - at_;
    }

    // Longer forms are tried before their prefixes, and every branch takes at least one byte, so
    // run() always advances.
    SourceToken next() {
        char c = s_[at_];
        std::string_view rest = s_.substr(at_);
        // The section sign takes two bytes in UTF-8.
        if (rest.starts_with("\u00A7")) return make(TokenKind::Block, span(at_ + 2, word_start));
        if (rest.starts_with("::") && rest.size() > 2 && word_start(rest[2]))
            return make(TokenKind::Section, span(at_ + 2, word_start));
        if (c == '"') {
            // A backslash skips the character after it, so `"a\"b"` is one token of 6 bytes. That
            // step can pass the end of the text, hence the min.
            std::size_t end = at_ + 1;
            while (end < s_.size() && s_[end] != '"') end += s_[end] == '\\' ? 2 : 1;
            return make(TokenKind::String, std::min(end + 1, s_.size()) - at_);
        }
        if (c == '$') return make(TokenKind::Address, span(at_ + 1, name_char));
        // Comes before the number case, which would take only the 0.
        if (rest.starts_with("0x") && rest.size() > 2 && name_char(rest[2]))
            return make(TokenKind::NodeId, span(at_ + 2, name_char));
        if (digit(c)) {
            std::size_t end = at_ + span(at_, digit);
            // The point belongs to the number only when a digit follows: `1.5` is one token, `1.`
            // is a number and a Punct.
            if (end + 1 < s_.size() && s_[end] == '.' && digit(s_[end + 1])) {
                ++end;
                while (end < s_.size() && digit(s_[end])) ++end;
            }
            return make(TokenKind::Number, end - at_);
        }
        if (word_start(c))
            return make(TokenKind::Word, span(at_, [](char k) { return name_char(k) || k == '.'; }));
        switch (c) {
            case '{': return make(TokenKind::Open, 1);
            case '}': return make(TokenKind::Close, 1);
            case ':': return make(TokenKind::Colon, 1);
            case ',': return make(TokenKind::Comma, 1);
            case '(': case ')': case '[': case ']': case '.': return make(TokenKind::Punct, 1);
            default: break;
        }
        for (std::string_view op : {"==", "!=", ">=", "<=", "&&", "||"})
            if (rest.starts_with(op)) return make(TokenKind::Operator, 2);
        if (rest.size() >= 2 && (static_cast<unsigned char>(c) & 0x80)) {
            // Not part of any program that parses; kept whole as one character.
            std::size_t length = 1;
            while (length < rest.size() && (static_cast<unsigned char>(rest[length]) & 0xC0) == 0x80) ++length;
            return make(TokenKind::Word, length);
        }
        return make(TokenKind::Operator, 1);
    }

    std::string_view s_;
    std::size_t at_ = 0;
    std::vector<SourceToken> tokens_;
    std::vector<Comment> pending_;
    std::vector<std::uint32_t> open_;
    int exec_ = 0;
    bool after_token_ = false;
};

}  // namespace

std::vector<SourceToken> source_tokens(std::string_view source) { return Lexer(source).run(); }

}  // namespace orinth
