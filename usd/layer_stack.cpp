#include "usd/layer_stack.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <new>
#include <utility>

#include "base/failure_text.h"
#include "usd/errors.h"
#include "usd/layer_registry.h"

namespace usd {

namespace {

// OpenUSD's text form of an asset path in messages.
std::string at_quoted(std::string_view asset) { return "@" + std::string(asset) + "@"; }

std::string offset_text(const LayerOffset& o) {
  return "(offset = " + format_double(o.offset) + "; scale = " + format_double(o.scale) + ")";
}

// Adds `root` and its sublayers depth-first. A walk with a stack of its own
// rather than recursion: a chain of thousands of sublayers fits in any
// stack the caller has. The frames are the path of listing layers from the
// root down to the layer being listed (cycles are looked for there).
void add_layers(std::vector<std::shared_ptr<Layer>>& layers, std::vector<LayerOffset>& offsets,
                const std::shared_ptr<Layer>& root, std::vector<std::string>& warnings) {
  struct Frame {
    std::shared_ptr<Layer> layer;
    std::vector<SubLayer> sublayers;
    LayerOffset to_root;  // the layer's time codes in the root layer's
    std::size_t next = 0;
  };
  std::vector<Frame> frames;
  const auto enter = [&](const std::shared_ptr<Layer>& layer, const LayerOffset& to_root) {
    layers.push_back(layer);
    offsets.push_back(to_root);
    // Composition does not apply layer relocates: say so rather than give a
    // namespace that silently differs from OpenUSD's.
    if (layer->field("relocates")) {
      warnings.push_back(layer->identifier() +
                         ": relocates are not composed (only a flatten applies them): prims they move are found at "
                         "their source paths, unlike in OpenUSD");
    }
    frames.push_back(Frame{layer, layer->sublayers(), to_root});
  };
  enter(root, LayerOffset{});
  while (!frames.empty()) {
    Frame& frame = frames.back();
    if (frame.next == frame.sublayers.size()) {
      frames.pop_back();
      continue;
    }
    const SubLayer entry = frame.sublayers[frame.next++];
    const std::shared_ptr<Layer> layer = frame.layer;
    const LayerOffset to_root = frame.to_root;
    const std::string& asset = entry.asset_path;
    std::string error;
    std::shared_ptr<Layer> sub = open_layer_for_composition(*layer, asset, error);
    if (!sub) {
      warnings.push_back(layer->identifier() + ": sublayer " + at_quoted(asset) + " skipped: " + error);
      continue;
    }
    if (std::any_of(frames.begin(), frames.end(), [&](const Frame& f) { return f.layer == sub; })) {
      warnings.push_back(layer->identifier() + ": sublayer " + at_quoted(asset) +
                         " skipped: it lists itself through its sublayers (cycle)");
      continue;
    }
    // A layer reached a second time (two layers share a sublayer) sits
    // weaker than its first place and so can add no opinion: keep it once.
    if (std::find(layers.begin(), layers.end(), sub) != layers.end()) continue;
    std::optional<LayerOffset> local =
        arc_time_offset(entry.offset, time_codes_per_second(*layer), time_codes_per_second(*sub));
    if (!local) {
      warnings.push_back(layer->identifier() + ": layer offset " + offset_text(entry.offset) + " of sublayer " +
                         at_quoted(asset) + " ignored: it must be finite with a positive scale");
      local = arc_time_offset(LayerOffset{}, time_codes_per_second(*layer), time_codes_per_second(*sub));
    }
    enter(sub, to_root * *local);
  }
}

bool usable_rate(double tcps) { return std::isfinite(tcps) && tcps > 0; }

// The reason the asset at `path` could not be opened, as a warning shows
// it. Our own errors name the file; the standard library's do not
// (std::bad_alloc says only "std::bad_alloc"), so theirs get its path and the
// system's wording.
std::string reason_of(const std::exception& e, const std::string& path) {
  if (dynamic_cast<const base::Error*>(&e)) return e.what();
  return path + ": cannot read file: " + base::failure_reason(e);
}

}  // namespace

std::shared_ptr<Layer> open_layer_for_composition(const Layer& anchor, std::string_view asset, std::string& error) {
  if (asset.empty()) {
    error = "empty asset path";
    return nullptr;
  }
  const std::string path = anchor_asset_path(anchor, asset);
  try {
    // A layer already open (a FIFO or standard input named on the command
    // line included) is the one composition uses.
    if (std::shared_ptr<Layer> open = find_layer(path)) return open;
    // Only a regular file is read: a FIFO would wait for a writer for ever,
    // or be read without end from one; a directory or device is no layer.
    // stat() looks without opening (opening a device can do something); the
    // open itself checks again, so a file swapped meanwhile is refused too.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      error = path + ": not a regular file";
      return nullptr;
    }
    std::shared_ptr<Layer> layer = find_or_open_layer(path);
    if (!layer) error = "file not found: " + path;
    return layer;
  } catch (const std::exception& e) {
    // Whatever stops the read (a parse error, a read error, a file too big
    // for memory: std::bad_alloc) skips this asset only, as OpenUSD skips
    // an asset it cannot open; the rest of the stage still composes.
    error = reason_of(e, path);
  }
  return nullptr;
}

std::shared_ptr<const LayerStack> LayerStack::build(std::shared_ptr<Layer> root, std::vector<std::string>& warnings) {
  std::shared_ptr<LayerStack> stack(new LayerStack());
  add_layers(stack->layers_, stack->offsets_, root, warnings);
  return stack;
}

LayerOffset LayerStack::offset_of(const Layer* layer) const {
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    if (layers_[i].get() == layer) return offsets_[i];
  }
  return LayerOffset{};
}

double time_codes_per_second(const Layer& layer) {
  if (std::optional<double> tcps = layer.time_codes_per_second()) return *tcps;
  if (std::optional<double> fps = layer.frames_per_second()) return *fps;
  return 24.0;
}

std::optional<LayerOffset> arc_time_offset(const LayerOffset& authored, double source_tcps, double target_tcps) {
  if (!authored.is_valid() || !(authored.scale > 0)) return std::nullopt;
  if (!usable_rate(source_tcps) || !usable_rate(target_tcps) || source_tcps == target_tcps) return authored;
  // The rate ratio applies first, then the authored scale and offset.
  return authored * LayerOffset{0, source_tcps / target_tcps};
}

bool LayerStack::contains(const Layer* layer) const {
  return std::any_of(layers_.begin(), layers_.end(), [&](const auto& l) { return l.get() == layer; });
}

}  // namespace usd
