// Positioned parse error text: farthest-failure message, line and column, shown line and underline.
#include "kernel/parser/parse_error.hpp"

#include <algorithm>

namespace orinth {
namespace {

// Turns a failed parse into the text a user reads. describe_failure picks the message by failure
// kind, building syntax messages from rule names through expected_message, and positioned_error
// sets it below the source line with a caret. Positions are byte offsets while columns count UTF-8
// characters, so continuation bytes (10xxxxxx) are skipped both when counting the column and when
// padding the underline.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The list must not be empty, since rules.back() needs an element. Two rules give "a or b", three
// give "a, b, or c".
std::string rule_list(const std::vector<Rule>& rules) {
    auto name = [](Rule r) { return std::string(rule_name(r)); };
    if (rules.size() == 1) return name(rules[0]);
    if (rules.size() == 2) return name(rules[0]) + " or " + name(rules[1]);
    std::string out;
    for (std::size_t i = 0; i + 1 < rules.size(); ++i) out += (i ? ", " : "") + name(rules[i]);
    return out + ", or " + name(rules.back());
}

}  // namespace

std::string expected_message(const std::vector<Rule>& positives, const std::vector<Rule>& negatives) {
    if (!positives.empty() && !negatives.empty())
        return "unexpected " + rule_list(negatives) + "; expected " + rule_list(positives);
    if (!positives.empty()) return "expected " + rule_list(positives);
    if (!negatives.empty()) return "unexpected " + rule_list(negatives);
    return "unknown parsing error";
}

std::string positioned_error(std::string_view source, std::size_t position, std::string_view message) {
    // An offset past the end is clamped to point just after the last character.
    position = std::min(position, source.size());
    // Every line break ("\r\n" or "\n") ends with a line feed; a lone "\r" is an ordinary character.
    std::string_view before = source.substr(0, position);
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::size_t last_break = before.rfind('\n');
    std::size_t line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
    std::size_t column = 1;
    // For "aé=" and position 3, the bytes before it are a, C3 and A9; A9 is a continuation byte,
    // so the column is 3.
    for (std::size_t i = line_start; i < position; ++i) column += !is_continuation(source[i]);

    std::size_t line_feed = source.find('\n', position);
    std::size_t line_end = line_feed == std::string_view::npos ? source.size() : line_feed + 1;
    std::string_view raw = source.substr(line_start, line_end - line_start);
    // Break characters turn into visible symbols only when the failure sits on one; otherwise they
    // are dropped, which keeps the shown line on one row.
    bool at_break = position < source.size() && (source[position] == '\n' || source[position] == '\r');
    std::string shown;
    for (char c : raw) {
        if (c == '\r') shown += at_break ? "\u240D" : "";
        else if (c == '\n') shown += at_break ? "\u240A" : "";
        else shown.push_back(c);
    }

    std::string underline;
    std::size_t chars = 0;
    for (char c : shown) {
        if (is_continuation(c)) continue;
        if (chars++ == column - 1) break;
        // Tabs are copied as tabs so the caret lines up whatever the tab width.
        underline.push_back(c == '\t' ? '\t' : ' ');
    }
    underline += "^---";

    std::string number = std::to_string(line);
    std::string pad(number.size(), ' ');
    return pad + "--> " + number + ":" + std::to_string(column) + "\n" +
           pad + " |\n" +
           number + " | " + shown + "\n" +
           pad + " | " + underline + "\n" +
           pad + " |\n" +
           pad + " = " + std::string(message);
}

std::string describe_failure(std::string_view source, const ParseFailure& failure) {
    switch (failure.kind) {
        case ParseFailure::TooDeep: return positioned_error(source, failure.position, nesting_message);
        case ParseFailure::TooLarge: return "source text of 4 GiB or more is not accepted";
        case ParseFailure::Syntax: break;
    }
    return positioned_error(source, failure.position, expected_message(failure.positives, failure.negatives));
}

}  // namespace orinth
