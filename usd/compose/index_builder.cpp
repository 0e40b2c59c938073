// The composer and the work list that builds a prim index: ancestral arcs
// (an index starts from its parent's), adding one arc under a node (cycle
// checks, and the ancestral opinions of a sub-root target grafted in), and
// the order in which arcs are added. The kinds of arcs are in the files
// beside this one.
#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <tuple>

#include "base/value_text.h"

#include "usd/compose.h"
#include "usd/compose/index_builder.h"
#include "usd/layer_registry.h"

namespace usd {

namespace {

bool is_class_arc(ArcType arc) { return arc == ArcType::inherit || arc == ArcType::specialize; }

// The ancestral opinions of an arc to a prim below a root prim are a prim
// index of their own, whose arcs can need another one in turn: composing a
// chain of such arcs recurses once per arc. Every kLevelsPerStack levels the
// rest of the chain goes on on a thread of its own with a fresh stack (the
// caller waits for it), so a chain of thousands of arcs fits in any stack
// the caller has. Its errors pass to the caller as they are.
constexpr int kLevelsPerStack = 16;
constexpr std::size_t kFreshStackBytes = std::size_t{8} << 20;
thread_local int nesting_level = 0;

void run_on_fresh_stack(const std::function<void()>& work) {
  std::packaged_task<void()> task(work);
  std::future<void> done = task.get_future();
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kFreshStackBytes);
  pthread_t thread;
  const int failed = pthread_create(
      &thread, &attr,
      [](void* t) -> void* {
        (*static_cast<std::packaged_task<void()>*>(t))();
        return nullptr;
      },
      &task);
  pthread_attr_destroy(&attr);
  // No thread to be had: go on here, as deep as this stack allows.
  if (failed != 0) {
    task();
  } else {
    pthread_join(thread, nullptr);
  }
  done.get();
}

void nest(const std::function<void()>& work) {
  struct Level {
    Level() { ++nesting_level; }
    ~Level() { --nesting_level; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;
  } level;
  if (nesting_level % kLevelsPerStack == 0) {
    run_on_fresh_stack(work);
  } else {
    work();
  }
}

// Sibling strength: arc kind (LIVRPS), then arcs authored deeper in
// namespace, then authored arcs before implied ones, then list order.
auto strength_key(const PrimIndexNode& n) {
  return std::make_tuple(static_cast<int>(n.arc), -n.namespace_depth, n.origin >= 0 ? 1 : 0, n.sibling_order);
}

}  // namespace

// ---- composer ------------------------------------------------------------------

Composer::Composer(std::shared_ptr<Layer> root) {
  std::vector<std::string> warnings;
  root_stack_ = LayerStack::build(std::move(root), warnings);
  for (std::string& w : warnings) warn(std::move(w));
  layer_stacks_[root_stack_->root().get()] = root_stack_;
}

void Composer::warn(std::string message) const {
  if (warned_.insert(message).second) warnings_.push_back(std::move(message));
}

PrimIndex Composer::pseudo_root() const {
  PrimIndex index;
  PrimIndexNode root;
  root.layer_stack = root_stack_;
  root.site = Path::absolute_root();
  index.nodes.push_back(std::move(root));
  return index;
}

std::optional<PrimIndex> Composer::child(const PrimIndex& parent, std::string_view name) const {
  if (!is_valid_identifier(name) || parent.nodes.empty()) return std::nullopt;
  PrimIndex index = extend_to_child(parent, name);
  IndexBuilder builder(*this, index, prim_depth(index.nodes.front().site), nullptr, 0, {});
  builder.build_all();
  if (std::none_of(index.nodes.begin(), index.nodes.end(), [](const PrimIndexNode& n) { return n.has_specs; })) {
    return std::nullopt;
  }
  return index;
}

std::optional<PrimIndex> Composer::index_at(const Path& path) const {
  if (!path.is_absolute()) return std::nullopt;
  if (path.is_absolute_root()) return pseudo_root();
  if (!path.is_prim_path() || path.contains_variant_selection()) return std::nullopt;
  std::optional<PrimIndex> parent = index_at(path.parent());
  if (!parent) return std::nullopt;
  return child(*parent, path.name());
}

PrimIndex Composer::ancestral_index(const std::shared_ptr<const LayerStack>& stack, const Path& path,
                                    IndexBuilder* outer, const std::vector<ActiveSite>& active) const {
  PrimIndex index;
  PrimIndexNode root;
  root.layer_stack = stack;
  root.site = Path::absolute_root();
  index.nodes.push_back(std::move(root));
  // The arc's target is one level below `path`.
  const int target_depth = prim_depth(path) + 1;
  std::vector<std::string> names;
  for (Path p = path; !p.is_absolute_root(); p = p.parent()) names.push_back(p.name());
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    index = extend_to_child(index, *it);
    const int depth = prim_depth(index.nodes.front().site);
    IndexBuilder builder(*this, index, depth, outer, target_depth - depth, active);
    builder.build_all();
  }
  return index;
}

