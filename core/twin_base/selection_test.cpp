#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "core/solver/solver.h"
#include "core/twin_base/test_host.h"
#include "core/twin_base/twin_base.h"
#include "platform/fakes/fake_mcp_transport.h"
#include "platform/mcp_transport.h"

namespace core::twin_base {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using testing::Host;
using testing::host;

using Resolved = std::pair<std::string, base::Record>;

// ------------------------------------------------------------------ solver selection

TEST(SolverSelection, DefaultsOfAFreshProduct) {
  const Host twin = host("/w/products/sedan/sedan.usda", R"({"vehicle_name": "Sedan"})");
  EXPECT_EQ(twin.get_solver_backend(), "openfoam");
  EXPECT_EQ(twin.get_solver_backend("dynamics"), "chrono");
  EXPECT_EQ(twin.get_solver_backend("thermal"), "openfoam");
  EXPECT_EQ(twin.resolve_dispatch_backend("aero"), Resolved("openfoam", nullptr));
  EXPECT_EQ(twin.resolve_dispatch_backend("dynamics"), Resolved("chrono", nullptr));
}

TEST(SolverSelection, ChoicesAreStoredUnderTheNormalisedDomain) {
  Host twin = host("/w/products/sedan/sedan.usda", R"({"vehicle_name": "Sedan"})");
  EXPECT_EQ(twin.set_solver().dump(),
            R"({"status":"selected","domain":"aerodynamics","backend":"openfoam","product":"Sedan"})");
  EXPECT_EQ(twin.get_solver_backend("aero"), "openfoam");

  (void)twin.set_solver("aerodynamics", "xlb");
  EXPECT_EQ(twin.resolve_dispatch_backend("aero"), Resolved("xlb", nullptr));
  EXPECT_EQ(twin.get_solver_backend("aerodynamics"), "xlb");
  // Neither option changes the result.
  const base::Record conditions = base::Record::parse(R"({"freestream_velocity": 40.0})");
  EXPECT_EQ(twin.resolve_dispatch_backend("aero", {.conditions = &conditions, .force_physics = true}),
            Resolved("xlb", nullptr));
  const base::Record list = base::Record::array();
  EXPECT_THAT([&] { (void)twin.resolve_dispatch_backend("aero", {.conditions = &list}); },
              ThrowsMessage<base::TypeError>(StrEq("conditions must be a dict or None, not 'list'")));

  EXPECT_EQ(twin.set_solver("aero", "surrogate")["backend"], "auto");
  EXPECT_EQ(twin.get_solver_backend("aero"), "auto");
  EXPECT_EQ(twin.resolve_dispatch_backend("aero"), Resolved("openfoam", nullptr));
  EXPECT_EQ(twin.resolve_dispatch_backend("aerodynamics"), Resolved("openfoam", nullptr));

  // Domains without a table entry are stored unchecked.
  EXPECT_EQ(twin.set_solver("Aero", "foo")["domain"], "Aero");
  EXPECT_EQ(twin.get_solver_backend("Aero"), "foo");
  EXPECT_EQ(twin.resolve_dispatch_backend("aero"), Resolved("openfoam", nullptr));
  (void)twin.set_solver("structural", "xlb");
  EXPECT_EQ(twin.resolve_dispatch_backend("structural"), Resolved("xlb", nullptr));
  (void)twin.set_solver("thermal", "auto");
  EXPECT_EQ(twin.resolve_dispatch_backend("thermal"), Resolved("openfoam", nullptr));
  (void)twin.set_solver("dynamics", "auto");
  EXPECT_EQ(twin.resolve_dispatch_backend("dynamics"), Resolved("chrono", nullptr));
}

TEST(SolverSelection, RefusedChoicesChangeNothing) {
  Host twin = host("/w/products/sedan/sedan.usda", R"({"vehicle_name": "Sedan"})");
  (void)twin.set_solver("aero", "xlb");
  EXPECT_THAT([&] { (void)twin.set_solver("aero", "chrono"); },
              ThrowsMessage<base::ValueError>(
                  StrEq("Unknown backend 'chrono' for domain 'aero'. Options: ['auto', 'domino', 'openfoam', 'xlb']")));
  EXPECT_THAT([&] { (void)twin.set_solver("dynamics", "xlb"); },
              ThrowsMessage<base::ValueError>(
                  StrEq("Unknown backend 'xlb' for domain 'dynamics'. Options: ['auto', 'chrono']")));
  EXPECT_THAT([&] { (void)twin.set_solver("aero", "domino"); },
              ThrowsMessage<base::ValueError>(
                  StrEq("DoMINO is not compatible with 'Sedan'. Compatible: drivaer-notchback")));
  EXPECT_EQ(twin.get_solver_backend("aero"), "xlb");
  EXPECT_EQ(twin.get_solver_backend("dynamics"), "chrono");
}

TEST(SolverSelection, CompatibilityByNameOrIdentifier) {
  // The identifier matches although the display name differs.
  Host by_dir = host("/w/products/drivaer-notchback/car.usda", R"({"vehicle_name": "DrivAer"})");
  EXPECT_EQ(by_dir.set_solver("aero", "domino")["backend"], "domino");
  EXPECT_EQ(by_dir.resolve_dispatch_backend("aero"), Resolved("domino", nullptr));
  // The display name matches.
  Host by_name = host("/w/cars/car.usda", R"({"vehicle_name": "drivaer-notchback"})");
  EXPECT_EQ(by_name.set_solver("aerodynamics", "domino")["product"], "drivaer-notchback");
  // A variant's identifier is programme:variant, which the list does not name.
  Host variant = host("/w/products/drivaer-notchback/v2/car.usda", R"({"vehicle_name": "x"})");
  EXPECT_THROW((void)variant.set_solver("aero", "domino"), base::ValueError);
}

TEST(SolverSelection, DomainTables) {
  EXPECT_EQ(detail::normalise_domain("aerodynamics"), "aero");
  EXPECT_EQ(detail::normalise_domain("Aerodynamics"), "Aerodynamics");
  EXPECT_EQ(detail::normalise_domain("AERO"), "AERO");
  EXPECT_EQ(detail::domain_default_solver("aero"), "openfoam");
  EXPECT_EQ(detail::domain_default_solver("dynamics"), "chrono");
  EXPECT_EQ(detail::domain_default_solver("Dynamics"), std::nullopt);
  EXPECT_EQ(detail::domain_valid_backends("thermal"), nullptr);
}

// ------------------------------------------------------------------ capabilities

struct Transport {
  std::shared_ptr<platform::FakeMcpTransport> fake = std::make_shared<platform::FakeMcpTransport>();
  platform::ScopedService<platform::McpTransport> use{platform::mcp_transport(), fake};
};

TEST(Capabilities, FullMapWhenTheTemplateExists) {
  Transport t;
  t.fake->serve("openfoam", "list_templates", base::Record::array({"ahmed", "drivaer-notchback"}));
  const Host twin = host("/w/products/drivaer-notchback/car.usda", R"({"mass": 1500, "wheelbase": 2.7})");
  const base::Record want = base::Record::parse(R"({
    "aero": {"available": true, "solver": "OpenFOAM", "version": "v2312", "surrogate": false, "status": "active", "solver_count": 3},
    "dynamics": {"available": true, "solver": "Chrono", "version": "9.0.1", "surrogate": false, "status": "active", "solver_count": 1},
    "structural": {"available": false, "solver": null, "version": null, "surrogate": false, "status": "planned", "solver_count": 0},
    "thermal": {"available": false, "solver": null, "version": null, "surrogate": false, "status": "planned", "solver_count": 0},
    "crash": {"available": false, "solver": null, "version": null, "surrogate": false, "status": "planned", "solver_count": 0},
    "nvh": {"available": false, "solver": null, "version": null, "surrogate": false, "status": "planned", "solver_count": 0}})");
  EXPECT_EQ(twin.capabilities().dump(), want.dump());
  ASSERT_EQ(t.fake->calls().size(), 1u);
  EXPECT_EQ(t.fake->calls()[0].tool, "list_templates");
  EXPECT_EQ(t.fake->calls()[0].arguments, base::Record::object());
  EXPECT_EQ(t.fake->open_sessions(), 0);

