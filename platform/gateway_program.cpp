#include "platform/gateway_program.h"

#include <cstdlib>
#include <mutex>
#include <utility>

#include "base/value_text.h"

namespace platform {
namespace {

std::mutex& command_mutex() {
  static std::mutex m;
  return m;
}

GatewayCommand& command_override() {
  static GatewayCommand command;
  return command;
}

}  // namespace

std::string platform_interpreter() {
  const char* python = std::getenv("OVIMEL_PYTHON");
  if (python && *python) return python;
  return "python3";
}

std::vector<std::string> default_gateway_command(int port) {
  return {platform_interpreter(), "-m", "ovimel_platform.mcp.gateway", "--port", base::value_text(port)};
}

std::vector<std::string> gateway_command(int port) {
  GatewayCommand command;
  {
    std::lock_guard lock(command_mutex());
    command = command_override();
  }
  return command ? command(port) : default_gateway_command(port);
}

ScopedGatewayCommand::ScopedGatewayCommand(GatewayCommand command) {
  std::lock_guard lock(command_mutex());
  previous_ = std::exchange(command_override(), std::move(command));
}

ScopedGatewayCommand::~ScopedGatewayCommand() {
  std::lock_guard lock(command_mutex());
  command_override() = std::move(previous_);
}

}  // namespace platform
