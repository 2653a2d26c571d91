// Node memory: the heap for small blocks, 2 MiB-aligned mappings advised for huge pages above.
#include "kernel/util/node_memory.hpp"

#include <cstdint>
#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace orinth {
namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
// Under the address sanitizer every block comes from the heap, where the sanitizer checks each
// access and its leak checker looks for pointers (it reads no mapping of ours, so a block of the
// heap that only a mapped node points to would count as lost).
#if defined(__SANITIZE_ADDRESS__)
#define ORINTH_HEAP_ONLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORINTH_HEAP_ONLY 1
#endif
#endif
#if defined(ORINTH_HEAP_ONLY)
constexpr std::size_t mapping_threshold = SIZE_MAX;
#else
constexpr std::size_t mapping_threshold = std::size_t{4} << 20;
#endif

std::size_t round_up(std::size_t bytes) { return (bytes + huge_page - 1) & ~(huge_page - 1); }

}  // namespace

void* allocate_node_memory(std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= mapping_threshold) {
        // Map one huge page more than needed and trim both ends so the block is 2 MiB aligned.
        std::size_t size = round_up(bytes);
        void* raw = mmap(nullptr, size + huge_page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) throw std::bad_alloc();
        auto start = reinterpret_cast<std::uintptr_t>(raw);
        std::uintptr_t aligned = (start + huge_page - 1) & ~(huge_page - 1);
        if (aligned > start) munmap(raw, aligned - start);
        std::size_t tail = (start + size + huge_page) - (aligned + size);
        if (tail > 0) munmap(reinterpret_cast<void*>(aligned + size), tail);
        madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
        return reinterpret_cast<void*>(aligned);
    }
#endif
    void* memory = std::malloc(bytes == 0 ? 1 : bytes);
    if (!memory) throw std::bad_alloc();
    return memory;
}

void free_node_memory(void* memory, std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (bytes >= mapping_threshold) {
        munmap(memory, round_up(bytes));
        return;
    }
#endif
    std::free(memory);
}

}  // namespace orinth
