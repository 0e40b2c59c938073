// The command line that starts the platform's MCP gateway program on a port.
// A setting: by default the platform's interpreter runs its gateway module
// ("python3 -m ovimel_platform.mcp.gateway --port <port>"); tests point it at
// a fake gateway with ScopedGatewayCommand.
//
//   std::vector<std::string> argv = platform::gateway_command(8100);
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform {

// Builds the gateway's argv for `port`.
using GatewayCommand = std::function<std::vector<std::string>(int port)>;

// The platform's interpreter: the environment variable OVIMEL_PYTHON when set
// and not empty, else "python3" (looked up on PATH when the gateway starts).
[[nodiscard]] std::string platform_interpreter();

// {platform_interpreter(), "-m", "ovimel_platform.mcp.gateway", "--port", "<port>"}.
[[nodiscard]] std::vector<std::string> default_gateway_command(int port);

// The current setting's argv for `port`: the innermost live
// ScopedGatewayCommand, else default_gateway_command.
[[nodiscard]] std::vector<std::string> gateway_command(int port);

// Replaces the gateway command for the life of this object.
class ScopedGatewayCommand {
 public:
  explicit ScopedGatewayCommand(GatewayCommand command);
  ~ScopedGatewayCommand();
  ScopedGatewayCommand(const ScopedGatewayCommand&) = delete;
  ScopedGatewayCommand& operator=(const ScopedGatewayCommand&) = delete;

 private:
  GatewayCommand previous_;
};

}  // namespace platform
