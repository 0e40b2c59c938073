// The result layer of a product and the attribute specs the results writers
// and the history cleaning author on it (provenance tags, run and assumption
// attributes, the history list).
//
//   usd::PrimSpec& spec = target_prim_spec(*result_layer(*stage).layer, prim_path);
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.h"
#include "usd/result_layer.h"

namespace usd {
class Layer;
class PrimSpec;
class Stage;
class AttributeSpec;
}  // namespace usd

namespace core::twin_model::detail {

// The result layer look-up lives in usd/ (usd::find_sublayer_by_stem,
// usd::result_layer); the writers name it through these aliases.
using usd::ResultLayer;
using usd::result_layer;

// What a writer needs to know before it takes the result layer's lock: the
// result layer's file, whether it is the prototype sublayer, and the default
// prim's path ("" when the stage has none). Found on a stage of `usda_path`
// that is closed again on return, so that the locked edit reads the layer as
// it is on disk then. Errors of opening the stage pass on unchanged.
struct ResultTarget {
  std::string layer_path;
  bool is_prototype = false;
  std::string prim_path;
};
[[nodiscard]] ResultTarget locate_result_layer(const std::filesystem::path& usda_path);

// The attribute spec `name` on `spec`, created as `type` (not custom,
// varying) when missing; an existing one keeps its type.
usd::AttributeSpec& find_or_create_attribute(usd::PrimSpec& spec, const std::string& name, std::string_view type);

// Sets a text (or a number) as the default of `attr`, fitted to its type
// (usd::fitted_text, usd::fitted_number): token for a token attribute,
// float/half narrowed.
void set_text(usd::AttributeSpec& attr, std::string_view text);
void set_number(usd::AttributeSpec& attr, double value);

// "ovimel:provenance:<legacy name>" = source tag (String).
void write_provenance_tag(usd::PrimSpec& spec, std::string_view legacy_name, std::string_view source);
// One String attribute "ovimel:run:<key>" per entry of a (checked) provenance record.
void write_run_attributes(usd::PrimSpec& spec, const base::Record& provenance);
// "ovimel:run:assumptions:<name>:value" (String for a text, else Double) and
// ":unit" (String, when not empty) per entry whose description is a record.
void write_assumption_attributes(usd::PrimSpec& spec, const base::Record& assumptions);

// The history list of `spec` (empty when the attribute is missing or has no
// value); texts only.
[[nodiscard]] std::vector<std::string> read_history(const usd::PrimSpec& spec);
// Sets the whole history list, creating `resultsHistory` as string[] when missing.
void set_history(usd::PrimSpec& spec, const std::vector<std::string>& entries);

// Checks made before a writer opens anything: a provenance record of texts
// with keys that make valid attribute names, an assumptions record whose
// names make valid attribute names and whose values are numbers, texts or
// null. Throws base::TypeError / base::ValueError naming the parameter.
void check_provenance(const std::optional<base::Record>& provenance);
void check_assumptions(const std::optional<base::Record>& assumptions);

// The default prim's spec in `layer`, or throws base::RuntimeError
// "Prim <path> not found in target layer".
[[nodiscard]] usd::PrimSpec& target_prim_spec(usd::Layer& layer, const std::string& prim_path);

// The default prim's path text of `stage` ("" when it has none).
[[nodiscard]] std::string default_prim_path(const usd::Stage& stage);

}  // namespace core::twin_model::detail