std::shared_ptr<const LayerStack> Composer::stack_for_asset(const Layer& anchor, const std::string& asset,
                                                            std::string& error) const {
  const std::string key = anchor_asset_path(anchor, asset);
  auto cached = asset_stacks_.find(key);
  if (cached == asset_stacks_.end()) {
    std::shared_ptr<const LayerStack> stack;
    std::string reason;
    std::shared_ptr<Layer> layer = open_layer_for_composition(anchor, asset, reason);
    if (layer) {
      auto known = layer_stacks_.find(layer.get());
      if (known != layer_stacks_.end()) {
        stack = known->second;
      } else {
        std::vector<std::string> warnings;
        stack = LayerStack::build(layer, warnings);
        for (std::string& w : warnings) warn(std::move(w));
        layer_stacks_[layer.get()] = stack;
      }
    }
    cached = asset_stacks_.emplace(key, std::make_pair(stack, reason)).first;
  }
  error = cached->second.second;
  return cached->second.first;
}

// ---- index builder ---------------------------------------------------------------

IndexBuilder::IndexBuilder(const Composer& composer, PrimIndex& index, int depth, IndexBuilder* outer,
                           int levels_below, std::vector<ActiveSite> active)
    : composer_(composer),
      index_(index),
      depth_(depth),
      outer_(outer),
      levels_below_(levels_below),
      active_(std::move(active)),
      specs_(index) {}

IndexBuilder::LayerSpecs IndexBuilder::specs_of(int node) {
  const PrimSpec* const* specs = specs_.of(node);
  return LayerSpecs(specs, index_.nodes[static_cast<std::size_t>(node)].layer_stack->layers().size());
}

void IndexBuilder::build_all() {
  index_.nodes.reserve(index_.nodes.size() + 4);
  for (std::size_t i = 0; i < index_.nodes.size(); ++i) {
    if (index_.nodes[i].has_specs) queue(static_cast<int>(i));
  }
  run();
}

void IndexBuilder::queue(int node) { queue_.push_back(node); }

void IndexBuilder::run() {
  for (;;) {
    while (queue_head_ < queue_.size()) evaluate(queue_[queue_head_++]);
    queue_.clear();
    queue_head_ = 0;
    if (pending_variants_.empty()) return;
    // Variant sets are composed one at a time, after every other arc found
    // so far: a selection may come from any of them. The strongest node's
    // sets go first (in their listed order), but a set for which no
    // selection is authored yet waits: a weaker node's variant may author
    // it (a class's variant selecting a variant of the inheriting prim), and
    // OpenUSD composes that weaker selection first. When no waiting set has a
    // selection, none is chosen and the index is done.
    const std::vector<int> order = index_.strength_order();
    std::vector<std::size_t> by_strength(pending_variants_.size());
    for (std::size_t i = 0; i < by_strength.size(); ++i) by_strength[i] = i;
    if (by_strength.size() > 1) {
      std::vector<std::ptrdiff_t> rank(index_.nodes.size(), 0);
      for (std::size_t i = 0; i < order.size(); ++i) rank[static_cast<std::size_t>(order[i])] = static_cast<std::ptrdiff_t>(i);
      std::stable_sort(by_strength.begin(), by_strength.end(), [&](std::size_t a, std::size_t b) {
        const PendingVariants& x = pending_variants_[a];
        const PendingVariants& y = pending_variants_[b];
        return rank[static_cast<std::size_t>(x.node)] < rank[static_cast<std::size_t>(y.node)] ||
               (x.node == y.node && x.set_order < y.set_order);
      });
    }
    const auto ready = std::find_if(by_strength.begin(), by_strength.end(), [&](std::size_t i) {
      return selection(pending_variants_[i].set, 0).has_value();
    });
    if (ready == by_strength.end()) {
      pending_variants_.clear();
      return;
    }
    const PendingVariants next = pending_variants_[*ready];
    pending_variants_.erase(pending_variants_.begin() + static_cast<std::ptrdiff_t>(*ready));
    add_variant(next.node, next.set, next.set_order);
  }
}

void IndexBuilder::evaluate(int node) {
  const PrimIndexNode& at = index_.nodes[static_cast<std::size_t>(node)];
  if (at.has_specs) {
    const LayerSpecs specs = specs_of(node);
    add_references(node, specs, ArcType::reference);
    add_references(node, specs, ArcType::payload);
    add_class_arcs(node, specs, ArcType::inherit);
    add_class_arcs(node, specs, ArcType::specialize);
    std::vector<std::string> sets = variant_set_names(specs);
    for (std::size_t i = 0; i < sets.size(); ++i) {
      pending_variants_.push_back(PendingVariants{node, std::move(sets[i]), static_cast<int>(i)});
    }
  }
  imply_classes_from(node);
}

