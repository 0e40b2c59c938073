// The crate writer's paths: every path a spec or value names, interned
// with its ancestors as nodes of (parent, separator, element), and the path
// tree the PATHS section holds.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "usd/crate/encode.h"
#include "usd/crate/format.h"
#include "usd/crate/writer_internal.h"

namespace usd::crate::detail {
namespace {

// The path one element up, on path text: "/A/B" -> "/A", "/A" -> "/",
// "/A{v=x}" -> "/A", "/A{v=x}B" -> "/A{v=x}", "/A.b" -> "/A". Variant
// selections are skipped whole (a variant name may start with '.').
std::string_view parent_text(std::string_view path) {
  if (path.back() == '}') return path.substr(0, path.rfind('{'));
  for (std::size_t i = path.size(); i-- > 0;) {
    const char c = path[i];
    if (c == '}') return path.substr(0, i + 1);
    if (c == '/') return i == 0 ? std::string_view("/") : path.substr(0, i);
    if (c == '.') return path.substr(0, i);
  }
  return {};
}

}  // namespace

std::uint32_t Writer::path(std::string_view text) {
  if (text.empty()) {
    if (empty_path_ == kInvalidIndex) empty_path_ = new_path_node(kInvalidIndex, 0, 0);
    return empty_path_;
  }
  if (text == "/") return root_path();
  auto it = path_text_index_.find(text);
  if (it != path_text_index_.end()) return it->second;
  // Up the text to its first element, interning each element's token (the
  // last element's first, as this writer always has), then down through the
  // nodes: a path of countless elements (a target 100,000 names deep) is
  // neither recursed into nor kept as a text per ancestor.
  List<PathStep>& steps = path_steps_;
  steps.clear();
  std::string_view at = text;
  std::string_view parent;
  for (;;) {
    parent = parent_text(at);
    if (parent.size() >= at.size()) cannot_write("the path <" + std::string(text) + ">");
    std::string_view rest = at.substr(parent.size());
    char separator = 0;
    if (rest[0] == '/' || rest[0] == '.') {
      separator = rest[0];
      rest.remove_prefix(1);
    }
    steps.push_back(PathStep{token(rest), separator});
    if (parent.empty() || parent == "/") break;
    at = parent;
  }
  std::uint32_t node = path(parent);
  for (std::size_t i = steps.size(); i-- > 0;) node = child_path(node, steps[i].separator, steps[i].element);
  path_text_index_.emplace(std::string(text), node);
  return node;
}

std::uint32_t Writer::root_path() {
  if (root_path_ == kInvalidIndex) root_path_ = new_path_node(kInvalidIndex, 0, token(""));
  return root_path_;
}

std::uint32_t Writer::child_path(std::uint32_t parent, char separator, std::uint32_t element) {
  const std::uint32_t code = (element << 2) | PathNode::separator_code(separator);
  return path_nodes_.find_or_add(
      path_hash(parent, code),
      [&](std::uint32_t p) {
        const PathNode& n = path_nodes_list_[p];
        return n.parent == parent && n.code == code;
      },
      [&] { return new_path_node(parent, separator, element); },
      [&](std::uint32_t p) { return path_hash(path_nodes_list_[p].parent, path_nodes_list_[p].code); });
}

std::uint32_t Writer::new_path_node(std::uint32_t parent, char separator, std::uint32_t element) {
  const auto index = static_cast<std::uint32_t>(path_nodes_list_.size());
  // A node holds its element's token in 30 bits.
  if (element >= (std::uint32_t{1} << 30)) cannot_write("more than 2^30 distinct names");
  path_nodes_list_.push_back(PathNode{parent, (element << 2) | PathNode::separator_code(separator)});
  return index;
}

void Writer::prepare_paths() {
  const std::uint32_t root = root_path();
  const std::size_t n = path_nodes_list_.size();
  // Children of each node, contiguous (counting sort by parent).
  List<std::uint32_t> first(n + 1, 0);
  for (const PathNode& node : path_nodes_list_) {
    if (node.parent != kInvalidIndex) ++first[node.parent + 1];
  }
  for (std::size_t i = 0; i < n; ++i) first[i + 1] += first[i];
  List<std::uint32_t> kids(first[n]);
  {
    List<std::uint32_t> fill(first.begin(), first.end() - 1);
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t parent = path_nodes_list_[i].parent;
      if (parent != kInvalidIndex) kids[fill[parent]++] = i;
    }
  }
  const auto suffix_less = [this](std::uint32_t a, std::uint32_t b) {
    const PathNode& x = path_nodes_list_[a];
    const PathNode& y = path_nodes_list_[b];
    const std::string_view tx = token_text(x.element());
    const std::string_view ty = token_text(y.element());
    const std::size_t nx = tx.size() + (x.separator() != 0);
    const std::size_t ny = ty.size() + (y.separator() != 0);
    const auto at = [](const PathNode& node, std::string_view text, std::size_t i) {
      return static_cast<unsigned char>(node.separator() != 0 ? (i == 0 ? node.separator() : text[i - 1]) : text[i]);
    };
    for (std::size_t i = 0; i < nx && i < ny; ++i) {
      const unsigned char cx = at(x, tx, i);
      const unsigned char cy = at(y, ty, i);
      if (cx != cy) return cx < cy;
    }
    return nx < ny;
  };
  for (std::size_t i = 0; i < n; ++i) std::sort(kids.begin() + first[i], kids.begin() + first[i + 1], suffix_less);

