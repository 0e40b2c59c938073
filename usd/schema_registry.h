// The built-in typed schemas a stage knows: the UsdGeom prim types our twins
// use and UsdShade's Material, NodeGraph and Shader, each with the attributes
// it defines (its own and its bases'), their type names, variability and
// fallback values as OpenUSD's schemas give them.
//
//   if (const usd::PrimDefinition* def = usd::find_prim_definition("Xform")) {
//     const usd::SchemaAttribute* purpose = def->attribute("purpose");   // uniform token, fallback "default"
//   }
//
// This is a fixed table, not a plugin registry: unknown type names have no
// definition. Relationships a schema defines (proxyPrim) are not listed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "usd/value.h"

namespace usd {

// One attribute a schema defines.
struct SchemaAttribute {
  std::string name;
  std::string type_name;  // USDA type name: "token", "float3[]", "point3f[]"
  bool uniform = false;
  // The value read when nothing is authored; nullopt when the schema gives
  // none (xformOpOrder, extent of a Gprim, points ...).
  std::optional<Value> fallback;
  // The tokens the schema allows (empty when it names none). Informative:
  // authoring does not check them, as OpenUSD does not.
  std::vector<std::string> allowed_tokens;
};

// The attributes of one concrete prim type, inherited ones included. A type
// that redefines an inherited attribute (Cube's extent, Plane's doubleSided)
// holds only its own definition.
class PrimDefinition {
 public:
  PrimDefinition(std::string type_name, std::vector<SchemaAttribute> attributes)
      : type_name_(std::move(type_name)), attributes_(std::move(attributes)) {}

  [[nodiscard]] const std::string& type_name() const { return type_name_; }
  // In no particular order (the stage sorts names when it lists them).
  [[nodiscard]] const std::vector<SchemaAttribute>& attributes() const { return attributes_; }
  // The attribute `name`; nullptr when the type does not define it.
  [[nodiscard]] const SchemaAttribute* attribute(std::string_view name) const;

 private:
  std::string type_name_;
  std::vector<SchemaAttribute> attributes_;
};

// The definition of the concrete prim type `type_name` ("Xform", "Mesh"...);
// nullptr for "" , for unknown types and for abstract bases ("Imageable",
// "Gprim"), which no prim can be, as in OpenUSD.
[[nodiscard]] const PrimDefinition* find_prim_definition(std::string_view type_name);

// Every concrete type name the table knows, in alphabetical order.
[[nodiscard]] std::vector<std::string> schema_type_names();

}  // namespace usd
