// The aerodynamic and dynamics results writers: current values through the
// name migration, provenance tags, one history entry, run and assumption
// attributes, all on the default prim's spec in the result layer, which alone
// is saved, within one locked edit of that layer (usd/layer_edit.h).
#include <string>

#include "base/clock.h"
#include "base/errors.h"
#include "base/path_parts.h"
#include "base/value_text.h"
#include "core/twin_model/detail/history_entry.h"
#include "core/twin_model/detail/result_layer.h"
#include "core/twin_model/twin_model.h"
#include "platform/schema_migration.h"
#include "usd/layer.h"
#include "usd/layer_edit.h"

namespace core::twin_model {
namespace {

std::string file_name(const std::string& path) { return base::name(path); }

// Appends one entry and returns the new length of the history.
std::size_t append_history(usd::PrimSpec& spec, const std::string& entry) {
  std::vector<std::string> entries = detail::read_history(spec);
  entries.push_back(entry);
  detail::set_history(spec, entries);
  return entries.size();
}

void write_run_and_assumptions(usd::PrimSpec& spec, const std::optional<base::Record>& provenance,
                               const std::optional<base::Record>& assumptions) {
  if (provenance && provenance->is_object() && !provenance->empty()) detail::write_run_attributes(spec, *provenance);
  if (assumptions && assumptions->is_object() && !assumptions->empty()) {
    detail::write_assumption_attributes(spec, *assumptions);
  }
}

}  // namespace

void write_results(const std::filesystem::path& usda_path, double cd, double cl, const WriteResultsOptions& options) {
  detail::check_entry_text("solver", options.solver, /*bare_field=*/true);
  detail::check_provenance(options.provenance);
  detail::check_assumptions(options.assumptions);
  std::ostream& out = options.out;

  const detail::ResultTarget target = detail::locate_result_layer(usda_path);
  std::size_t count = 0;
  // Under the result layer's lock, so that writers running at once each add
  // to what the one before them saved.
  usd::edit_layer(target.layer_path, [&](usd::Layer& layer) {
    const base::SystemTime now = base::utc_now();
    const std::string updated = base::iso_utc(now);
    out << (target.is_prototype ? " Writing to prototype layer: " : " Writing to flat file: ")
        << file_name(target.layer_path) << '\n';
    usd::PrimSpec& spec = detail::target_prim_spec(layer, target.prim_path);

    platform::write_attr(spec, "currentCd", cd);
    platform::write_attr(spec, "currentCl", cl);
    if (options.cm_pitch) platform::write_attr(spec, "currentCmPitch", *options.cm_pitch);
    platform::write_attr(spec, "lastUpdated", updated);
    platform::write_attr(spec, "lastModifiedBy", "Ovimel");
    platform::write_attr(spec, "simulationStatus", "COMPLETE");

    detail::write_provenance_tag(spec, "currentCd", options.source);
    detail::write_provenance_tag(spec, "currentCl", options.source);
    if (options.cm_pitch) detail::write_provenance_tag(spec, "currentCmPitch", options.source);
    detail::write_provenance_tag(spec, "lastUpdated", "derived");
    detail::write_provenance_tag(spec, "lastModifiedBy", "derived");
    detail::write_provenance_tag(spec, "simulationStatus", "derived");

    count = append_history(spec, detail::aero_entry(now, options.solver, cd, cl, options.cm_pitch));
    write_run_and_assumptions(spec, options.provenance, options.assumptions);
  });

  out << " USD updated: " << file_name(usda_path.string()) << '\n';
  out << "   Cd=" << base::fixed(cd, 6) << "  Cl=" << base::fixed(cl, 6)
      << "  CmPitch=" << (options.cm_pitch ? base::fixed(*options.cm_pitch, 6) : std::string("-")) << '\n';
  out << "   history: " << base::integer_text(static_cast<std::uint64_t>(count)) << " run(s) recorded\n";
}

void write_dynamics_results(const std::filesystem::path& usda_path, double lateral_g, double yaw_rate_dps,
                            double roll_angle_deg, const WriteDynamicsOptions& options) {
  detail::check_entry_text("manoeuvre", options.manoeuvre, /*bare_field=*/false);
  detail::check_entry_text("solver", options.solver, /*bare_field=*/false);
  detail::check_provenance(options.provenance);
  detail::check_assumptions(options.assumptions);
  std::ostream& out = options.out;

  const detail::ResultTarget target = detail::locate_result_layer(usda_path);
  usd::edit_layer(target.layer_path, [&](usd::Layer& layer) {
    // One stamp for lastUpdated and the history entry, so the two match.
    const std::string stamp = base::iso_utc(base::utc_now());
    if (options.verbose) {
      out << (target.is_prototype ? "Writing dynamics to prototype layer: " : "Writing dynamics to flat file: ")
          << file_name(target.layer_path) << '\n';
    }
    usd::PrimSpec& spec = detail::target_prim_spec(layer, target.prim_path);

    platform::write_attr(spec, "currentLateralG", lateral_g);
    platform::write_attr(spec, "currentYawRateDps", yaw_rate_dps);
    platform::write_attr(spec, "currentRollAngleDeg", roll_angle_deg);
    platform::write_attr(spec, "lastUpdated", stamp);
    platform::write_attr(spec, "lastModifiedBy", "Ovimel");

    const std::string source = "simulated:" + options.solver;
    detail::write_provenance_tag(spec, "currentLateralG", source);
    detail::write_provenance_tag(spec, "currentYawRateDps", source);
    detail::write_provenance_tag(spec, "currentRollAngleDeg", source);

    append_history(spec, detail::dynamics_entry(stamp, options.manoeuvre, lateral_g, yaw_rate_dps, roll_angle_deg,
                                                options.solver));
    write_run_and_assumptions(spec, options.provenance, options.assumptions);
  });

  if (options.verbose) {
    out << "USD updated (dynamics): " << file_name(usda_path.string()) << '\n';
    out << "   lateral_g=" << base::fixed(lateral_g, 4) << "g  yaw_rate=" << base::fixed(yaw_rate_dps, 4)
        << "dps  roll=" << base::fixed(roll_angle_deg, 4) << "deg\n";
    out << "   manoeuvre=" << options.manoeuvre << "  solver=" << options.solver << '\n';
  }
}

}  // namespace core::twin_model