  List<std::uint32_t> index;
  List<std::int32_t> element;
  List<std::int32_t> jump;
  index.reserve(n);
  element.reserve(n);
  jump.reserve(n);
  // Depth first with a stack of its own: a tree is as deep as the longest
  // path has elements. Each open node: where it is in the lists, its next
  // child, whether a next sibling follows it.
  struct Open {
    std::uint32_t node;
    std::uint32_t at;
    std::uint32_t next_kid;
    bool has_sibling;
  };
  List<Open> open;
  const auto enter = [&](std::uint32_t p, bool has_sibling) {
    open.push_back(Open{p, static_cast<std::uint32_t>(index.size()), first[p], has_sibling});
    index.push_back(p);
    const PathNode& node = path_nodes_list_[p];
    const auto token_index = static_cast<std::int32_t>(node.element());
    element.push_back(node.separator() == '.' ? -token_index : token_index);
    jump.push_back(0);
  };
  enter(root, false);
  while (!open.empty()) {
    Open& top = open.back();
    const std::uint32_t end = first[top.node + 1];
    if (top.next_kid < end) {
      const std::uint32_t k = top.next_kid++;
      enter(kids[k], k + 1 < end);
      continue;
    }
    // Its subtree is written: the next sibling comes after it.
    const bool has_child = first[top.node] != end;
    if (has_child && top.has_sibling) jump[top.at] = static_cast<std::int32_t>(index.size() - top.at);
    else if (has_child) jump[top.at] = kPathJumpChildOnly;
    else if (top.has_sibling) jump[top.at] = kPathJumpSiblingOnly;
    else jump[top.at] = kPathJumpLeaf;
    open.pop_back();
  }
  tree_index_ = std::move(index);
  tree_element_ = std::move(element);
  tree_jump_ = std::move(jump);
}

void Writer::write_paths(std::size_t path_count) {
  const auto& index = tree_index_;
  const auto& element = tree_element_;
  const auto& jump = tree_jump_;
  put(out_, static_cast<std::uint64_t>(path_count));
  put(out_, static_cast<std::uint64_t>(index.size()));
  append_int_block(out_, std::span<const std::uint32_t>(index));
  append_int_block(out_, std::span<const std::int32_t>(element));
  append_int_block(out_, std::span<const std::int32_t>(jump));
  free_memory(tree_index_);
  free_memory(tree_element_);
  free_memory(tree_jump_);
}

}  // namespace usd::crate::detail
