// Console lines that never block their writer: a bounded queue per stream, emptied by its own thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <string_view>

namespace orinth {

// Queues `line` for `stream` (stdout or stderr; any other stream is written in place) and returns
// at once. When the reader is slow and the queue is full, the line is dropped and counted; the
// count is written as "  [WARN] N console lines dropped: the reader is slow" once lines flow again.
void write_console_line(std::FILE* stream, std::string_view line);

// Waits up to `timeout` for the lines queued for `stream` to be written.
void flush_console_lines(std::FILE* stream, std::chrono::milliseconds timeout);

}  // namespace orinth
