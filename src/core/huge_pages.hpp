// Large buffers that are filled front to back right after they are made
// (JSON text, received answers) fault their memory in one page at a time:
// tens of thousands of faults for tens of megabytes, which costs more than
// writing the bytes.  Backing them with huge pages makes that a few dozen.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace quelt {

// Blocks this large are mapped on their own by the C library, so the advice
// touches no other allocation.
inline constexpr std::size_t kHugePageBlock = std::size_t{4} << 20;

// Asks for huge pages for the whole pages inside [p, p + n) when the block
// is at least kHugePageBlock; only advice (nothing happens where the system
// does not support it).
inline void prefer_huge_pages(void* p, std::size_t n) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    if (n < kHugePageBlock) return;
    constexpr std::uintptr_t kPage = 4096;
    auto begin = (reinterpret_cast<std::uintptr_t>(p) + kPage - 1) & ~(kPage - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kPage - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)p;
    (void)n;
#endif
}

}  // namespace quelt
