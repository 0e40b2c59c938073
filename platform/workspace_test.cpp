#include "platform/workspace.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "platform/fakes/fake_workspace.h"
#include "platform/gateway_program.h"
#include "platform/paths.h"
#include "tests/support/scoped_env.h"

namespace platform {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(WorkspaceLocator, UnsetSlotIsAnImportError) {
  ScopedService<WorkspaceLocator> none(workspace_locator(), nullptr);
  EXPECT_THAT([] { (void)workspace_root(); }, ThrowsMessage<base::ImportError>(StrEq("No module named 'workspace'")));
}

TEST(WorkspaceLocator, DefaultAndFake) {
  // The default sits in the slot from the start.
  {
    test_support::ScopedEnv root("OVIMEL_ROOT", "/srv/ovimel");
    EXPECT_EQ(workspace_root(), "/srv/ovimel");
  }
  ScopedService<WorkspaceLocator> real(workspace_locator(), make_default_workspace_locator());
  {
    test_support::ScopedEnv root("OVIMEL_ROOT", "/srv/ovimel");
    EXPECT_EQ(workspace_root(), "/srv/ovimel");
  }
  {
    test_support::ScopedEnv root("OVIMEL_ROOT", "");
    EXPECT_EQ(workspace_root(), std::filesystem::current_path());
  }
  {
    // Callers make paths relative to the root: it is always absolute.
    test_support::ScopedEnv root("OVIMEL_ROOT", "work/ws");
    EXPECT_EQ(workspace_root(), std::filesystem::current_path() / "work/ws");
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
    test_support::ScopedEnv home("OVIMEL_HOME", "/opt/ovimel-home");
    EXPECT_EQ(ovimel_home(), "/opt/ovimel-home");
    ScopedOvimelHome scoped("/tmp/h");
    EXPECT_EQ(ovimel_home(), "/tmp/h");
  }
  test_support::ScopedEnv home("OVIMEL_HOME", nullptr);
  test_support::ScopedEnv user("HOME", "/home/u");
  EXPECT_EQ(ovimel_home(), std::filesystem::path("/home/u") / ".ovimel");
}

TEST(GatewayProgram, DefaultCommandAndReplacement) {
  {
    test_support::ScopedEnv python("OVIMEL_PYTHON", nullptr);
    EXPECT_THAT(gateway_command(9001), ElementsAre("python3", "-m", "ovimel_platform.mcp.gateway", "--port", "9001"));
  }
  test_support::ScopedEnv python("OVIMEL_PYTHON", "/opt/py/bin/python");
  EXPECT_EQ(default_gateway_command(7)[0], "/opt/py/bin/python");
  ScopedGatewayCommand scoped([](int port) { return std::vector<std::string>{"fake", std::to_string(port)}; });
  EXPECT_THAT(gateway_command(5), ElementsAre("fake", "5"));
}

}  // namespace
}  // namespace platform
