#include "usd/layer_edit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/value_text.h"
#include "usd/errors.h"
#include "usd/layer_registry.h"

namespace usd {
namespace {

std::mutex& timeout_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::chrono::milliseconds>& timeout_override() {
  static std::optional<std::chrono::milliseconds> value;
  return value;
}

// The lock file beside the layer. It is never deleted: deleting it would let
// a writer lock an inode that a newcomer no longer opens.
std::filesystem::path lock_path_for(const std::filesystem::path& layer_path) {
  return layer_path.parent_path() / ("." + layer_path.filename().string() + ".lock");
}

// An open lock-file descriptor holding flock(LOCK_EX); closing releases it.
class FileLock {
 public:
  FileLock(const std::filesystem::path& layer_path, std::chrono::milliseconds timeout) {
    const std::filesystem::path lock_path = lock_path_for(layer_path);
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      throw UsdError(layer_path.string() + ": cannot open lock file " + lock_path.string() + ": " +
                     std::strerror(errno));
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // flock has no time limit of its own: poll a non-blocking attempt. The
    // wait is a real one between processes, so it does not go through the
    // replaceable test clock.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        const int err = errno;
        ::close(fd_);
        throw UsdError(layer_path.string() + ": cannot lock: " + std::strerror(err));
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        ::close(fd_);
        throw UsdError(layer_path.string() + ": timed out after " +
                       base::shortest_double(std::chrono::duration<double>(timeout).count()) +
                       " s waiting for the lock held by another writer");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// One in-process mutex per layer file: flock locks belong to open file
// descriptions, so two threads of one process would not exclude each other
// through flock alone when they open the lock file separately.
std::mutex& process_mutex_for(const std::string& id) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> table;
  std::lock_guard lock(table_mutex);
  auto& slot = table[id];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

std::chrono::milliseconds layer_lock_timeout() {
  {
    std::lock_guard lock(timeout_mutex());
    if (timeout_override()) return *timeout_override();
  }
  if (const char* text = std::getenv("OVIMEL_LAYER_LOCK_TIMEOUT")) {
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end != text && *end == '\0' && seconds >= 0 && seconds < 1e9) {
      return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    }
  }
  return std::chrono::seconds(30);
}

ScopedLayerLockTimeout::ScopedLayerLockTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(timeout_mutex());
  had_previous_ = timeout_override().has_value();
  previous_ = timeout_override().value_or(std::chrono::milliseconds(0));
  timeout_override() = timeout;
}

ScopedLayerLockTimeout::~ScopedLayerLockTimeout() {
  std::lock_guard lock(timeout_mutex());
  if (had_previous_) {
    timeout_override() = previous_;
  } else {
    timeout_override().reset();
  }
}

void edit_layer(const std::filesystem::path& path, const std::function<void(Layer&)>& change) {
  const std::string id = layer_identifier(path);
  std::lock_guard in_process(process_mutex_for(id));
  FileLock lock(id, layer_lock_timeout());

  std::shared_ptr<Layer> layer = find_layer(id);
  if (layer) {
    if (layer->dirty()) {
      throw UsdError(id + ": layer has unsaved changes; save or reload it before a locked edit");
    }
    // Another writer may have saved since this process read the file.
    layer->reload();
  } else {
    layer = find_or_open_layer(id);
    if (!layer) throw UsdError(id + ": file not found");
  }
  try {
    change(*layer);
  } catch (...) {
    layer->reload();
    throw;
  }
  layer->save();
}

}  // namespace usd
