// Memory for the nodes of trees (the parse tree's array, the expression arena's large chunks):
// large blocks are backed by transparent huge pages.
#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace orinth {

// A 10 MB program yields tens of megabytes of nodes written once, front to back. Backed by 4 KiB
// pages that is thousands of page faults per parse, which cost more than the parse itself on a
// virtualised host; with 2 MiB pages it is a few dozen. Blocks from 4 MiB up are mapped on their
// own, 2 MiB aligned and advised for huge pages; smaller ones use the ordinary heap.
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
    // Growing the array by resize() leaves the new nodes unwritten (default-initialised), so
    // making room touches no memory.
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
    template <class U>
    bool operator==(const NodeAllocator<U>&) const noexcept { return true; }
};

}  // namespace orinth
