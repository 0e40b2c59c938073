// Named loggers with printf-style messages and one process-wide sink.
//
//   base::Logger& log = base::get_logger("ovimel_platform.core.gates");
//   log.warning("Failed to load rules for %s: %s", solver.c_str(), err.what());
//
// Records at or above the threshold (warning unless changed) go to the sink;
// the default sink writes "WARNING:<name>:<message>" lines to standard error,
// as Python's logging.basicConfig does. The platform routes logging by setting
// its own sink; tests capture with ScopedLogCapture. Log no secrets: nothing
// here can tell an API key from any other text.
#pragma once

#include <cstdarg>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace base {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40 };

// "DEBUG", "INFO", "WARNING" or "ERROR".
[[nodiscard]] std::string_view log_level_name(LogLevel level);

struct LogRecord {
  std::string logger{}; // the logger's name
  LogLevel level = LogLevel::warning;
  std::string message{};  // already formatted
  SystemTime time{};    // utc_now() when logged
};

// One named logger. Loggers live as long as the process; get_logger hands out
// references to them. Thread-safe.
class Logger {
 public:
  explicit Logger(std::string name) : name_(std::move(name)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  [[nodiscard]] const std::string& name() const { return name_; }

  // Formats with printf rules and hands the record to the sink when `level`
  // is at or above the process-wide threshold. A format that fails to
  // expand logs the format text itself.
  void log(LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
  void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void error(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  void emit(LogLevel level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
  std::string name_;
};

// The logger of this name, made at first use; the same object for every call
// with the same name.
[[nodiscard]] Logger& get_logger(std::string_view name);

// Records below this level are dropped before formatting. Default: warning.
void set_log_level(LogLevel level);
[[nodiscard]] LogLevel log_level();

// Replaces the process-wide sink; an empty function restores the default
// (standard error, "LEVEL:name:message" and a line feed). The sink may be
// called from any thread, one record at a time.
void set_log_sink(std::function<void(const LogRecord&)> sink);

// For tests: while alive, every record at or above `level` is kept here
// instead of reaching the sink. Restores the previous sink and threshold on
// destruction. Not nestable.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(LogLevel level = LogLevel::debug);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  [[nodiscard]] std::vector<LogRecord> records() const;
  // Each record as the default sink writes it, without the line feed:
  // "WARNING:ovimel_platform.core.gates:Failed ...".
  [[nodiscard]] std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
  LogLevel previous_level_;
  std::function<void(const LogRecord&)> previous_sink_;
};

}  // namespace base
