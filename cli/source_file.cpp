// Reads a source file whole and refuses text that is not valid UTF-8, naming the file and offset.
#include "source_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace orinth::cli {
namespace {

// Offset of the first byte that does not begin a well-formed UTF-8 sequence, or npos.
std::size_t invalid_utf8_offset(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) len = 3, lo = 0xA0;
        else if (c == 0xED) len = 3, hi = 0x9F;  // no surrogates
        else if (c >= 0xE1 && c <= 0xEF) len = 3;
        else if (c == 0xF0) len = 4, lo = 0x90;
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) len = 4, hi = 0x8F;
        else return i;
        if (i + len > s.size()) return i;
        auto second = static_cast<unsigned char>(s[i + 1]);
        if (second < lo || second > hi) return i;
        for (std::size_t k = 2; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return i;
        i += len;
    }
    return std::string_view::npos;
}

}  // namespace

Result<std::string> read_source_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return fail("cannot read " + path + ": " + std::strerror(errno));
    std::string text;
    char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    bool failed = std::ferror(file) != 0;
    int error = errno;
    std::fclose(file);
    if (failed) return fail("cannot read " + path + ": " + std::strerror(error));
    std::size_t bad = invalid_utf8_offset(text);
    if (bad != std::string_view::npos)
        return fail(path + " is not valid UTF-8 (first bad byte at offset " + std::to_string(bad) + ")");
    return text;
}

}  // namespace orinth::cli
