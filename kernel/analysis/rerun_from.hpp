// Where a re-run starts from: a node id, or "failed" for what did not complete.
#pragma once

#include <string_view>

namespace orinth {

// What `from` says when a re-run is to repeat what did not complete.
inline constexpr std::string_view rerun_failed = "failed";

}  // namespace orinth
