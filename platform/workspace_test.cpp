#include "platform/workspace.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "platform/fakes/fake_workspace.h"
#include "platform/gateway_program.h"
#include "platform/paths.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Sets or removes an environment variable for a scope.
class Env {
 public:
  Env(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~Env() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(WorkspaceLocator, DefaultIsInstalledFromTheStart) {
  Env root("OVIMEL_ROOT", "/srv/ovimel");
  EXPECT_EQ(workspace_root(), "/srv/ovimel");
}

TEST(WorkspaceLocator, UnsetSlotIsAnImportError) {
  ScopedService<WorkspaceLocator> none(workspace_locator(), nullptr);
  EXPECT_THAT([] { (void)workspace_root(); }, ThrowsMessage<base::ImportError>(StrEq("No module named 'workspace'")));
}

TEST(WorkspaceLocator, DefaultAndFake) {
  // The default sits in the slot from the start.
  {
    Env root("OVIMEL_ROOT", "/srv/ovimel");
    EXPECT_EQ(workspace_root(), "/srv/ovimel");
  }
  ScopedService<WorkspaceLocator> real(workspace_locator(), make_default_workspace_locator());
  {
    Env root("OVIMEL_ROOT", "/srv/ovimel");
    EXPECT_EQ(workspace_root(), "/srv/ovimel");
  }
  {
    Env root("OVIMEL_ROOT", "");
    EXPECT_EQ(workspace_root(), std::filesystem::current_path());
  }
  auto fake = std::make_shared<FakeWorkspaceLocator>("/tmp/ws");
  ScopedService<WorkspaceLocator> scoped(workspace_locator(), fake);
  EXPECT_EQ(workspace_root(), "/tmp/ws");
  fake->fail_with("no root");
  EXPECT_THROW((void)workspace_root(), base::RuntimeError);
  EXPECT_EQ(fake->calls(), 2);
}

TEST(OvimelHome, EnvironmentThenUserHome) {
  {
    Env home("OVIMEL_HOME", "/opt/ovimel-home");
    EXPECT_EQ(ovimel_home(), "/opt/ovimel-home");
    ScopedOvimelHome scoped("/tmp/h");
    EXPECT_EQ(ovimel_home(), "/tmp/h");
  }
  Env home("OVIMEL_HOME", std::nullopt);
  Env user("HOME", "/home/u");
  EXPECT_EQ(ovimel_home(), std::filesystem::path("/home/u") / ".ovimel");
}

TEST(GatewayProgram, DefaultCommandAndReplacement) {
  {
    Env python("OVIMEL_PYTHON", std::nullopt);
    EXPECT_THAT(gateway_command(9001), ElementsAre("python3", "-m", "ovimel_platform.mcp.gateway", "--port", "9001"));
  }
  Env python("OVIMEL_PYTHON", "/opt/py/bin/python");
  EXPECT_EQ(default_gateway_command(7)[0], "/opt/py/bin/python");
  ScopedGatewayCommand scoped([](int port) { return std::vector<std::string>{"fake", std::to_string(port)}; });
  EXPECT_THAT(gateway_command(5), ElementsAre("fake", "5"));
}

}  // namespace
}  // namespace platform
