#include "usd/detail/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace usd::detail {

void prefer_huge_pages(const void* data, std::size_t bytes) {
  if (bytes < kHugePageMinBytes) return;
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  // A refusal (no transparent huge pages, an old kernel) changes nothing.
  if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace usd::detail