void IndexBuilder::insert_child(int parent, int child) {
  std::vector<int>& kids = index_.nodes[static_cast<std::size_t>(parent)].children;
  const auto key = strength_key(index_.nodes[static_cast<std::size_t>(child)]);
  auto at = std::find_if(kids.begin(), kids.end(),
                         [&](int k) { return key < strength_key(index_.nodes[static_cast<std::size_t>(k)]); });
  kids.insert(at, child);
}

int IndexBuilder::add_arc(int parent, NewArc arc) {
  if (overflowed_) return -1;
  // The sites whose arcs lead here: this index's path to `parent`, and those
  // of the indexes that asked for this one.
  const auto related = [&](const LayerStack* stack, const Path& path) {
    return stack == arc.layer_stack.get() && (path.has_prefix(arc.target) || arc.target.has_prefix(path));
  };
  bool cycle = std::any_of(active_.begin(), active_.end(),
                           [&](const ActiveSite& s) { return related(s.layer_stack, s.path); });
  for (int n = parent; n >= 0 && !cycle; n = index_.nodes[static_cast<std::size_t>(n)].parent) {
    const PrimIndexNode& at = index_.nodes[static_cast<std::size_t>(n)];
    if (at.layer_stack.get() != arc.layer_stack.get()) continue;
    cycle = related(at.layer_stack.get(), at.site.contains_variant_selection() ? strip_variants(at.site) : at.site);
  }
  if (cycle) {
    composer_.warn(arc.where() + " skipped: it leads back to itself (cycle)");
    return -1;
  }
  if (index_.nodes.size() >= kMaxIndexNodes) {
    composer_.warn(arc.where() + " skipped: the prim index is full (its capacity is " +
                   base::integer_text(static_cast<std::int64_t>(kMaxIndexNodes)) + " nodes)");
    overflowed_ = true;
    return -1;
  }
  // The target with its ancestral opinions: for a prim below a root prim,
  // the arcs of its ancestors in the target's layer stack reach it too.
  PrimIndex graft;
  if (arc.target.parent().is_absolute_root()) {
    graft.nodes.resize(1);
    PrimIndexNode& node = graft.nodes.front();
    node.layer_stack = arc.layer_stack;
    node.site = std::move(arc.target);
    node.has_specs = stack_has_spec(*node.layer_stack, node.site);
  } else {
    std::vector<ActiveSite> chain = active_;
    for (int n = parent; n >= 0; n = index_.nodes[static_cast<std::size_t>(n)].parent) {
      const PrimIndexNode& at = index_.nodes[static_cast<std::size_t>(n)];
      chain.push_back(ActiveSite{at.layer_stack.get(), strip_variants(at.site)});
    }
    chain.push_back(ActiveSite{arc.layer_stack.get(), arc.target});
    PrimIndex ancestors;
    nest([&] { ancestors = composer_.ancestral_index(arc.layer_stack, arc.target.parent(), this, chain); });
    graft = extend_to_child(ancestors, arc.target.name());
  }
  if (arc.needs_specs && std::none_of(graft.nodes.begin(), graft.nodes.end(),
                                      [](const PrimIndexNode& n) { return n.has_specs; })) {
    composer_.warn(arc.where() + " skipped: no prim <" + graft.nodes.front().site.text() + "> in " +
                   arc.layer_stack->root()->identifier());
    return -1;
  }
  const int base = static_cast<int>(index_.nodes.size());
  const int shift = depth_ - prim_depth(graft.nodes.front().site);
  for (std::size_t i = 0; i < graft.nodes.size(); ++i) {
    PrimIndexNode node = std::move(graft.nodes[i]);
    if (i == 0) {
      node.arc = arc.arc;
      node.parent = parent;
      node.origin = arc.origin;
      node.namespace_depth = arc.namespace_depth >= 0 ? arc.namespace_depth : depth_;
      node.sibling_order = arc.sibling_order;
      node.offset = arc.offset;
      node.map_to_parent = arc.map;
    } else {
      node.parent += base;
      if (node.origin >= 0) node.origin += base;
      node.namespace_depth += shift;
      node.offset = arc.offset * node.offset;
    }
    node.introduced_at = depth_;
    for (int& c : node.children) c += base;
    index_.nodes.push_back(std::move(node));
  }
  insert_child(parent, base);
  // Every grafted node adds its own arcs at the target, and passes on the
  // classes its ancestral graph brought.
  for (std::size_t i = 0; i < graft.nodes.size(); ++i) queue(base + static_cast<int>(i));
  return base;
}

std::vector<int> IndexBuilder::class_children(int node) const {
  std::vector<int> out;
  for (int c : index_.nodes[static_cast<std::size_t>(node)].children) {
    if (is_class_arc(index_.nodes[static_cast<std::size_t>(c)].arc)) out.push_back(c);
  }
  return out;
}

}  // namespace usd
