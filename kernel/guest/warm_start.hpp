// Starting a Python node on a warm interpreter: the node is handed over with its script, and its
// process is there once the interpreter reports its pid.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "kernel/guest/started_child.hpp"
#include "kernel/sandbox/containment.hpp"

namespace orinth {

// Hands the guest of `cell` with `script` to the warm interpreter of `interpreter` (an absolute
// path) and waits, without blocking the executor, until the interpreter reports the node's
// process. None when no warm interpreter can be had or it did not start the node (one that died
// or did not answer is replaced): the node then starts cold. Runs on the caller's strand.
boost::asio::awaitable<std::optional<StartedChild>> start_warm_python(const std::string& interpreter,
                                                                      sandbox::GuestCell& cell,
                                                                      const std::string& script);

}  // namespace orinth
