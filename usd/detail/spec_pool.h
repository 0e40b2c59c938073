// Memory for the specs of layers. A product layer holds hundreds of
// thousands of small specs; taken one by one from malloc, each costs a call,
// a header, and fresh pages touched one 4 KiB page at a time. The pool hands
// out blocks of one size class from slabs that grow to 2 MiB (asked for as
// huge pages), and keeps freed blocks for the next spec of their size. Its
// memory is reused but not handed back to the system.
#pragma once

#include <cstddef>

namespace usd::detail {

// A block of at least `bytes` (at most kMaxPooledBytes; larger requests go
// to operator new), aligned as operator new aligns. Thread-safe.
[[nodiscard]] void* pool_allocate(std::size_t bytes);
// Gives back a block from pool_allocate(bytes), with the same `bytes`.
void pool_free(void* block, std::size_t bytes) noexcept;

inline constexpr std::size_t kMaxPooledBytes = 512;

}  // namespace usd::detail
