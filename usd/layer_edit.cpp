#include "usd/layer_edit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "base/value_text.h"
#include "usd/detail/save_temporaries.h"
#include "usd/errors.h"
#include "usd/layer_registry.h"

namespace usd {
namespace {

using Clock = std::chrono::steady_clock;

std::mutex& timeout_mutex() {
  static std::mutex m;
  return m;
}
std::optional<std::chrono::milliseconds>& timeout_override() {
  static std::optional<std::chrono::milliseconds> value;
  return value;
}

[[noreturn]] void timed_out(const std::string& id, std::chrono::milliseconds timeout) {
  throw UsdError(id + ": timed out after " + base::shortest_double(std::chrono::duration<double>(timeout).count()) +
                 " s waiting for the lock held by another writer");
}

// The lock file beside the real file (links resolved), so that edits through
// a link and through the file's own name take the same lock. It is never
// deleted: deleting it would let a writer lock an inode that a newcomer no
// longer opens.
std::filesystem::path lock_path_for(const std::filesystem::path& real_path) {
  return real_path.parent_path() / ("." + real_path.filename().string() + ".lock");
}

// An open lock-file descriptor holding flock(LOCK_EX); closing releases it,
// also when the process dies.
class FileLock {
 public:
  FileLock(const std::string& id, const std::filesystem::path& real_path, Clock::time_point deadline,
           std::chrono::milliseconds timeout) {
    const std::filesystem::path lock_path = lock_path_for(real_path);
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // A lock file another user made is enough to lock when it can be read.
    if (fd_ < 0 && errno == EACCES) fd_ = ::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      throw UsdError(id + ": cannot open lock file " + lock_path.string() + ": " + std::strerror(errno));
    }
    // flock has no time limit of its own: poll a non-blocking attempt. The
    // wait is a real one between processes, so it does not go through the
    // replaceable test clock.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        const int err = errno;
        ::close(fd_);
        throw UsdError(id + ": cannot lock: " + std::strerror(err));
      }
      if (Clock::now() >= deadline) {
        ::close(fd_);
        timed_out(id, timeout);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// One mutex per real file in this process: threads queue on it instead of
// polling the file lock, and wait no longer than the time limit either.
std::timed_mutex& process_mutex_for(const std::string& real_path) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<std::timed_mutex>> table;
  std::lock_guard lock(table_mutex);
  auto& slot = table[real_path];
  if (!slot) slot = std::make_unique<std::timed_mutex>();
  return *slot;
}

// The layers this thread is editing, by real file: an edit_layer nested in
// another one's change joins it instead of waiting for itself.
std::map<std::string, Layer*>& edits_of_this_thread() {
  thread_local std::map<std::string, Layer*> edits;
  return edits;
}

class EditMark {
 public:
  EditMark(const std::string& real_path, Layer* layer) : real_path_(real_path) {
    edits_of_this_thread()[real_path_] = layer;
  }
  ~EditMark() { edits_of_this_thread().erase(real_path_); }
  EditMark(const EditMark&) = delete;
  EditMark& operator=(const EditMark&) = delete;

