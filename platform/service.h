// Process-wide slots for the platform services this system calls but does not
// own (MCP transport, workspace root locator, run store, ...).
//
// The platform installs its implementation once at start-up; tests install a
// fake for their scope. A slot with nothing installed and no default raises
// the import error at the step that needs the service, the same way a
// component that cannot be loaded would.
//
//   platform::ServiceSlot<McpTransport> slot{"mcp.mcp_transport"};
//   slot.set(make_default_mcp_transport());
//   McpTransport& t = slot.get();   // base::ImportError when unset
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/errors.h"

namespace platform {

template <class Interface>
class ServiceSlot {
 public:
  // `component` names the outside component in the import error's message.
  explicit ServiceSlot(std::string component) : component_(std::move(component)) {}

  void set(std::shared_ptr<Interface> service) {
    std::lock_guard lock(mutex_);
    service_ = std::move(service);
  }
  void reset() { set(nullptr); }

  // The installed service. Throws base::ImportError "No module named '<component>'"
  // when nothing is installed. The shared_ptr keeps it alive for the caller's step
  // even when another thread swaps it.
  [[nodiscard]] std::shared_ptr<Interface> get() const {
    std::lock_guard lock(mutex_);
    if (!service_) throw base::ImportError("No module named '" + component_ + "'");
    return service_;
  }
  [[nodiscard]] bool installed() const {
    std::lock_guard lock(mutex_);
    return service_ != nullptr;
  }

 private:
  std::string component_;
  mutable std::mutex mutex_;
  std::shared_ptr<Interface> service_;
};

// Installs a service for the life of a scope and puts the previous one back:
// how tests swap in a fake.
template <class Interface>
class ScopedService {
 public:
  ScopedService(ServiceSlot<Interface>& slot, std::shared_ptr<Interface> service) : slot_(slot) {
    previous_ = slot_.installed() ? slot_.get() : nullptr;
    slot_.set(std::move(service));
  }
  ~ScopedService() { slot_.set(std::move(previous_)); }
  ScopedService(const ScopedService&) = delete;
  ScopedService& operator=(const ScopedService&) = delete;

 private:
  ServiceSlot<Interface>& slot_;
  std::shared_ptr<Interface> previous_;
};

}  // namespace platform
