// Replaces every secret value, and its base64 and URL-encoded forms, by "[secret:NAME]" in text
// and in JSON values, before anything a guest produced is kept or sent.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/json/json.hpp"

namespace orinth {

// A secret shorter than this would redact ordinary text; the store refuses it.
inline constexpr std::size_t min_secret_bytes = 8;

class Redactor {
public:
    struct Secret {
        std::string name;
        std::string value;  // at least min_secret_bytes long
    };

    Redactor() = default;
    explicit Redactor(const std::vector<Secret>& secrets);

    bool empty() const { return patterns_.empty(); }

    // Replaces every form of every secret in `text`; the leftmost, longest form wins where two
    // overlap. Returns whether anything was replaced (text untouched otherwise).
    bool redact(std::string& text) const;
    // Every string of `value`, member names included.
    void redact(Json& value) const;

    // The forms a secret is looked for in: the value itself, the characters of its base64 (standard
    // and URL-safe alphabets) that depend on its bytes alone at each of the three alignments it can
    // have inside a longer base64 text, and its percent-encodings (upper and lower case hex, and
    // with "+" for a space).
    static std::vector<std::string> forms(std::string_view value);

private:
    struct Pattern {
        std::string text;
        std::string replacement;
    };
    // Wu-Manber over two-byte blocks: how far the window may move for the block at its end, and
    // which patterns end their first `shortest_` bytes with that block.
    static constexpr std::size_t blocks = 1u << 16;
    std::vector<Pattern> patterns_;  // longest first
    std::size_t shortest_ = 0;
    std::vector<std::uint8_t> shift_;
    std::vector<std::vector<std::uint32_t>> candidates_;
};

}  // namespace orinth