 private:
  std::string real_path_;
};

// The open layer of `id`, made to match its file: read again when the file's
// stamp differs from the one the layer last read or saved.
std::shared_ptr<Layer> layer_as_on_disk(const std::string& id) {
  if (std::shared_ptr<Layer> layer = find_layer(id)) {
    if (layer->dirty()) {
      throw UsdError(id + ": layer has unsaved changes; save or reload it before a locked edit");
    }
    const std::optional<FileStamp> on_disk = current_file_stamp(id);
    if (!layer->file_stamp() || layer->file_stamp() != on_disk) layer->reload();
    return layer;
  }
  std::shared_ptr<Layer> layer = find_or_open_layer(id);
  if (!layer) throw UsdError(id + ": file not found");
  return layer;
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

namespace {

// What a locked edit does when no file exists at the path.
enum class WhenMissing { fail, create };
// What it does when one does.
enum class WhenPresent { edit, leave };

// The real file of `id`, links resolved, also when the file does not exist
// yet (then a link chain ending nowhere is followed to where it points, and
// missing folders are made so the lock file has a place). A missing file
// throws "<id>: file not found" when `missing` is WhenMissing::fail.
std::filesystem::path real_path_of(const std::string& id, WhenMissing missing) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path real = fs::canonical(id, ec);
  if (!ec) return real;
  const bool absent = ec == std::errc::no_such_file_or_directory;
  if (missing == WhenMissing::fail || !absent) {
    if (absent || ec == std::errc::not_a_directory) throw UsdError(id + ": file not found");
    throw UsdError(id + ": cannot read file: " + ec.message());
  }
  fs::path target = id;
  for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(target, ec)); ++hops) {
    const fs::path next = fs::read_symlink(target, ec);
    if (ec) throw UsdError(id + ": cannot read file: " + ec.message());
    target = next.is_absolute() ? next : target.parent_path() / next;
  }
  fs::create_directories(target.parent_path(), ec);
  const fs::path folder = fs::canonical(target.parent_path(), ec);
  if (ec) throw UsdError(id + ": cannot save layer: " + ec.message());
  return folder / target.filename();
}

// The locked load-change-save behind edit_layer, edit_or_create_layer and
// create_layer_exclusively. Returns false when it left an existing file alone.
bool locked_edit(const std::filesystem::path& path, WhenMissing missing, WhenPresent present,
                 const std::function<void(Layer&)>& change) {
  const std::string id = layer_identifier(path);
  const std::filesystem::path real_path = real_path_of(id, missing);
  const std::string real_key = real_path.string();
  // Only a regular file is edited. Looked at before the lock is taken or
  // anything is made beside it, so a FIFO neither holds this writer (nor, by
  // the lock, every other) nor gets written into; under the lock the read
  // checks again on the open descriptor.
  if (struct stat st {}; ::stat(real_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    throw UsdError(id + ": not a regular file");
  }

  if (auto nested = edits_of_this_thread().find(real_key); nested != edits_of_this_thread().end()) {
    // The edit this one is nested in holds the layer, whether or not its file is written yet.
    if (present == WhenPresent::leave) return false;
    change(*nested->second);
    return true;
  }

  const std::chrono::milliseconds timeout = layer_lock_timeout();
  const Clock::time_point deadline = Clock::now() + timeout;
  std::unique_lock in_process(process_mutex_for(real_key), std::defer_lock);
  if (!in_process.try_lock_until(deadline)) timed_out(id, timeout);
  FileLock lock(id, real_path, deadline, timeout);
  // Temporaries of saves killed midway would otherwise pile up beside the
  // file; a save still writing holds its own and keeps it.
  detail::remove_orphaned_save_temporaries(real_path);

  // Whether the file exists is decided here, under the lock: every writer
  // that creates the file holds it too, so no two callers both see it missing.
  std::error_code ec;
  const bool exists = std::filesystem::exists(real_path, ec);
  if (exists && present == WhenPresent::leave) return false;
  std::shared_ptr<Layer> layer;
  if (exists || missing == WhenMissing::fail) {
    layer = layer_as_on_disk(id);
  } else if ((layer = find_layer(id))) {
    // Held here although its file is gone: it starts again empty.
    if (layer->dirty()) throw UsdError(id + ": layer has unsaved changes; save or reload it before a locked edit");
    layer->clear();
  } else {
    layer = create_new_layer(id);
  }

  EditMark mark(real_key, layer.get());
  try {
    change(*layer);
    layer->save();  // nothing when the change changed nothing (a new layer is always written)
  } catch (...) {
    if (exists) {
      try {
        layer->reload();
      } catch (const std::exception&) {
        // The caller's error says more than this one. The layer keeps the
        // half-made edit and stays dirty, so the next locked edit refuses it.
      }
    }
    // A new layer has no file to go back to: it is dropped with the last
    // reference to it, and no file was written.
    throw;
  }
  return true;
}

}  // namespace

void edit_layer(const std::filesystem::path& path, const std::function<void(Layer&)>& change) {
  (void)locked_edit(path, WhenMissing::fail, WhenPresent::edit, change);
}

void edit_or_create_layer(const std::filesystem::path& path, const std::function<void(Layer&)>& change) {
  (void)locked_edit(path, WhenMissing::create, WhenPresent::edit, change);
}

bool create_layer_exclusively(const std::filesystem::path& path, const std::function<void(Layer&)>& change) {
  return locked_edit(path, WhenMissing::create, WhenPresent::leave, change);
}

}  // namespace usd