  // Exact comparison of the directory name; mass 400: no dynamics.
  const Host other = host("/w/products/Drivaer-notchback/car.usda", R"({"mass": 400, "wheelbase": 2.7})");
  const base::Record caps = other.capabilities();
  EXPECT_EQ(caps["aero"]["available"], false);
  EXPECT_EQ(caps["dynamics"]["available"], false);
}

TEST(Capabilities, TemplatesThatCannotBeHadGiveAnEmptyList) {
  {
    Transport t;  // nothing served: the server cannot be reached
    EXPECT_THAT(detail::list_openfoam_templates(), IsEmpty());
    const base::Record caps = host("/w/products/ahmed/a.usda", "{}").capabilities();
    EXPECT_EQ(caps["aero"]["available"], false);
    EXPECT_EQ(caps["aero"]["solver"], "OpenFOAM");
    EXPECT_EQ(caps.size(), 6u);
  }
  {
    Transport t;
    t.fake->serve("openfoam", "list_templates", base::Record::parse(R"({"templates": ["ahmed"]})"));
    EXPECT_THAT(detail::list_openfoam_templates(), IsEmpty());
    t.fake->fail("openfoam", platform::FakeMcpTransport::Failure::kCallFails);
    EXPECT_THAT(detail::list_openfoam_templates(), IsEmpty());
    EXPECT_EQ(t.fake->open_sessions(), 0);  // closed on the failing path too
    t.fake->fail("openfoam", platform::FakeMcpTransport::Failure::kNone);
    t.fake->serve_raw("openfoam", "list_templates", base::Record::parse(R"({"isError": true})"));
    EXPECT_THAT(detail::list_openfoam_templates(), IsEmpty());
    t.fake->serve("openfoam", "list_templates", base::Record::parse(R"([1, "ahmed", 2.5])"));
    EXPECT_THAT(detail::list_openfoam_templates(), ElementsAre("1", "ahmed", "2.5"));
  }
  platform::ScopedService<platform::McpTransport> none(platform::mcp_transport(), nullptr);
  EXPECT_THAT(detail::list_openfoam_templates(), IsEmpty());
}

