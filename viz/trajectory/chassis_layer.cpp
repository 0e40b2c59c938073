// ensure_chassis_prim: the replay sublayer with the chassis, the aligned body
// mesh and the wheels prim, attached to the product's root layer.
#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/regular_file.h"
#include "base/value_text.h"
#include "usd/errors.h"
#include "usd/geom.h"
#include "usd/layer_edit.h"
#include "usd/layer_registry.h"
#include "usd/path.h"
#include "usd/stage.h"
#include "usd/value.h"
#include "viz/trajectory/detail/alignment.h"
#include "viz/trajectory/detail/replay_layer.h"
#include "viz/trajectory/trajectory.h"

namespace viz::trajectory {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSublayerEntry = "./chassis_geometry.usda";
constexpr double kNegligibleOffset = 1e-9;

// The converter's mesh name: the STL's stem made a prim name. A stem that
// is one already stays as it is ("body"); otherwise every character other
// than an ASCII letter, digit or "_" becomes "_" (a UTF-8 character one "_"),
// "_" goes in front of a leading digit, and nothing at all gives "_":
// "front-body shell" -> "front_body_shell", "body.v2" -> "body_v2",
// "3d-body" -> "_3d_body".
std::string mesh_name_of(const fs::path& stl) {
  const std::string stem = stl.stem().string();
  if (usd::is_valid_identifier(stem)) return stem;
  std::string name;
  for (std::size_t i = 0; i < stem.size(); ++i) {
    const char c = stem[i];
    const auto u = static_cast<unsigned char>(c);
    const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    // The continuation bytes of a UTF-8 character follow its first byte's "_".
    if ((u & 0xC0) == 0x80 && i > 0 && static_cast<unsigned char>(stem[i - 1]) >= 0x80) continue;
    name += word ? c : '_';
  }
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) name.insert(0, "_");
  return name;
}

// The mesh file at `usdc` when it can be used as it is: a regular file that
// reads as a crate or text layer; nullptr otherwise. Nothing there, or a regular file that does
// not read as a layer (empty, cut short, garbage), is made again by the
// converter, which replaces it. Anything else (a FIFO, a device, a folder, a
// file that cannot be opened) fails naming it: the converter would write into
// a FIFO or a device rather than replace it.
std::shared_ptr<usd::Layer> usable_mesh_file(const fs::path& usdc) {
  if (!base::open_regular_file(usdc)) return nullptr;
  try {
    return usd::find_or_open_layer(usdc);
  } catch (const usd::UsdError&) {
    return nullptr;
  }
}

// The reference's asset path: `usdc` relative to the layer's folder, worked
// out on the texts alone; "./" goes in front unless the text already starts
// with "." ("../cad/body.usdc" stays as it is).
std::string reference_asset_path(const fs::path& usdc, const fs::path& layer_dir) {
  std::string rel = usdc.lexically_normal().lexically_relative(layer_dir.lexically_normal()).generic_string();
  if (rel.empty()) rel = usdc.generic_string();  // no relative form (never for two absolute POSIX paths)
  if (!rel.starts_with('.') && !fs::path(rel).is_absolute()) rel = "./" + rel;
  return rel;
}

ChassisPrimResult skipped_without_paths(const std::string& reason, double yaw_deg) {
  ChassisPrimResult r = detail::skipped(reason);
  r["chassis_path"] = nullptr;
  r["geometry_path"] = nullptr;
  r["usdc"] = nullptr;
  r["yaw_deg"] = yaw_deg;
  return r;
}

}  // namespace

