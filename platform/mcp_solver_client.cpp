#include "platform/mcp_solver_client.h"

namespace platform {

ServiceSlot<SolverMCPClientFactory>& mcp_solver_client() {
  static ServiceSlot<SolverMCPClientFactory> slot{"mcp.mcp_client"};
  return slot;
}

}  // namespace platform
