// The allocator settings of the two servers, included once by each server's main.
#pragma once

// Read by jemalloc when it starts (ignored by any other allocator). A server runs programs whose
// values can be megabytes, on many threads: glibc's allocator keeps what each thread's arena once
// held, so after a few large runs the process stays at the size of their peak. jemalloc gives freed
// pages back a quarter of a second after they are freed, from a background thread rather than on a
// request's path (30 runs of a 5 MB pipeline beside a 512 MiB log store, two at a time: peak 940 ->
// 783 MiB; glibc with malloc_trim after each run, measured beside it, 940 MiB).
extern "C" const char* const malloc_conf = "background_thread:true,dirty_decay_ms:250,muzzy_decay_ms:0";
