#include "usd/detail/interned.h"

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
  static Table* t = new Table();
  return *t;
}

}  // namespace

const std::string& intern(std::string_view text) {
  Table& t = table();
  const std::lock_guard lock(t.mutex);
  auto it = t.names.find(text);
  if (it == t.names.end()) it = t.names.emplace(text).first;
  return *it;
}

}  // namespace usd::detail