ChassisPrimResult ensure_chassis_prim(const fs::path& usda_path, std::ostream& out) {
  const detail::ProductScene scene = detail::open_product(usda_path);
  if (scene.skipped) return *scene.skipped;
  const fs::path& root_path = scene.root;
  const usd::Stage& stage = *scene.stage;
  const usd::Path& dp = scene.default_prim;
  const usd::Path chassis = dp.append_child("Chassis");
  const usd::Path geometry = chassis.append_child("Geometry");

  const double yaw_deg = detail::get_geometry_yaw_deg(stage);
  const double dz = detail::get_geometry_z_offset_m(stage);
  const auto [dx, dy] = detail::get_body_xy_offset_m(stage);

  const auto patches = detail::resolve_patch_stls(stage, root_path);
  if (patches.empty()) return skipped_without_paths("no STLs resolvable from USD geometry attributes", yaw_deg);

  // Meshes are converted before any layer is touched, so a failing converter
  // leaves the layer and the root file as they were.
  std::vector<std::pair<std::string, fs::path>> mesh_refs;
  std::shared_ptr<platform::StlToUsd> converter;
  // Held until the layer is written, so that composing the reference there
  // does not read a big mesh file a second time.
  std::vector<std::shared_ptr<usd::Layer>> meshes_read;
  for (const auto& [name, stl] : patches) {
    fs::path usdc = stl;
    usdc.replace_extension(".usdc");
    if (std::shared_ptr<usd::Layer> mesh = usable_mesh_file(usdc)) {
      meshes_read.push_back(std::move(mesh));
    } else {
      if (!converter) converter = detail::get_converter();
      out << "Converting " << stl.filename().string() << " -> " << usdc.filename().string() << " ...\n";
      converter->stl_to_usd(stl.string(), usdc.string(), mesh_name_of(stl));
    }
    mesh_refs.emplace_back(name, std::move(usdc));
  }
  const fs::path& first_usdc = mesh_refs.front().second;

  const fs::path subfile = root_path.parent_path() / kChassisLayerName;
  const bool existed = fs::exists(subfile);

  // The whole layer is written anew from the current attributes.
  auto author = [&](usd::Layer& layer) {
    layer.clear();
    const std::shared_ptr<usd::Stage> sub = usd::Stage::open(layer.shared_from_this());
    sub->define_prim(dp, "Xform");
    sub->define_prim(chassis, "Xform");
    const usd::Prim geometry_prim = sub->define_prim(geometry, "Xform");
    if (std::abs(dx) > kNegligibleOffset || std::abs(dy) > kNegligibleOffset || std::abs(dz) > kNegligibleOffset) {
      usd::geom::add_translate_op(geometry_prim, "bodyAlign").set(usd::Value::make(usd::Vec3d{dx, dy, dz}));
    }
    sub->define_prim(dp.append_child("Wheels"), "Xform");
    for (const auto& [name, usdc] : mesh_refs) {
      // No type of its own: the referenced file's Mesh is what composes (a
      // local type would be the stronger opinion and hide the mesh).
      const usd::Prim mesh_prim = sub->define_prim(geometry.append_child(name));
      usd::geom::add_reference(mesh_prim, reference_asset_path(usdc, subfile.parent_path()));
    }
  };

  if (existed) {
    usd::edit_layer(subfile, author);
  } else {
    // A new file: there is nothing to lock against losing. The layer counts
    // as created only once its file is written.
    // Making the layer (another unsaved layer object for the path, a file
    // that appeared meanwhile) and writing its file are the creation; an
    // error while authoring passes on.
    const std::string cannot_create = "cannot create sublayer " + subfile.string();
    std::shared_ptr<usd::Layer> layer;
    try {
      layer = usd::create_new_layer(subfile);
    } catch (const usd::UsdError&) {
      return skipped_without_paths(cannot_create, yaw_deg);
    }
    author(*layer);
    try {
      layer->save();
    } catch (const usd::UsdError&) {
      return skipped_without_paths(cannot_create, yaw_deg);
    }
  }

  // The entry goes in front with set_sublayers, so the offsets of the
  // sublayers already listed survive. A listing in another form
  // ("chassis_geometry.usda", an absolute path) does not count.
  usd::edit_layer(stage.root_layer()->real_path(), [&](usd::Layer& root) {
    std::vector<usd::SubLayer> subs = root.sublayers();
    const bool listed = std::any_of(subs.begin(), subs.end(),
                                    [](const usd::SubLayer& s) { return s.asset_path == kSublayerEntry; });
    if (listed) return;
    subs.insert(subs.begin(), usd::SubLayer{std::string(kSublayerEntry), {}});
    root.set_sublayers(std::move(subs));
  });

  ChassisPrimResult r;
  r["status"] = existed ? "rewritten" : "created";
  r["reason"] = "wrote chassis_geometry.usda with /Chassis/Geometry referencing " +
                first_usdc.filename().string() + " (yaw=" + base::shortest_double(yaw_deg) +
                " deg, z_offset=" + base::shortest_double(dz) + " m)";
  r["chassis_path"] = chassis.text();
  r["geometry_path"] = geometry.text();
  r["usdc"] = first_usdc.string();
  r["yaw_deg"] = yaw_deg;
  r["z_offset_m"] = dz;
  return r;
}

}  // namespace viz::trajectory
