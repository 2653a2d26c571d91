// The event stream of an execution (text/event-stream): its events as they happen, a comment line
// while nothing happens, and the end after the last event.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api_server/answer_stream.hpp"
#include "kernel/service/live_run.hpp"

namespace orinth {

// How long a follower waits for an event before it is sent a comment line instead, so that
// proxies and clients with read time-outs see the connection alive.
inline constexpr std::chrono::seconds event_heartbeat_interval{10};

// At most about this many bytes of events go out in one piece (a late follower's backlog).
inline constexpr std::size_t event_piece_bytes = 64 * 1024;

inline constexpr std::string_view event_heartbeat = ": heartbeat\n\n";

// "event: NAME\ndata: DATA\n\n" (the data is compact JSON: one line).
std::string event_text(const RunEvent& event);

// The events of a running execution from its first on; ends after its last event.
std::shared_ptr<AnswerStream> live_event_stream(std::shared_ptr<LiveRun> run);

// A finished execution's events, all at once.
std::shared_ptr<AnswerStream> fixed_event_stream(std::vector<RunEvent> events);

}  // namespace orinth
