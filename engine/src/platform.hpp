#pragma once
// Small layer over what the operating system offers beyond the C++ library.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace quillan::platform {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages when they are first touched. Frame-sized buffers are touched
// once per pixel pass; with small pages every 4 KiB of them costs a page fault
// of its own. A hint only: where it is not offered nothing changes.
void prefer_huge_pages(void* data, std::size_t bytes);

// Keeps memory that the process frees for its own later allocations instead of handing it back to the
// kernel. Frame-sized buffers come and go with every pass; fresh pages from the kernel are zeroed on first
// touch (slow on virtual machines), recycled ones are not. Called once at the start of a program, before
// its threads start. Without such an allocator setting nothing changes.
void keep_freed_memory();

// Physical RAM of the machine in bytes (0 when it cannot be read).
std::uint64_t physical_memory();

// An empty vector whose storage for n values was given the huge-page hint
// before its first touch.
template <class T>
std::vector<T> reserve_large(std::size_t n) {
    std::vector<T> v;
    v.reserve(n);
    prefer_huge_pages(v.data(), n * sizeof(T));
    return v;
}

// Uninitialised storage for n values with the same hint, for intermediate buffers that a pass fills whole
// before anything reads them (no serial first touch of the frame).
template <class T>
std::unique_ptr<T[]> large_scratch(std::size_t n) {
    std::unique_ptr<T[]> p(new T[n]);
    prefer_huge_pages(p.get(), n * sizeof(T));
    return p;
}

// n copies of value in such storage.
template <class T>
std::vector<T> large_vector(std::size_t n, const T& value = T{}) {
    std::vector<T> v = reserve_large<T>(n);
    if constexpr (std::is_trivially_copyable_v<T>) {
        // All-zero bytes (the usual case): value-initialising clears the storage as one block, faster
        // than storing a run-time value sample by sample.
        const T zero{};
        if (std::memcmp(&value, &zero, sizeof(T)) == 0) {
            v.resize(n);
            return v;
        }
    }
    v.assign(n, value);
    return v;
}

// Resizes a vector to n values (new ones copies of value), moving it into
// such storage when it has to grow.
template <class T>
void resize_large(std::vector<T>& v, std::size_t n, const T& value = T{}) {
    if (v.capacity() < n) {
        std::vector<T> fresh = reserve_large<T>(n);
        fresh.assign(v.begin(), v.end());
        v.swap(fresh);
    }
    v.resize(n, value);
}

}  // namespace quillan::platform
