// The `twin_model` command: dump a product's vehicle record as JSON, write
// three aerodynamic coefficients into it, or print its comparison with one
// competitor as a table.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/failure_text.h"
#include "base/json_text.h"
#include "base/record.h"
#include "base/utf8.h"
#include "base/value_text.h"
#include "core/twin_model/twin_model.h"
#include "usd/layer.h"
#include "usd/layer_registry.h"
#include "usd/stage.h"

namespace core::twin_model {
namespace {

constexpr const char* kUsage =
    "Usage: twin_model <vehicle.usda> [--write Cd Cl CmPitch] [--diff competitor_name] [--validate]";

// The value after option `index` + offset, or a value error naming the option.
const std::string& argument_after(const std::vector<std::string>& args, std::size_t index, std::size_t offset,
                                  const char* option, const char* what) {
  if (index + offset >= args.size()) {
    throw base::ValueError(std::string(option) + " needs " + what);
  }
  return args[index + offset];
}

void print_diff_table(const ProductDiff& diff, const std::string& competitor, std::ostream& out) {
  out << '\n';
  out << base::ljust("Attribute", 25) << ' ' << base::rjust("OVM Form-K", 12) << ' ' << base::rjust(competitor, 12)
      << ' ' << base::rjust("Delta", 10) << '\n';
  out << std::string(62, '-') << '\n';
  for (const auto& [name, row] : diff.items()) {
    const base::Record& delta = row[2];
    const std::string delta_text = delta.is_null() ? std::string("\u2014") : base::fixed_signed(base::to_float(delta), 4);
    out << base::ljust(name, 25) << ' ' << base::rjust(base::value_text(row[0]), 12) << ' '
        << base::rjust(base::value_text(row[1]), 12) << ' ' << base::rjust(delta_text, 10) << '\n';
  }
}

// Prints the composition problems of the product's stage (a missing, unreadable
// or cyclic sublayer, a reference chain cut at its depth limit, ...) on `err`,
// one line each, as usd_cat --flatten does. Returns the layers of the stage's
// layer stack, held open so that the action reads them without parsing them
// again (a locked edit still reads a layer again when its file changed). A
// product that gives no stage prints nothing here: the action reports it.
std::vector<std::shared_ptr<usd::Layer>> report_composition_warnings(const std::string& path, std::ostream& err) {
  std::shared_ptr<usd::Stage> stage;
  try {
    std::shared_ptr<usd::Layer> root = usd::find_or_open_layer(path);
    if (!root) return {};
    stage = usd::Stage::open(std::move(root));
  } catch (const std::exception&) {
    return {};
  }
  for (const std::string& warning : stage->warnings()) err << "twin_model: warning: " << warning << '\n';
  return stage->layer_stack();
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  const std::string& path = args[0];
  const auto write_at = std::find(args.begin(), args.end(), "--write");
  if (write_at != args.end()) {
    const auto i = static_cast<std::size_t>(write_at - args.begin());
    const char* what = "three values: Cd Cl CmPitch";
    // All three are converted before the product is touched.
    const double cd = base::parse_float(argument_after(args, i, 1, "--write", what));
    const double cl = base::parse_float(argument_after(args, i, 2, "--write", what));
    const double cm = base::parse_float(argument_after(args, i, 3, "--write", what));
    const auto held = report_composition_warnings(path, err);
    write_results(path, cd, cl, {.cm_pitch = cm, .out = out});
    return 0;
  }
  const auto diff_at = std::find(args.begin(), args.end(), "--diff");
  if (diff_at != args.end()) {
    const auto i = static_cast<std::size_t>(diff_at - args.begin());
    const std::string& competitor = argument_after(args, i, 1, "--diff", "a competitor name");
    const auto held = report_composition_warnings(path, err);
    const ProductDiff diff = diff_against_benchmark(path, competitor);
    print_diff_table(diff, competitor, out);
    return 0;
  }
  const auto held = report_composition_warnings(path, err);
  out << base::pretty_json(load_product(path)) << '\n';
  return 0;
}

}  // namespace

int twin_model_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  if (args.empty()) {
    out << kUsage << '\n';
    return 1;
  }
  try {
    return run(args, out, err);
  } catch (const std::exception& e) {
    // The edge of the command: any error ends the run with its message; one
    // the system did not raise on purpose (memory exhausted, ...) names the
    // product file with the system's reason.
    out.flush();
    err << base::failure_text(e, args[0]) << '\n';
    return 1;
  }
}

}  // namespace core::twin_model
