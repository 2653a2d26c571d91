// A single pass over guest code that marks its strings and comments.
#include "kernel/lint/guest_text.hpp"

#include <algorithm>
#include <cctype>

namespace orinth {
namespace {

// Walks guest code once, left to right, and records strings and comments as byte ranges that can
// then be queried by offset. Two mutually recursive scanners do the work: the code scanner hands
// each opening quote to the string scanner, which calls back for an interpolated expression and
// resumes after its closing brace. Both append to one shared result in ascending order, which the
// lookup's binary search depends on.
bool space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

class Reader {
public:
    Reader(std::string_view code, GuestLang language)
        : code_(code), python_(language == GuestLang::Python), js_(language == GuestLang::JS),
          shell_(language == GuestLang::Shell) {}

    GuestText run() {
        if (python_ || js_ || shell_) code(0, false);
        return std::move(out_);
    }

private:
    // Code from `i`; inside an interpolation (`nested`) it ends at the "}" that closes it, which
    // is returned (or the end).
    std::size_t code(std::size_t i, bool nested) {
        int depth = 0;
        while (i < code_.size()) {
            char c = code_[i];
            if (nested && c == '{') ++depth;
            // In `${ {a: 1}.a }` the inner "{" raises depth to 1, the first "}" lowers it to 0 and
            // the second is returned. Braces inside strings are skipped with the string.
            if (nested && c == '}' && depth-- == 0) return i;
            if (c == '"' || c == '\'' || (js_ && c == '`')) {
                i = string(i);
            } else if (((python_ && c == '#') || (shell_ && c == '#' && (i == 0 || space(code_[i - 1])))) ||
                       (js_ && code_.substr(i, 2) == "//")) {
                std::size_t end = code_.find('\n', i);
                if (end == std::string_view::npos) end = code_.size();
                add(GuestSpan::Comment, i, end, end == code_.size());
                i = end;
            } else if (js_ && code_.substr(i, 2) == "/*") {
                std::size_t end = code_.find("*/", i + 2);
                bool open = end == std::string_view::npos;
                end = open ? code_.size() : end + 2;
                add(GuestSpan::Comment, i, end, open);
                i = end;
            } else {
                ++i;
            }
        }
        return i;
    }

    // A string from its opening quote at `i`; gives the offset after it.
    std::size_t string(std::size_t i) {
        const char quote = code_[i];
        const bool triple = python_ && code_.substr(i, 3) == std::string(3, quote);
        // Python's f prefix (f"", rf"", F'' …) makes {…} code; a template literal's ${…} is code.
        bool formatted = js_ && quote == '`';
        if (python_) {
            for (std::size_t k = i; k > 0 && word_char(code_[k - 1]) && i - k < 2; --k)
                if (code_[k - 1] == 'f' || code_[k - 1] == 'F') formatted = true;
        }
        const std::size_t open_length = triple ? 3 : 1;
        std::size_t start = i;
        std::size_t k = i + open_length;
        while (k < code_.size()) {
            char c = code_[k];
            // Skipping two bytes passes an escaped quote or line break. Between single quotes the
            // shell takes a backslash literally, so `'a\'` ends at its second quote.
            if (c == '\\' && !(shell_ && quote == '\'')) {
                k += 2;
                continue;
            }
            if (triple ? code_.substr(k, 3) == std::string(3, quote) : c == quote) {
                const std::size_t end = k + open_length;
                add(GuestSpan::String, start, end, false);
                return end;
            }
            // A one-quote string of Python or JavaScript ends with its line.
            if (c == '\n' && !triple && !shell_ && quote != '`') {
                add(GuestSpan::String, start, k, false);
                return k;
            }
            // A doubled brace is a literal one, so this must come before the interpolation test.
            if (formatted && c == '{' && python_ && code_.substr(k, 2) == "{{") {
                k += 2;
                continue;
            }
            if (formatted && ((python_ && c == '{') || (js_ && code_.substr(k, 2) == "${"))) {
                const std::size_t open = k + (python_ ? 1 : 2);
                // Recorded before the expression is scanned, to keep spans in order: `f"{a}"`
                // gives [1,2) and [5,6), braces left out.
                add(GuestSpan::String, start, k, false);
                k = code(open, true);
                // The code ended within the expression, so `ends_inside` stays as the nested scan
                // left it.
                if (k >= code_.size()) return k;
                start = k + 1;  // the "}" closing the expression is code
                k = start;
                continue;
            }
            ++k;
        }
        // A final backslash can carry `k` past the end, hence the size here.
        add(GuestSpan::String, start, code_.size(), true);
        return code_.size();
    }

    void add(GuestSpan::Kind kind, std::size_t begin, std::size_t end, bool open) {
        // Adjacent interpolations leave empty pieces, which are dropped, though `ends_inside` is
        // still updated.
        if (end > begin) out_.spans.push_back({kind, begin, end});
        out_.ends_inside = open;
    }

    std::string_view code_;
    bool python_, js_, shell_;
    GuestText out_;
};

}  // namespace

GuestText guest_text(std::string_view code, GuestLang language) { return Reader(code, language).run(); }

std::optional<GuestSpan::Kind> span_at(const GuestText& text, std::size_t offset) {
    // Finds the first span beginning after `offset`; only the one before it can hold the byte.
    // With [1,2) and [5,6), offset 3 falls past the end of the first and is code.
    auto after = std::upper_bound(text.spans.begin(), text.spans.end(), offset,
                                  [](std::size_t at, const GuestSpan& span) { return at < span.begin; });
    if (after == text.spans.begin() || offset >= std::prev(after)->end) return std::nullopt;
    return std::prev(after)->kind;
}

}  // namespace orinth
