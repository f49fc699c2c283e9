#pragma once
// Small layer over what the operating system offers beyond the C++ library.
#include <cstddef>
#include <vector>

namespace quillan::platform {

// Asks the kernel to back the whole 2 MiB pages inside [data, data + bytes)
// with huge pages when they are first touched. Frame-sized buffers are touched
// once per pixel pass; with small pages every 4 KiB of them costs a page fault
// of its own. A hint only: where it is not offered nothing changes.
void prefer_huge_pages(void* data, std::size_t bytes);

// An empty vector whose storage for n values was given the huge-page hint
// before its first touch.
template <class T>
std::vector<T> reserve_large(std::size_t n) {
    std::vector<T> v;
    v.reserve(n);
    prefer_huge_pages(v.data(), n * sizeof(T));
    return v;
}

// n copies of value in such storage.
template <class T>
std::vector<T> large_vector(std::size_t n, const T& value = T{}) {
    std::vector<T> v = reserve_large<T>(n);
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
