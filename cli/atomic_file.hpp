// Replacing a file whole: written beside it under a random name, synced, then renamed over it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "kernel/util/result.hpp"

namespace orinth::cli {

// Gives `path` the contents `text` all at once: a reader sees the old file or the new one, never a
// part. The file gets the permission bits `mode` when given (those of the file it replaces), else
// 0644 less the umask. Ctrl-C waits until the file is in place or cleaned up. A character device
// or a FIFO at `path` is written in place instead (it stays what it is); a block device or a socket
// is refused.
Result<void> write_file_atomically(const std::string& path, const std::string& text, std::optional<mode_t> mode);

}  // namespace orinth::cli
