// Reads a source file whole and refuses text that is not valid UTF-8, naming the file and offset.
#include "source_file.hpp"

#include "kernel/util/text.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace orinth::cli {

Result<std::string> read_source_file(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return fail("cannot read " + path + ": " + std::strerror(errno));
    // Read straight into the string, sized from the file's length when it has one (a regular file),
    // so a large program is neither copied through a buffer nor moved as the string grows.
    std::string text;
    struct stat info {};
    std::size_t capacity = 65536;
    if (::fstat(::fileno(file), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        capacity = static_cast<std::size_t>(info.st_size) + 1;  // one more byte to see the end
    // The room is not cleared before the read fills it; a read that falls short is the end (or
    // an error), so a file of known length is read in one go.
    std::size_t length = 0;
    for (bool filled = true; filled;) {
        text.resize_and_overwrite(std::max(capacity, 2 * length), [&](char* data, std::size_t room) {
            const std::size_t got = std::fread(data + length, 1, room - length, file);
            filled = got == room - length;
            length += got;
            return length;
        });
    }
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
