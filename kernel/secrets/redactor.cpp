// The redactor's forms of a secret and its multi-pattern search (Wu-Manber, two-byte blocks).
#include "kernel/secrets/redactor.hpp"

#include <algorithm>
#include <cstring>

namespace orinth {
namespace {

// Builds a table of patterns from the secrets and replaces their occurrences in text and JSON. The
// constructor expands each secret through forms(), orders the patterns longest first, then fills
// shift_ and candidates_ from the first shortest_ bytes of each pattern. Both redact overloads
// only read these tables. The JSON overload walks the value recursively and hands its strings and
// member names to the text overload, which slides a window over the text and compares whole
// patterns only where the shift is zero.
constexpr std::string_view base64_standard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view base64_url = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The first byte is the high one: "AB" gives 0x4142. Going through unsigned char keeps bytes from
// 0x80 up from being sign-extended into an index beyond `blocks`.
std::uint32_t block_at(const char* at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(at[0])) << 8 |
           static_cast<unsigned char>(at[1]);
}

// The base64 characters that only `value`'s bits decide when it starts `offset` bytes into a
// three-byte group: encoding offset zero bytes, the value and two more, the characters whose six
// bits all lie within the value's.
std::string base64_core(std::string_view value, std::size_t offset, std::string_view alphabet) {
    std::string bytes(offset, '\0');
    bytes.append(value);
    bytes.append(2, '\0');
    const std::size_t first_bit = 8 * offset, end_bit = 8 * (offset + value.size());
    std::string out;
    // Eight bytes at offset 1 span bits 8 to 71. The group at bit 6 is skipped because it mixes in
    // padding, and those at 12 to 66 give ten characters.
    for (std::size_t bit = 0; bit + 6 <= end_bit; bit += 6) {
        if (bit < first_bit) continue;
        unsigned chunk = 0;
        for (std::size_t b = bit; b < bit + 6; ++b) {
            // Bit 0 is the top bit of the first byte, the order in which base64 reads its input.
            const auto byte = static_cast<unsigned char>(bytes[b / 8]);
            chunk = chunk << 1 | ((byte >> (7 - b % 8)) & 1u);
        }
        out += alphabet[chunk];
    }
    return out;
}

// Letters, digits and "-._~" stay as they are and each other byte becomes three characters: "a b/"
// turns into "a%20b%2F", or "a+b%2F" with plus_for_space.
std::string percent_encoded(std::string_view value, bool upper, bool plus_for_space) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += c;
        } else if (c == ' ' && plus_for_space) {
            out += '+';
        } else {
            out += '%';
            out += digits[u >> 4];
            out += digits[u & 15];
        }
    }
    return out;
}

}  // namespace

std::vector<std::string> Redactor::forms(std::string_view value) {
    std::vector<std::string> out = {std::string(value)};
    for (std::string_view alphabet : {base64_standard, base64_url})
        for (std::size_t offset = 0; offset < 3; ++offset) out.push_back(base64_core(value, offset, alphabet));
    for (bool upper : {true, false})
        for (bool plus : {false, true}) out.push_back(percent_encoded(value, upper, plus));
    // unique() drops only equal neighbours, hence the sort. Duplicates are common: a value of
    // letters and digits equals all four of its percent-encodings.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

Redactor::Redactor(const std::vector<Secret>& secrets) {
    for (const auto& secret : secrets) {
        if (secret.value.size() < min_secret_bytes) continue;
        for (auto& form : forms(secret.value))
            if (form.size() >= min_secret_bytes) patterns_.push_back({std::move(form), "[secret:" + secret.name + "]"});
    }
    // The tables stay unallocated here, so both redact overloads must return before they index
    // them.
    if (patterns_.empty()) return;
    // Longest first, so that at one start the longest form is tried first.
    std::stable_sort(patterns_.begin(), patterns_.end(),
                     [](const Pattern& a, const Pattern& b) { return a.text.size() > b.text.size(); });
    shortest_ = patterns_.back().text.size();
    const std::size_t m = shortest_;
    // A block found in no pattern's first m bytes still allows a match to begin at its second
    // byte, so the window moves m - 1, not m. The cap at 255 fits the element type; a shorter move
    // costs time but skips no match.
    shift_.assign(blocks, static_cast<std::uint8_t>(std::min<std::size_t>(m - 1, 255)));
    candidates_.resize(blocks);
    for (std::uint32_t index = 0; index < patterns_.size(); ++index) {
        const std::string& text = patterns_[index].text;
        // `end` is where the block's last byte lies. With m = 8, a block ending at 3 allows a move
        // of 4 and one ending at 7 allows none; the smallest move over all patterns is kept.
        for (std::size_t end = 1; end < m; ++end) {
            const std::uint32_t block = block_at(text.data() + end - 1);
            shift_[block] = static_cast<std::uint8_t>(std::min<std::size_t>(shift_[block], m - 1 - end));
        }
        candidates_[block_at(text.data() + m - 2)].push_back(index);
    }
}

bool Redactor::redact(std::string& text) const {
    if (patterns_.empty() || text.size() < shortest_) return false;
    const std::size_t m = shortest_;
    const char* data = text.data();
    const std::size_t size = text.size();
    std::string out;
    std::size_t copied = 0;  // text before this is in `out` already
    std::size_t end = m - 1;  // the last byte of the window of the shortest length
    while (end < size) {
        const std::uint32_t block = block_at(data + end - 1);
        if (const std::uint8_t shift = shift_[block]; shift != 0) {
            end += shift;
            continue;
        }
        const std::size_t start = end + 1 - m;
        const Pattern* found = nullptr;
        for (std::uint32_t index : candidates_[block]) {
            const Pattern& pattern = patterns_[index];
            // A pattern may be longer than the window, so this test keeps memcmp inside the text.
            if (pattern.text.size() <= size - start &&
                std::memcmp(data + start, pattern.text.data(), pattern.text.size()) == 0 &&
                (found == nullptr || pattern.text.size() > found->text.size()))
                found = &pattern;
        }
        if (found == nullptr) {
            // Only one step is possible here, as another pattern may start at the very next byte.
            ++end;
            continue;
        }
        if (out.empty()) out.reserve(size);
        out.append(data + copied, start - copied);
        out += found->replacement;
        copied = start + found->text.size();
        // The next window starts right after the match, so matches never overlap and replacements
        // are not searched again.
        end = copied + m - 1;
    }
    if (copied == 0) return false;
    // `data` points into `text`, so the tail has to be copied before `text` is assigned.
    out.append(data + copied, size - copied);
    text = std::move(out);
    return true;
}

void Redactor::redact(Json& value) const {
    if (patterns_.empty()) return;
    if (value.is_string()) {
        redact(value.get_ref<std::string&>());
    } else if (value.is_array()) {
        for (auto& element : value) redact(element);
    } else if (value.is_object()) {
        // Member names are keys of the map: a redacted one moves to its new name.
        std::vector<std::pair<std::string, std::string>> renamed;
        // Renaming waits until the loop is over, because erasing and inserting members would
        // disturb the iteration.
        for (auto it = value.begin(); it != value.end(); ++it) {
            redact(it.value());
            std::string name = it.key();
            if (redact(name)) renamed.emplace_back(it.key(), std::move(name));
        }
        for (auto& [old_name, new_name] : renamed) {
            Json moved = std::move(value[old_name]);
            value.erase(old_name);
            value[new_name] = std::move(moved);
        }
    }
}

}  // namespace orinth
