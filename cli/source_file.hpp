// Reading an Orinth source file for a verb: the whole file, checked to be UTF-8.
#pragma once

#include <string>

#include "kernel/util/result.hpp"

namespace orinth::cli {

// The file's bytes, or a message naming the file: it cannot be read, or it is not valid UTF-8.
Result<std::string> read_source_file(const std::string& path);

}  // namespace orinth::cli
