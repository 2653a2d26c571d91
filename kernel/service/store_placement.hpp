// Where a SQLite log store may live: nowhere a guest can write, so that no node rewrites the logs
// of other runs.
#pragma once

#include <string_view>

#include "kernel/util/result.hpp"

namespace orinth {

// For a `sqlite:PATH` store setting: refuses a relative path (it lands in the working directory,
// the guests' workspace by default), and a database inside the workspace (L2 guests write there)
// or inside the folder the guests' scratch folders are made in (the temporary folder). Other
// settings pass.
Result<void> check_store_placement(std::string_view setting);

}  // namespace orinth
