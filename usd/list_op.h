// List-edit values: how a layer edits a list it inherits (references,
// payloads, inherits, specializes, apiSchemas, relationship targets,
// connections, variant set names).
//
//   usd::ListOp<usd::Path> op;  op.prepended = {p};   // "prepend inherits = </Base>"
//   std::vector<usd::Path> result = op.apply_to(weaker);
#pragma once

#include <algorithm>
#include <vector>

namespace usd {

// One list edit. An explicit list op replaces the weaker list ("references =
// [...]"); otherwise the weaker list is edited: deleted items removed, added
// items appended when absent, prepended items moved to the front, appended
// items moved to the back, ordered items reordered. An explicit op whose list
// is empty ("references = None" or "= []") authors an empty list.
// This is not the composed list: apply_to() gives that.
template <class T>
struct ListOp {
  bool is_explicit = false;
  std::vector<T> explicit_items;
  std::vector<T> added;      // "add"
  std::vector<T> prepended;  // "prepend"
  std::vector<T> appended;   // "append"
  std::vector<T> deleted;    // "delete"
  std::vector<T> ordered;    // "reorder"

  // True when nothing is authored (no explicit list and no edit).
  [[nodiscard]] bool empty() const {
    return !is_explicit && added.empty() && prepended.empty() && appended.empty() && deleted.empty() &&
           ordered.empty();
  }

  // This edit applied over `weaker` (OpenUSD's list-op rules; duplicates in
  // the result keep their first place).
  [[nodiscard]] std::vector<T> apply_to(std::vector<T> weaker) const {
    auto contains = [](const std::vector<T>& v, const T& x) { return std::find(v.begin(), v.end(), x) != v.end(); };
    auto unique = [&](const std::vector<T>& v) {
      std::vector<T> out;
      for (const T& x : v) if (!contains(out, x)) out.push_back(x);
      return out;
    };
    if (is_explicit) return unique(explicit_items);
    std::vector<T> r;
    for (const T& x : weaker) if (!contains(deleted, x) && !contains(r, x)) r.push_back(x);
    for (const T& x : added) if (!contains(r, x)) r.push_back(x);
    if (!prepended.empty()) {
      std::vector<T> front = unique(prepended);
      for (const T& x : r) if (!contains(front, x)) front.push_back(x);
      r = std::move(front);
    }
    if (!appended.empty()) {
      std::vector<T> back = unique(appended);
      std::vector<T> head;
      for (const T& x : r) if (!contains(back, x)) head.push_back(x);
      head.insert(head.end(), back.begin(), back.end());
      r = std::move(head);
    }
    if (!ordered.empty()) {
      // OpenUSD's reorder: unordered items before the first ordered one stay
      // in front; every ordered item takes along the unordered items that
      // followed it; ordered items absent from the list are ignored.
      std::vector<T> order;
      for (const T& x : unique(ordered)) if (contains(r, x)) order.push_back(x);
      std::vector<T> out;
      std::size_t i = 0;
      for (; i < r.size() && !contains(order, r[i]); ++i) out.push_back(r[i]);
      for (const T& o : order) {
        std::size_t at = std::find(r.begin(), r.end(), o) - r.begin();
        out.push_back(r[at]);
        for (std::size_t j = at + 1; j < r.size() && !contains(order, r[j]); ++j) out.push_back(r[j]);
      }
      r = std::move(out);
    }
    return r;
  }

  [[nodiscard]] bool operator==(const ListOp&) const = default;
};

}  // namespace usd
