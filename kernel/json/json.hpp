// The system's JSON reader and writer: every JSON text that enters or leaves a process goes through here.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "kernel/util/result.hpp"

namespace orinth {

// Objects are std::map based, so members iterate (and are written) in ascending byte order.
using Json = nlohmann::json;

// Nesting deeper than this is refused like malformed input, so no deep document ever reaches
// recursive code (writer, copy, destructor).
inline constexpr int json_max_depth = 128;

// An integer in the kind the reader gives it: unsigned when non-negative, signed otherwise.
// Equality and the ledger's type checks tell the kinds apart, so every integer the system builds
// goes through here.
inline Json json_int(std::int64_t value) {
    return value >= 0 ? Json(static_cast<std::uint64_t>(value)) : Json(value);
}

// Compact form: no white space at all.
std::string write_json(const Json& value);
// Indented form: two spaces per level, ": " between name and value, {} and [] when empty,
// no final line feed.
std::string write_json_pretty(const Json& value);
// Appends the compact form to `out` (for writers that build larger texts).
void append_json(std::string& out, const Json& value);
// Appends `value` as it would stand `level` levels deep in a text indented by `indent` spaces per
// level (0: compact).
void append_json_at(std::string& out, const Json& value, int indent, int level);
// Appends `text` as a JSON string (quotes, escapes, raw valid UTF-8, U+FFFD for stray bytes).
void append_json_string(std::string& out, std::string_view text);

// Output gathered a few kilobytes at a time before it goes to its string in one append: each of
// the string's own appends is a call into the library with its checks, and JSON text is made of
// many small pieces. The owner flushes when its text is complete; what is not flushed is dropped
// (an append that fails, out of memory, must reach the caller, never a destructor).
class TextBuffer {
public:
    explicit TextBuffer(std::string& out) : out_(out) {}
    TextBuffer(const TextBuffer&) = delete;
    TextBuffer& operator=(const TextBuffer&) = delete;

    void put(char c) {
        if (size_ == room) flush();
        data_[size_++] = c;
    }
    void put(const char* text, std::size_t size) {
        if (size > room - size_) {
            put_long(text, size);
            return;
        }
        std::memcpy(data_ + size_, text, size);
        size_ += size;
    }
    // The first `size` bytes of `text` (which holds `block`, at most 64 bytes), copied as one
    // fixed-size block: a few wide stores, never a string instruction.
    template <std::size_t block>
    void put_block(const char* text, std::size_t size) {
        static_assert(block <= 64);
        std::memcpy(claim<block>(), text, block);
        commit(size);
    }
    // Room for `block` bytes at the end, written in place; `commit` then counts what was written.
    template <std::size_t block>
    char* claim() {
        if (room - size_ < block) flush();
        return data_ + size_;
    }
    void commit(std::size_t size) { size_ += size; }
    // A line break (`prefix`: "\n", or its escape) and `width` spaces after it.
    void put_line_break(std::string_view prefix, std::size_t width) {
        static constexpr std::string_view spaces = "                                                                ";
        static_assert(spaces.size() == 64);
        // The break and the usual indentation in one block, from a copy of the spaces with the
        // break in front.
        static constexpr auto lines = [] {
            std::array<std::array<char, 64>, 2> rows{};
            for (auto& row : rows) row.fill(' ');
            rows[0][0] = '\n';
            rows[1][0] = '\\';
            rows[1][1] = 'n';
            return rows;
        }();
        const std::size_t total = prefix.size() + width;
        if (total <= 64) {
            put_block<64>(lines[prefix.size() - 1].data(), total);
            return;
        }
        put(prefix.data(), prefix.size());
        for (; width > 64; width -= 64) put_block<64>(spaces.data(), 64);
        put_block<64>(spaces.data(), width);
    }
    // Hands what is gathered to the string.
    void flush() {
        out_.append(data_, size_);
        size_ = 0;
    }

private:
    static constexpr std::size_t room = 4096;
    void put_long(const char* text, std::size_t size);

    std::string& out_;
    std::size_t size_ = 0;
    char data_[room];
};

// Where a JsonWriter's text goes: as JSON text itself, or as the characters of a JSON string
// that holds that text (what append_json_string writes between its quotes). The second form lets
// a document that travels as the text of another one (an MCP tool result) be written once, into
// the outer document's buffer, instead of written and then escaped as a whole.
enum class JsonForm : std::uint8_t { text, string_content };

// Writes JSON text straight into one buffer, byte for byte what write_json / write_json_pretty
// give for the same document. The caller writes object members in ascending byte order of their
// names, as the DOM keeps them. The text reaches `out` when the document is complete; until then
// `out` belongs to the writer.
class JsonWriter {
public:
    // `indent` 0: compact; otherwise spaces per level, as write_json_pretty.
    JsonWriter(std::string& out, int indent, JsonForm form = JsonForm::text)
        : out_(out), indent_(indent), escaped_(form == JsonForm::string_content) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // The name of the next member of the open object; its value follows.
    JsonWriter& key(std::string_view name);

    void null();
    void boolean(bool value);
    void integer(std::int64_t value);
    void number(double value);  // the float form; null when not finite
    void string(std::string_view text);
    void json(const Json& value);

private:
    void before_value();
    void newline();
    void open(char bracket);
    void close(char bracket);
    void after_value();
    void quoted(std::string_view text);
    void quoted_escaping(std::string_view text);  // the general form, out of line

    TextBuffer out_;
    int indent_;
    bool escaped_;  // JsonForm::string_content
    int level_ = 0;
    bool after_key_ = false;
    // Whether nothing has been written into the innermost open container yet. One flag is enough:
    // a container that closes has had a value written into its parent, so the parent is not
    // empty any more.
    bool first_ = true;
};

// Reads one JSON document (surrounding white space allowed); strict, depth-limited.
Result<Json> read_json(std::string_view text);

// Told about each member of a top-level object as the reader reads it, in the order of the text:
// its name (decoded) and its value's text as written. For readers that check more of a document
// than its value keeps: a member named twice (the value keeps the last), an integer's own digits.
using TopLevelMembers = std::function<void(std::string_view name, std::string_view value_text)>;

// The same reading, telling `members` about the top-level object's members on the way. What it was
// told counts only when the reading succeeds.
Result<Json> read_json(std::string_view text, const TopLevelMembers& members);

// The kind of a value as messages about a wrong type name it: "null", "boolean", "number",
// "string", "array" or "object".
std::string_view json_type_name(const Json& value);

// The float form of JSON output: shortest round-trip digits, plain decimal with at least one
// fraction digit when 1e-5 <= |x| < 1e16, exponent form otherwise ("1e16", "1.5e-7");
// "null" for non-finite values.
std::string json_float(double value);

// The float form of the expression text: like json_float but exponent form when |x| >= 1e16 or
// 0 < |x| < 1e-4; "NaN", "inf", "-inf" for non-finite values.
std::string expr_float(double value);

}  // namespace orinth