TEST(Capabilities, Catalogue) {
  EXPECT_EQ(TwinBase::solvers(), core::solver::list_domains());
  const std::optional<base::Record> aero = TwinBase::solver("aero");
  ASSERT_TRUE(aero);
  EXPECT_EQ((*aero)["solvers"].size(), 3u);
  EXPECT_EQ(TwinBase::solver("wind"), std::nullopt);
}

// ------------------------------------------------------------------ set_geometry

TEST(SetGeometry, AcceptsStlFilesAndReportsTheirSize) {
  test_support::TempDir dir("twin_base_geometry");
  const Host twin = host(dir.path() / "p.usda", "{}");
  const auto big = dir.write("body.STL", std::string(1234567, 'x'));
  const base::Record accepted = twin.set_geometry(big);
  EXPECT_EQ(accepted.dump(), base::Record::parse(R"({"status": "accepted", "path": ")" + big.string() +
                                                 R"(", "size_mb": 1.23, "note": "Geometry registered. Run --prepare-cfd to rebuild CFD case."})")
                                 .dump());
  (void)dir.write("sub/empty.Stl", "");
  // The path is reported in its normalised form.
  const base::Record empty = twin.set_geometry(dir.path().string() + "//sub/./empty.Stl");
  EXPECT_EQ(empty["size_mb"], 0.0);
  EXPECT_EQ(empty["path"], (dir.path() / "sub" / "empty.Stl").string());
  // A directory is accepted with the size the file system reports for it.
  std::filesystem::create_directory(dir.path() / "mesh.stl");
  EXPECT_EQ(twin.set_geometry(dir.path() / "mesh.stl")["status"], "accepted");
  // The file is looked at in the same normalised form.
  EXPECT_EQ(twin.set_geometry(big.string() + "/")["size_mb"], 1.23);
  EXPECT_EQ(twin.vehicle(), base::Record::object());  // nothing stored
}

TEST(SetGeometry, Refusals) {
  test_support::TempDir dir("twin_base_geometry");
  const Host twin = host(dir.path() / "p.usda", "{}");
  const auto obj = dir.write("body.obj", "o");
  const auto bare = dir.write("body", "o");
  EXPECT_THAT([&] { (void)twin.set_geometry(obj); },
              ThrowsMessage<base::ValueError>(StrEq("Expected .stl file, got: .obj")));
  EXPECT_THAT([&] { (void)twin.set_geometry(bare); },
              ThrowsMessage<base::ValueError>(StrEq("Expected .stl file, got: ")));
  // An empty text is the current directory, which exists and has no suffix.
  EXPECT_THAT([&] { (void)twin.set_geometry(""); },
              ThrowsMessage<base::ValueError>(StrEq("Expected .stl file, got: ")));
  // Existence is checked first.
  const auto missing = dir.path() / "gone.obj";
  EXPECT_THAT([&] { (void)twin.set_geometry(missing); },
              ThrowsMessage<base::FileNotFoundError>(StrEq("STL not found: " + missing.string())));
}

}  // namespace
}  // namespace core::twin_base
