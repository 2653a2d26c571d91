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
#include "kernel/service/service.hpp"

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

// What a client that lost its stream waits before it connects again, in the stream's "retry:".
inline constexpr std::chrono::milliseconds event_retry{1'000};

// How often a follower of a run of a store that does not notify looks for new events.
inline constexpr std::chrono::milliseconds event_look_interval{250};

// A run of the shared store's events after the one numbered `after` (a reconnecting client's
// Last-Event-ID), read from the store a piece at a time, each with its "id:"; live ones as they
// are kept (woken by the store's notifications, or looked for every event_look_interval). The
// stream opens with a "retry:" line and ends after the run's last event; a client that has seen
// that one gets no more.
std::shared_ptr<AnswerStream> stored_event_stream(Service& service, std::string execution_id, std::uint64_t after);

// "id: N\nevent: NAME\ndata: DATA\n\n".
std::string event_text(const KeptEvent& event);

}  // namespace orinth
