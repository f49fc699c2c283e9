#pragma once
// The program-wide operator new of the sorvenna executable (and of the
// benchmarks that measure it as it runs). Include it in exactly one source
// file of a program.
#include <cstdlib>
#include <new>

#include "common/platform.hpp"

// Blocks of a megabyte and more (picture planes, detection masks, file
// buffers) come on huge pages: first writes to fresh memory otherwise cost a
// page fault every 4 KiB, which is a good part of loading and detecting a
// picture. Everything is released with free. The sanitizer build keeps its
// own allocator, which checks how blocks are paired.
#define SORVENNA_HUGE_PAGE_ALLOCATOR (!SORVENNA_ADDRESS_SANITIZED)

#if SORVENNA_HUGE_PAGE_ALLOCATOR
namespace {
constexpr std::size_t kLargeBlock = std::size_t{1} << 20;

void* allocate(std::size_t n) noexcept {
    if (n == 0) n = 1;
    return n >= kLargeBlock ? sorvenna::platform::huge_page_block(n) : std::malloc(n);
}
}  // namespace

void* operator new(std::size_t n) {
    for (;;) {
        if (void* p = allocate(n)) return p;
        std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
        handler();
    }
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif
