// Allocator for the parse tree's node array: large arrays are backed by transparent huge pages.
#pragma once

#include <cstddef>
#include <new>

namespace orinth {

// A 10 MB program yields tens of megabytes of nodes written once, front to back. Backed by 4 KiB
// pages that is thousands of page faults per parse, which cost more than the parse itself on a
// virtualised host; with 2 MiB pages it is a few dozen. Small arrays use the ordinary heap.
void* allocate_node_memory(std::size_t bytes);
void free_node_memory(void* memory, std::size_t bytes) noexcept;

template <class T>
struct NodeAllocator {
    using value_type = T;
    NodeAllocator() = default;
    template <class U>
    NodeAllocator(const NodeAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return static_cast<T*>(allocate_node_memory(n * sizeof(T))); }
    void deallocate(T* p, std::size_t n) noexcept { free_node_memory(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const NodeAllocator<U>&) const noexcept { return true; }
};

}  // namespace orinth
