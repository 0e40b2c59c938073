// Test support: sets or unsets one environment variable for a scope and puts
// the old value back afterwards. Header-only. gtest runs a program's cases
// one after another, so no other case sees the change.
//
//   test_support::ScopedEnv keep("OVIMEL_OLLAMA_KEEP_ALIVE", "5m");
//   test_support::ScopedEnv unset("OVIMEL_OLLAMA_KEEP_ALIVE", nullptr);
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace test_support {

class ScopedEnv {
 public:
  // `value` null unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) previous_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (previous_) {
      ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace test_support
