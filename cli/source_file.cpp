// Reads a source file whole and refuses text that is not valid UTF-8, naming the file and offset.
#include "source_file.hpp"

#include "kernel/util/text.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace orinth::cli {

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
    std::size_t bad = first_invalid_utf8(text);
    if (bad != std::string_view::npos)
        return fail(path + " is not valid UTF-8 (first bad byte at offset " + std::to_string(bad) + ")");
    return text;
}

}  // namespace orinth::cli
