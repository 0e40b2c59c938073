#include "usd/detail/interned.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <unordered_set>

namespace usd::detail {
namespace {

struct Hash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct Table {
  std::mutex mutex;
  // Nodes never move, so references to the strings stay valid on rehash.
  std::unordered_set<std::string, Hash, std::equal_to<>> names;
};

Table& table() {
  // Never destroyed: specs of layers still alive at exit keep pointing here.
  // The lock is held across fork(), as in spec_pool.cpp.
  static Table* t = [] {
    auto* created = new Table();
    (void)::pthread_atfork([] { table().mutex.lock(); }, [] { table().mutex.unlock(); },
                           [] { table().mutex.unlock(); });
    return created;
  }();
  return *t;
}

const std::string& intern_locked(std::string_view text) {
  Table& t = table();
  const std::lock_guard lock(t.mutex);
  auto it = t.names.find(text);
  if (it == t.names.end()) it = t.names.emplace(text).first;
  return *it;
}

// A cheap mix of the length and the first and last bytes, to pick a slot of
// the per-thread cache (which compares the whole text before trusting it).
std::size_t cache_slot(std::string_view text) {
  if (text.empty()) return 0;
  std::uint64_t head = 0;
  std::uint64_t tail = 0;
  const std::size_t n = std::min<std::size_t>(text.size(), 8);
  std::memcpy(&head, text.data(), n);
  std::memcpy(&tail, text.data() + text.size() - n, n);
  const std::uint64_t mixed = (head ^ (tail * 0x9E3779B97F4A7C15ULL) ^ text.size()) * 0xFF51AFD7ED558CCDULL;
  return static_cast<std::size_t>(mixed >> 58);  // 64 slots
}

}  // namespace

const std::string& intern(std::string_view text) {
  // Most names repeat (every prim of a kind has the same properties): a
  // small per-thread cache answers them without the lock and the hash.
  thread_local std::array<const std::string*, 64> cache{};
  const std::string*& cached = cache[cache_slot(text)];
  if (cached != nullptr && *cached == text) return *cached;
  const std::string& found = intern_locked(text);
  cached = &found;
  return found;
}

}  // namespace usd::detail
