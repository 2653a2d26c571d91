// Text helpers: UTF-8 for text that comes from outside (child process output, environment
// variables), and the trimming, lower-casing and list splitting that settings, headers and rules share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orinth {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The offset of the first byte that does not begin a well-formed sequence; npos when there is none.
std::size_t first_invalid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal invalid sequence by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// `text` (valid UTF-8) without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// `text` without the spaces and tabs at either end: what a setting, a header value or an item of a
// comma-separated list may carry around its value.
std::string_view trim_blanks(std::string_view text);

// "a, b , c" -> {"a", "b", "c"}: the items of a comma-separated list, trimmed of blanks, empty
// items dropped.
std::vector<std::string> comma_list(std::string_view text);

// `text` with A-Z made a-z and every other byte as it is (names, hosts, media types).
std::string ascii_lower(std::string_view text);

}  // namespace orinth
