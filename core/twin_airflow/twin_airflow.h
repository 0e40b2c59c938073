// The aerodynamic mixin of the product object: one aerodynamic run of the
// product on the backend chosen for the aerodynamic domain (OpenFOAM, XLB on
// the GPU, or the DoMINO surrogate) through the platform's MCP solver client,
// and small helpers around the product's cached body geometry and typed
// failure records.
//
//   class ProductTwin : public TwinBase, public core::twin_airflow::AeroMixin, ... {};
//   base::Record aero_result = twin.simulate({.nprocs = 8});
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "core/product_host/product_host.h"
#include "usd/stage.h"

namespace core::twin_airflow {

// Whether argument contracts are enforced at run time. Off; nothing reads it.
inline constexpr bool kEnforceContracts = false;

// The "status" values with which an XLB reply reports a failed run, in the
// order they are tested.
inline constexpr std::array<std::string_view, 11> kXlbFailureStatuses = {
    "invalid_input", "timeout", "crashed", "diverged", "not_stationary", "gpu_oom",
    "jax_compile_failed", "stl_unreadable", "zero_coefficients", "gradient_nan", "no_return"};

// Arguments of AeroMixin::dispatch_aero_xlb: counts as records (an integer, a
// float or boolean truncated toward zero, or null for the builder's default).
struct DispatchAeroXlbOptions {
  base::Record body_resolution = nullptr;
  base::Record timesteps = nullptr;
};

// The aerodynamic operations of the product object. Holds no product state:
// everything is read from the host (vehicle(), usd_path(), product_dir(),
// resolve_dispatch_backend(), xlb_body_resolution()) at each call, and every
// run uses a new solver client. Nothing is written to the twin.
class AeroMixin : public virtual ProductHost {
 public:
  // Progress lines (" Aero backend: ...") go to `out`.
  explicit AeroMixin(std::ostream& out = std::cout) : out_(&out) {}

  // One aerodynamic run; returns the solver client's aero_result unchanged
  // (on XLB, completed as dispatch_aero_xlb says).
  //
  // Counts are checked first (base::int_argument: "nprocs must be an int, not
  // 'str'"; nprocs may not be null). The dispatch conditions (the vehicle
  // record's "freestream_velocity" and "yaw_deg" as floats, each only when
  // present and not null) go to resolve_dispatch_backend("aero"), whose alias
  // picks the path:
  //   "xlb": dispatch_aero_xlb with body_resolution (else the host's
  //          xlb_body_resolution(), same kind rule) and timesteps;
  //   "domino": case built with nprocs 1 and no iterations; prints
  //          " Aero backend: DoMINO NIM"; simulate_aero(<product directory
  //          name>, {"solver": "domino", "case_yaml"});
  //   otherwise: an alias other than "openfoam" first prints " Warning:
  //          unknown aero backend <literal form>, falling back to OpenFOAM";
  //          prints " Aero backend: OpenFOAM"; simulate_aero(<product
  //          directory name>, {"nprocs", "iterations" (null for none),
  //          "case_yaml"}).
  // An empty vehicle record stands for a missing one. The solver client slot
  // is bound before any case is built or line printed (base::ImportError "No
  // module named 'mcp.mcp_client'"). Errors of the backend selection, the case
  // builders and the client pass unchanged. A reply that is neither a record
  // nor null throws base::TypeError "aero_result must be a dict, not '<kind>'".
  base::Record simulate(const SimulateOptions& options = {}) override;

  // The XLB path of simulate: binds the solver client, builds the XLB case
  // (the builder's defaults 128 and 100000 for a null count), prints
  // " Aero backend: XLB GPU LBM" and calls simulate_aero_xlb({"product_name",
  // "case_yaml"}). A reply whose "status" is one of kXlbFailureStatuses is
  // returned unchanged; a reply without "status" gets "status" "success" when
  // it holds "cd", else "status" "error" (and "error" "XLB reply has neither
  // status nor cd" when it has no "error"), so no failed run passes as a
  // success; a reply with any other "status" keeps it. A reply that is not a
  // record (null included) throws base::TypeError "aero_result must be a
  // dict, not '<kind>'".
  base::Record dispatch_aero_xlb(const DispatchAeroXlbOptions& options = {});

  // The product's path in the geometry cache: its display name. Throws
  // base::FileNotFoundError "Product '' has no name set" for an empty name.
  [[nodiscard]] std::string cad_path_for_mcp() const;

  // The cached body mesh "<cache_dir()>/<cad path>/body.stl" (body.usdc),
  // when it exists. Binds the geometry cache first (base::ImportError "No
  // module named 'geometry_cache'"). Throws base::ValueError "Invalid cad
  // path: <literal form>" for a cad path that is absolute or has a "." or
  // ".." component (the candidate must stay inside the cache), and
  // base::FileNotFoundError "STL not in geometry cache: <candidate>. Populate
  // from workspace CAD archive or solver output." ("USDC not in geometry
  // cache: ...") when the file is missing.
  [[nodiscard]] std::filesystem::path resolve_body_stl() const;
  [[nodiscard]] std::filesystem::path resolve_body_usd() const;

  // Replay preparation of cached meshes: nothing to do; returns 0.
  [[nodiscard]] int ensure_usdcs_for_replay() const { return 0; }

 private:
  [[nodiscard]] std::filesystem::path resolve_body_file(std::string_view file_name, std::string_view label) const;

  std::ostream* out_;
};

namespace detail {

// Optional parts of a typed failure record (null: not given).
struct AeroFailureOptions {
  const base::Record* captures = nullptr;
  const base::Record* extra = nullptr;
};

// A TypedFailureRecord, keys in order: "status" "error", "class" klass,
// "gate_result" "inconclusive", "message" and "error" (both `message`), then
// "captures" (a copy) when given and not empty, then every entry of `extra`
// when given and not empty (an existing key keeps its place and takes the new
// value; a new key is appended). Throws base::TypeError "captures must be a
// dict or None, not '<kind>'" (likewise "extra") before anything is built.
[[nodiscard]] base::Record aero_failure(const std::string& klass, const std::string& message,
                                        const AeroFailureOptions& options = {});

// A cached-geometry reference: the referenced .usdc file's directory relative
// to the cache root ("/"-joined), and its stem when the file is a separate
// part of the product (no value for the body itself).
struct CachedGeometryRef {
  std::string cad_path;
  std::optional<std::string> patch;
  auto operator<=>(const CachedGeometryRef&) const = default;
};

// Every distinct cached-geometry reference of the stage, in order of first
// discovery: the prepended, then the appended references of every prim spec
// in each traversed prim's prim stack, whose asset path ends in ".usdc"
// (case-sensitive), through process_usdc_asset_path. Changes nothing; errors
// of the USD library pass through.
[[nodiscard]] std::vector<CachedGeometryRef> collect_usdc_references(const usd::Stage& stage);

// Adds the reference that `asset_path` names to `seen` and `result` unless it
// is already in `seen`. Backslashes count as "/". A path after
// "ovimel-geo:///", or after the first component "geometry-cache",
// ".geometry-cache" or "cad" preceded by "ovimel_assets", needs at least two
// components (empty ones included); anything else adds nothing, never an
// error. The patch is the file's stem unless that equals its directory's name
// or "body".
void process_usdc_asset_path(std::string_view asset_path, std::set<CachedGeometryRef>& seen,
                             std::vector<CachedGeometryRef>& result);

}  // namespace detail
}  // namespace core::twin_airflow
