#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <utility>

namespace base {
namespace {

using Sink = std::function<void(const LogRecord&)>;

struct LogState {
  std::mutex mutex;
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers;
  // Shared so that a record in flight keeps its sink alive while another
  // thread replaces it; the sink is called outside the lock, so a sink that
  // logs itself cannot deadlock.
  std::shared_ptr<const Sink> sink;
  std::atomic<int> threshold{static_cast<int>(LogLevel::warning)};
};

LogState& state() {
  static LogState instance;
  return instance;
}

std::string default_line(const LogRecord& record) {
  std::string line(log_level_name(record.level));
  line += ':';
  line += record.logger;
  line += ':';
  line += record.message;
  return line;
}

void write_to_stderr(const LogRecord& record) {
  std::string line = default_line(record);
  line += '\n';
  // One fwrite per record, so lines of concurrent loggers never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string format_message(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  const int needed = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (needed < 0) return format;
  if (static_cast<size_t>(needed) < sizeof small) return std::string(small, static_cast<size_t>(needed));
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(needed));
  return text;
}

Sink current_sink() {
  std::lock_guard lock(state().mutex);
  return state().sink ? *state().sink : Sink{};
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
  }
  return "WARNING";
}

void Logger::emit(LogLevel level, const char* format, va_list args) {
  if (static_cast<int>(level) < state().threshold.load()) return;
  LogRecord record{name_, level, format_message(format, args), utc_now()};
  std::shared_ptr<const Sink> sink;
  {
    std::lock_guard lock(state().mutex);
    sink = state().sink;
  }
  if (sink && *sink) {
    (*sink)(record);
  } else {
    write_to_stderr(record);
  }
}

void Logger::log(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(level, format, args);
  va_end(args);
}

void Logger::debug(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(LogLevel::debug, format, args);
  va_end(args);
}

void Logger::info(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(LogLevel::info, format, args);
  va_end(args);
}

void Logger::warning(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(LogLevel::warning, format, args);
  va_end(args);
}

void Logger::error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  emit(LogLevel::error, format, args);
  va_end(args);
}

Logger& get_logger(std::string_view name) {
  std::lock_guard lock(state().mutex);
  auto& loggers = state().loggers;
  auto found = loggers.find(name);
  if (found == loggers.end()) {
    found = loggers.emplace(std::string(name), std::make_unique<Logger>(std::string(name))).first;
  }
  return *found->second;
}

void set_log_level(LogLevel level) { state().threshold.store(static_cast<int>(level)); }

LogLevel log_level() { return static_cast<LogLevel>(state().threshold.load()); }

void set_log_sink(std::function<void(const LogRecord&)> sink) {
  auto shared = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
  std::lock_guard lock(state().mutex);
  state().sink = std::move(shared);
}

ScopedLogCapture::ScopedLogCapture(LogLevel level)
    : previous_level_(log_level()), previous_sink_(current_sink()) {
  set_log_level(level);
  set_log_sink([this](const LogRecord& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  });
}

ScopedLogCapture::~ScopedLogCapture() {
  set_log_sink(std::move(previous_sink_));
  set_log_level(previous_level_);
}

std::vector<LogRecord> ScopedLogCapture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> ScopedLogCapture::lines() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> lines;
  lines.reserve(records_.size());
  for (const LogRecord& record : records_) lines.push_back(default_line(record));
  return lines;
}

}  // namespace base
