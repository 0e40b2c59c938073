// The LLM back-ends' settings: reading one from the environment (a text, or a
// time-out in seconds), and the slot where a test's Scoped... replacement
// sits. The settings themselves (fields, defaults, variables) live in each
// client module.
//
//   std::chrono::milliseconds t = llm::chat_types::seconds_from_env("OVIMEL_OLLAMA_TIMEOUT_S", 600s);
#pragma once

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/errors.h"
#include "base/record.h"
#include "base/value_text.h"

namespace llm::chat_types {

// The value of `variable` when it is set and not empty, else `fallback`.
[[nodiscard]] inline std::string text_from_env(const char* variable, const std::string& fallback) {
  const char* text = std::getenv(variable);
  return text != nullptr && *text != '\0' ? std::string(text) : fallback;
}

// The value of `variable` as a number of seconds (decimals allowed, rounded to
// whole milliseconds, at least 1 ms) when it is set and not empty, else
// `fallback`. Throws base::ValueError "<variable> must be a positive number of
// seconds, not '<text>'" for anything but a finite number above zero (and at
// most a million seconds).
[[nodiscard]] inline std::chrono::milliseconds seconds_from_env(const char* variable,
                                                                std::chrono::milliseconds fallback) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return fallback;
  double seconds = std::nan("");
  try {
    seconds = base::parse_float(text);
  } catch (const base::ValueError&) {
    // Reported below with the variable's name.
  }
  if (!std::isfinite(seconds) || seconds <= 0 || seconds > 1e6) {
    throw base::ValueError(std::string(variable) + " must be a positive number of seconds, not " +
                           base::literal_form(text));
  }
  const auto ms = static_cast<std::chrono::milliseconds::rep>(std::llround(seconds * 1000));
  return std::chrono::milliseconds(ms < 1 ? 1 : ms);
}

// The replacement of one module's settings, installed by its Scoped...
// class for the life of a test: empty while none is live. Safe to use from
// several threads.
template <class Settings>
class SettingsOverride {
 public:
  [[nodiscard]] std::optional<Settings> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Installs `value` (or none) and returns what was installed before.
  std::optional<Settings> exchange(std::optional<Settings> value) {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, std::move(value));
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Settings> value_;
};

}  // namespace llm::chat_types
