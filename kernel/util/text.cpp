// UTF-8 validation, lossy decoding and white-space trimming.
#include "kernel/util/text.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

namespace orinth {
namespace {

// Length of the sequence a lead byte starts; 0 for a byte that cannot start one.
std::size_t sequence_length(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Whether `byte` may be continuation byte number `k` (1-based) after `lead`; the first one has a
// narrower range for leads whose sequences could otherwise be overlong, surrogates or too large.
bool continuation_fits(unsigned char lead, std::size_t k, unsigned char byte) {
    unsigned char low = 0x80, high = 0xBF;
    if (k == 1) {
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    }
    return byte >= low && byte <= high;
}

// Unicode White_Space, the set a guest's output is trimmed of at both ends.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point starting at `i` of UTF-8 text and its length in bytes.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char b = byte(i);
    if (b < 0x80) return {b, 1};
    const std::size_t length = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    if (i + length > text.size()) return {0xFFFD, 1};  // not valid text: never white space
    if (b < 0xE0) return {char32_t((b & 0x1F) << 6 | (byte(i + 1) & 0x3F)), 2};
    if (b < 0xF0)
        return {char32_t((b & 0x0F) << 12 | (byte(i + 1) & 0x3F) << 6 | (byte(i + 2) & 0x3F)), 3};
    return {char32_t((b & 0x07) << 18 | (byte(i + 1) & 0x3F) << 12 | (byte(i + 2) & 0x3F) << 6 |
                     (byte(i + 3) & 0x3F)),
            4};
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        auto [c, n] = code_point_at(text, 0);
        if (!is_unicode_space(c)) break;
        text.remove_prefix(n);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto [c, n] = code_point_at(text, start);
        if (!is_unicode_space(c)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}


std::size_t first_invalid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        // ASCII, the bulk of most text, eight bytes at a time.
        while (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i == n) break;
        unsigned char b = at(i);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = sequence_length(b);
        if (length == 0 || i + length > n) return i;
        for (std::size_t k = 1; k < length; ++k)
            if (!continuation_fits(b, k, at(i + k))) return i;
        i += length;
    }
    return std::string_view::npos;
}

bool is_valid_utf8(std::string_view bytes) { return first_invalid_utf8(bytes) == std::string_view::npos; }

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    constexpr std::string_view replacement = "\xEF\xBF\xBD";
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < n) {
        unsigned char b = at(i);
        if (b < 0x80) {
            // Runs of ASCII are the common case: copy them in one go.
            std::size_t j = i + 1;
            while (j < n && at(j) < 0x80) ++j;
            out.append(bytes.substr(i, j - i));
            i = j;
            continue;
        }
        std::size_t length = sequence_length(b);
        if (length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        // The longest valid beginning of a sequence is replaced as a whole (one U+FFFD).
        std::size_t k = 1;
        while (k < length && i + k < n && continuation_fits(b, k, at(i + k))) ++k;
        if (k == length)
            out.append(bytes.substr(i, length));
        else
            out += replacement;
        i += k;
    }
    return out;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::vector<std::string> comma_list(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view item = trim_blanks(text.substr(start, end - start));
        if (!item.empty()) out.emplace_back(item);
        start = end + 1;
    }
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace orinth
