#include "usd/detail/spec_pool.h"

#include <pthread.h>
#include <sys/mman.h>

#include <array>
#include <cstdlib>
#include <mutex>
#include <new>


namespace usd::detail {
namespace {

constexpr std::size_t kGrain = 16;
constexpr std::size_t kClasses = kMaxPooledBytes / kGrain;
// Slabs start small (a layer of a few prims takes a few KiB) and double up
// to kBigSlab, where they are big enough to be asked for as huge pages.
constexpr std::size_t kFirstSlab = 16 << 10;
constexpr std::size_t kBigSlab = 2 << 20;

struct FreeBlock {
  FreeBlock* next;
};

struct SizeClass {
  FreeBlock* free = nullptr;
  char* next = nullptr;  // unused part of the current slab
  char* end = nullptr;
  std::size_t slab_bytes = kFirstSlab;
};

struct Pool {
  std::mutex mutex;
  std::array<SizeClass, kClasses> classes;
};

Pool& pool() {
  // Never destroyed: specs may be freed by static destructors at exit. The
  // lock is held across fork(), as malloc's is, so that a child forked while
  // another thread allocates finds the pool usable.
  static Pool* p = [] {
    auto* created = new Pool();
    (void)::pthread_atfork([] { pool().mutex.lock(); }, [] { pool().mutex.unlock(); },
                           [] { pool().mutex.unlock(); });
    return created;
  }();
  return *p;
}

std::size_t class_of(std::size_t bytes) { return (bytes + kGrain - 1) / kGrain - 1; }

}  // namespace

// Under AddressSanitizer every spec is its own allocation, so that a use
// after free is still caught.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kPooled = false;
#else
constexpr bool kPooled = true;
#endif

void* pool_allocate(std::size_t bytes) {
  if (!kPooled || bytes == 0 || bytes > kMaxPooledBytes) return ::operator new(bytes);
  const std::size_t index = class_of(bytes);
  const std::size_t size = (index + 1) * kGrain;
  Pool& p = pool();
  const std::lock_guard lock(p.mutex);
  SizeClass& c = p.classes[index];
  if (c.free != nullptr) {
    FreeBlock* block = c.free;
    c.free = block->next;
    return block;
  }
  if (static_cast<std::size_t>(c.end - c.next) < size) {
    const std::size_t slab = c.slab_bytes;
    // Huge-page-sized slabs are aligned to the huge page, so the whole slab
    // can be one.
    void* memory = slab >= kBigSlab ? std::aligned_alloc(kBigSlab, slab) : std::malloc(slab);
    if (memory == nullptr) throw std::bad_alloc();
    // A refusal (no transparent huge pages) changes nothing.
    if (slab >= kBigSlab) (void)::madvise(memory, slab, MADV_HUGEPAGE);
    c.next = static_cast<char*>(memory);
    c.end = c.next + slab;
    if (c.slab_bytes < kBigSlab) c.slab_bytes *= 2;
  }
  void* block = c.next;
  c.next += size;
  return block;
}

void pool_free(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (!kPooled || bytes == 0 || bytes > kMaxPooledBytes) {
    ::operator delete(block);
    return;
  }
  Pool& p = pool();
  const std::lock_guard lock(p.mutex);
  SizeClass& c = p.classes[class_of(bytes)];
  auto* freed = static_cast<FreeBlock*>(block);
  freed->next = c.free;
  c.free = freed;
}

}  // namespace usd::detail
