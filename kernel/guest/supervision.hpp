// Watching a started child to its end, however it was started: its input fed, its output drained
// (capped for a guest), its time limit, its cell's limits and cancellation enforced, its end
// confirmed and its status taken.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "kernel/guest/child_process.hpp"
#include "kernel/guest/started_child.hpp"
#include "kernel/sandbox/containment.hpp"

namespace orinth {

// Supervises `child` until it has ended and both its output streams are closed. `cell`: the
// guest's cell, none for a plain child; it and `run` outlive the call. Runs on the caller's
// strand. Fails only when a warm interpreter ended while the node ran.
boost::asio::awaitable<Result<ChildExit>> supervise(StartedChild child, sandbox::GuestCell* cell, const ChildRun& run);

}  // namespace orinth
