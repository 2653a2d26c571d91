// Handing the allocator's free memory back to the system once a run's values are gone.
#pragma once

namespace orinth {

// Asks the allocator, on the blocking pool, to return its free pages to the system. A server calls
// it when a run's log tree has been dropped: glibc keeps freed memory in its per-thread arenas,
// so without it a server that ran a few large programs stays at the size of their peak. A request
// made while one is still queued is covered by that one.
void release_free_memory_soon();

}  // namespace orinth
