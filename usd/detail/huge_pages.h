// A hint for big buffers: back them with huge pages where the system allows.
//
// Touching memory for the first time costs a page fault per 4 KiB page; a
// buffer of many megabytes (a layer's text, a mesh's points) costs far less
// in 2 MiB pages. Linux only makes huge pages of memory that asks for them
// (transparent huge pages in "madvise" mode), so the writer and the parser ask
// for the buffers they fill.
#pragma once

#include <cstddef>

namespace usd::detail {

// Buffers smaller than this are left alone.
inline constexpr std::size_t kHugePageMinBytes = std::size_t{4} << 20;

// Asks for huge pages for the whole 2 MiB pages inside [data, data + bytes).
// Only a hint: nothing changes when the system says no, and the memory stays
// the caller's, freed as it was allocated.
void prefer_huge_pages(const void* data, std::size_t bytes);

}  // namespace usd::detail
