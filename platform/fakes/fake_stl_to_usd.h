// Mesh converter for tests: writes a small text USD layer whose default prim
// is a one-triangle Mesh named after the mesh name, and records every call.
//
//   auto fake = std::make_shared<platform::FakeStlToUsd>();
//   platform::ScopedService<platform::StlToUsd> use(platform::stl_to_usd_converter(), fake);
//   ... code under test ...
//   EXPECT_EQ(fake->calls().at(0).mesh_name, "front_body_shell");
#pragma once

#include <string>
#include <vector>

#include "platform/stl_to_usd.h"

namespace platform {

class FakeStlToUsd : public StlToUsd {
 public:
  struct Call {
    std::string stl;
    std::string usd;
    std::string mesh_name;
    [[nodiscard]] bool operator==(const Call&) const = default;
  };

  // Records the call, then writes the layer (atomically, through the USD
  // library). Throws base::FileNotFoundError "No such file: <stl>" when the
  // STL file does not exist, and usd::AuthoringError for a mesh name that is
  // not a prim name; nothing is written then.
  void stl_to_usd(const std::string& stl, const std::string& usd, const std::string& mesh_name) override;

  [[nodiscard]] const std::vector<Call>& calls() const { return calls_; }

 private:
  std::vector<Call> calls_;
};

}  // namespace platform
