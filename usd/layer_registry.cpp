#include "usd/layer_registry.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/regular_file.h"
#include "base/value_text.h"
#include "usd/crate/reader.h"
#include "usd/crate/writer.h"
#include "usd/detail/huge_pages.h"
#include "usd/detail/save_temporaries.h"
#include "usd/errors.h"
#include "usd/usda_parser.h"
#include "usd/usda_writer.h"

namespace usd {
namespace {

// Open layers by identifier. Weak pointers: the registry never keeps a layer
// alive, so a layer nobody holds is read again from its file next time.
struct Registry {
  std::mutex mutex;
  std::unordered_map<std::string, std::weak_ptr<Layer>> layers;
};

Registry& registry() {
  static Registry r;
  return r;
}

// Caller holds the mutex.
std::shared_ptr<Layer> find_locked(Registry& r, const std::string& id) {
  auto it = r.layers.find(id);
  if (it == r.layers.end()) return nullptr;
  if (auto layer = it->second.lock()) return layer;
  r.layers.erase(it);
  return nullptr;
}

// Caller holds the mutex. Dropping expired entries here keeps the map as
// small as the set of open layers.
void register_locked(Registry& r, const std::string& id, const std::shared_ptr<Layer>& layer) {
  for (auto it = r.layers.begin(); it != r.layers.end();) {
    it = it->second.expired() ? r.layers.erase(it) : std::next(it);
  }
  r.layers[id] = layer;
}

// A descriptor closed at the end of its scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  // Closes now; the result of close() (it can report a delayed write error).
  int close() { return ::close(std::exchange(fd_, -1)); }

 private:
  int fd_;
};

std::optional<FileStamp> stamp_of(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  constexpr std::int64_t kNano = 1'000'000'000;
  return FileStamp{.device = static_cast<std::uint64_t>(st.st_dev),
                   .inode = static_cast<std::uint64_t>(st.st_ino),
                   .size = static_cast<std::int64_t>(st.st_size),
                   .mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * kNano + st.st_mtim.tv_nsec,
                   .ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * kNano + st.st_ctim.tv_nsec};
}

struct LayerFile {
  std::string text;
  std::optional<FileStamp> stamp;
};

// Which files a read takes.
enum class Source {
  regular,  // a regular file only (base::open_regular_file): never blocks
  stream,   // also a FIFO or character device the user named (a pipe, /dev/stdin), read to its end
};

[[noreturn]] void cannot_read(const std::string& id, int err) {
  throw UsdError(id + ": cannot read file: " + std::strerror(err));
}

// The text of a layer file and the stamp of the very file it came from (taken
// on the open descriptor, so a save renamed in meanwhile cannot be mistaken
// for what was read). nullopt when the file does not exist. Anything but a
// regular file is refused ("<path>: not a regular file") without blocking,
// unless `source` admits streams. Nothing is allocated for a file larger than
// the process could hold, and a stream stops at that size: both are
// "<path>: cannot read file: File too large".
std::optional<LayerFile> read_layer_file(const std::string& id, Source source) {
  base::FileDescriptor fd;
  try {
    fd = source == Source::regular ? base::open_regular_file(id) : base::open_stream_file(id);
  } catch (const base::RuntimeError& e) {
    throw UsdError(e.what());
  }
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) cannot_read(id, errno);
  if (S_ISDIR(st.st_mode) || S_ISSOCK(st.st_mode)) throw UsdError(id + ": not a regular file");
  const std::uint64_t limit = base::whole_read_limit();
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > limit) cannot_read(id, EFBIG);
  LayerFile file{.text = {}, .stamp = stamp_of(st)};
  // The whole file in one read, straight into a text sized from the file:
  // growing the text as it comes would copy it again and again and, for a
  // large layer, briefly hold it twice. A file that is not regular (a FIFO,
  // a device) or that grows meanwhile is read on in pieces.
  std::size_t size = 0;
  // One byte more than a regular file holds, so that its end is seen without
  // moving the text.
  std::size_t want = S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
  for (;;) {
    if (size == want) want = size + 65536;  // a file that grew, or one of unknown size
    if (want > limit) cannot_read(id, EFBIG);
    if (file.text.size() < want) {
      try {
        file.text.reserve(want);
      } catch (const std::bad_alloc&) {
        cannot_read(id, ENOMEM);
      } catch (const std::length_error&) {
        cannot_read(id, EFBIG);
      }
      detail::prefer_huge_pages(file.text.data(), file.text.capacity());
      file.text.resize(want);
    }
    const ssize_t n = ::read(fd.get(), file.text.data() + size, want - size);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      cannot_read(id, errno);
    }
    size += static_cast<std::size_t>(n);
  }
  file.text.resize(size);
  return file;
}

// Fills `layer` from a file's bytes: binary crate files are recognised by
// content, whatever their extension; anything else is USDA text.
void read_layer_data(std::string_view data, const std::string& id, Layer& layer) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  // A ".usdc" file that is not USDA text (text files so named were always
  // read, and stay readable) is crate: an empty or damaged one is a crate
  // error, never text that lacks its header.
  const bool named_crate = std::filesystem::path(id).extension() == ".usdc" && !data.starts_with("#usda");
  if (crate::is_crate(bytes) || named_crate) {
    crate::read_crate(bytes, id, layer);
  } else {
    parse_usda(data, id, layer);
    layer.set_file_format(FileFormat::text);
  }
}

[[noreturn]] void save_failed(const std::filesystem::path& path, std::string_view reason) {
  throw UsdError(path.string() + ": cannot save layer: " + std::string(reason));
}

void write_all(int fd, std::string_view text, const std::filesystem::path& shown) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      save_failed(shown, std::strerror(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Hands the text to be saved to `sink`, in order, in one or more pieces.
using TextSource = std::function<void(const std::function<void(std::string_view)>& sink)>;

// Where a save goes. `replace`: a regular file, or nothing yet: a new file is
// renamed over `file`. `direct`: a device, FIFO, socket or open descriptor:
// the text is written into it, and it stays what it is.
struct SaveTarget {
  enum class Kind { replace, direct } kind;
  std::filesystem::path file;
};

// Links in /proc/<pid>/fd (and so /dev/stdout, /dev/fd/<n>) name open
// descriptors, not paths: their text may be "pipe:[1234]", and only opening
// the link itself reaches the file.
bool is_descriptor_link(const std::filesystem::path& link) {
  std::filesystem::path dir = link.parent_path();
  struct statfs fs {};
  return ::statfs(dir.empty() ? "." : dir.c_str(), &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Follows symbolic links one at a time (the kernel's own limit of 40), so that
// a link whose target does not exist yet still names the file to create, and
// a save renames over the file a link points to instead of over the link.
SaveTarget resolve_save_target(const std::filesystem::path& path) {
  constexpr int kMaxLinks = 40;
  std::filesystem::path file = path;
  for (int links = 0;; ++links) {
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      if (errno == ENOENT) return {SaveTarget::Kind::replace, file};
      save_failed(path, std::strerror(errno));
    }
    if (S_ISREG(st.st_mode)) return {SaveTarget::Kind::replace, file};
    if (S_ISDIR(st.st_mode)) save_failed(path, std::strerror(EISDIR));
    if (!S_ISLNK(st.st_mode) || is_descriptor_link(file)) return {SaveTarget::Kind::direct, file};
    if (links == kMaxLinks) save_failed(path, std::strerror(ELOOP));
    std::error_code ec;
    const std::filesystem::path target = std::filesystem::read_symlink(file, ec);
    if (ec) save_failed(path, ec.message());
    // A relative link is relative to the folder that holds it.
    file = target.is_absolute() ? target : file.parent_path() / target;
  }
}

// The descriptor number when `link` is this process's own /proc/<pid>/fd/<n>.
std::optional<int> own_descriptor(const std::filesystem::path& link) {
  std::error_code ec;
  const std::filesystem::path dir = std::filesystem::canonical(link.parent_path(), ec);
  const std::filesystem::path own =
      std::filesystem::path("/proc") / base::integer_text(std::int64_t{::getpid()}) / "fd";
  if (ec || dir != own) return std::nullopt;
  const std::string name = link.filename().string();
  int fd = 0;
  const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), fd);
  if (err != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return fd;
}

// Writes into a file that must stay what it is.
void write_directly(const std::filesystem::path& shown, const std::filesystem::path& file, const TextSource& text) {
  // One of our own descriptors (-o /dev/stdout): write through it, so that
  // its offset and append mode hold, and leave it open.
  if (std::optional<int> own = own_descriptor(file)) {
    text([&](std::string_view piece) { write_all(*own, piece, shown); });
    return;
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) save_failed(shown, std::strerror(errno));
  int raw = -1;
  if (S_ISSOCK(st.st_mode)) {
    // A socket file cannot be opened, only connected to.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = file.string();
    if (name.size() >= sizeof address.sun_path) save_failed(shown, std::strerror(ENAMETOOLONG));
    std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
    raw = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (raw >= 0 && ::connect(raw, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      const int err = errno;
      ::close(raw);
      save_failed(shown, std::strerror(err));
    }
  } else {
    // A regular file reached through another process's descriptor link is
    // appended to, as that descriptor's writes would be.
    raw = ::open(file.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (S_ISREG(st.st_mode) ? O_APPEND : 0));
  }
  if (raw < 0) save_failed(shown, std::strerror(errno));
  Fd fd(raw);
  text([&](std::string_view piece) { write_all(fd.get(), piece, shown); });
  if (fd.close() != 0) save_failed(shown, std::strerror(errno));
}

// How many names a save tries for its temporary file before it gives up.
constexpr int kTemporaryNameAttempts = 100;

// 64 random bits as hex, for a temporary's name when its first name is taken.
std::string random_suffix() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    // No entropy yet (early boot): the clock and the address of a local
    // still differ between the attempts of one save and between processes.
    bits = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (reinterpret_cast<std::uintptr_t>(&bits) << 16);
  }
  char text[17];
  const auto [end, err] = std::to_chars(text, text + 16, bits, 16);
  return std::string(text, end);
}

// Takes the writer's lock on a new temporary file. False when a cleaner got
// there first: it holds the file or has already removed it, so the name must
// be given up. On a file system without flock the temporary stays unlocked,
// and no cleaner can lock it either.
bool hold_temporary(int fd) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  struct stat st {};
  return ::fstat(fd, &st) != 0 || st.st_nlink > 0;
}

// A temporary file beside the target, locked (flock) by its writer until it
// is renamed or removed; removed unless committed.
class TempFile {
 public:
  // `target` is the file to replace; errors name `shown`, the path asked for.
  TempFile(const std::filesystem::path& target, const std::filesystem::path& shown)
      : target_(target), shown_(shown) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    const std::string first = "." + target.filename().string() + ".tmp." + std::to_string(::getpid()) + "." +
                              std::to_string(++counter);
    // Process ids repeat (a command is pid 1 in every container it runs in),
    // so the first name may be taken by the temporary of a save that was
    // killed; the name then gets a random suffix.
    for (int attempt = 1;; ++attempt) {
      path_ = dir / (attempt == 1 ? first : first + "." + random_suffix());
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0 && (errno != EEXIST || attempt == kTemporaryNameAttempts)) save_failed(shown_, std::strerror(errno));
      if (fd < 0) continue;
      if (hold_temporary(fd)) {
        fd_ = fd;
        break;
      }
      // A cleaner removes it; nothing of ours is in it.
      ::close(fd);
      if (attempt == kTemporaryNameAttempts) save_failed(shown_, std::strerror(EEXIST));
    }
  }
  ~TempFile() {
    // Removed while still locked, so that no cleaner takes it meanwhile and
    // no later file of the same name is removed instead.
    if (!committed_) ::unlink(path_.c_str());
    if (fd_ >= 0) ::close(fd_);
    if (lock_ >= 0) ::close(lock_);
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void write_all(std::string_view text) { usd::write_all(fd_, text, shown_); }

  // Syncs, closes and renames over the target; returns the stamp of the file
  // now in place.
  std::optional<FileStamp> commit() {
    // Keep the permissions of the file being replaced.
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0) (void)::fchmod(fd_, st.st_mode & 07777);
    if (::fsync(fd_) != 0) save_failed(shown_, std::strerror(errno));
    // A handle on the new file that needs no read permission, to stamp it
    // after the rename (which may change its ctime).
    Fd handle(::open(path_.c_str(), O_PATH | O_CLOEXEC));
    // The writer's lock belongs to the open file, not to this descriptor: a
    // second descriptor keeps it held past the close, until the rename.
    lock_ = ::dup(fd_);
    if (lock_ < 0) save_failed(shown_, std::strerror(errno));
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) save_failed(shown_, std::strerror(errno));
    if (::rename(path_.c_str(), target_.c_str()) != 0) save_failed(shown_, std::strerror(errno));
    committed_ = true;
    ::close(std::exchange(lock_, -1));
    // Make the rename itself durable; a failure here loses nothing already written.
    std::filesystem::path dir = target_.parent_path();
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
    struct stat saved {};
    if (handle.get() < 0 || ::fstat(handle.get(), &saved) != 0) return std::nullopt;
    return stamp_of(saved);
  }

 private:
  std::filesystem::path target_;
  std::filesystem::path shown_;
  std::filesystem::path path_;
  int fd_ = -1;
  int lock_ = -1;  // holds the writer's lock from the close to the rename
  bool committed_ = false;
};

// True when `name` is the name of a temporary of a save of the file named
// `file_name`: ".<file name>.tmp.<pid>.<n>", maybe with ".<hex>" after it.
bool is_save_temporary_name(std::string_view name, std::string_view file_name) {
  const std::string prefix = "." + std::string(file_name) + ".tmp.";
  if (name.substr(0, prefix.size()) != prefix) return false;
  name.remove_prefix(prefix.size());
  auto take = [&name](bool hex) {
    std::size_t n = 0;
    while (n < name.size() && (hex ? std::isxdigit(static_cast<unsigned char>(name[n])) != 0
                                   : std::isdigit(static_cast<unsigned char>(name[n])) != 0)) {
      ++n;
    }
    name.remove_prefix(n);
    return n > 0;
  };
  auto dot = [&name] {
    if (name.empty() || name.front() != '.') return false;
    name.remove_prefix(1);
    return true;
  };
  if (!take(false) || !dot() || !take(false)) return false;
  if (name.empty()) return true;
  return dot() && take(true) && name.empty();
}

// Removes `temp` when nobody holds it and it is still the file of that name.
void remove_if_orphaned(const std::filesystem::path& temp) {
  struct stat named {};
  // Only regular files are opened: opening a device can do things.
  if (::lstat(temp.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return;
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int raw = ::open(temp.c_str(), O_RDONLY | kFlags);
  if (raw < 0 && errno == EACCES) raw = ::open(temp.c_str(), O_WRONLY | kFlags);  // kept the mode of a write-only file
  if (raw < 0) return;
  Fd fd(raw);
  struct stat held {};
  if (::fstat(fd.get(), &held) != 0 || !S_ISREG(held.st_mode)) return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;  // a live writer's, or no locks here
  // Its writer may have renamed it away after we opened it, and a new save
  // may have taken the name since.
  if (::lstat(temp.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) return;
  (void)::unlink(temp.c_str());
}

}  // namespace

namespace detail {

void remove_orphaned_save_temporaries(const std::filesystem::path& file) {
  std::filesystem::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  const std::string file_name = file.filename().string();
  std::error_code ec;
  std::vector<std::filesystem::path> found;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_save_temporary_name(it->path().filename().string(), file_name)) found.push_back(it->path());
  }
  for (const std::filesystem::path& temp : found) remove_if_orphaned(temp);
}

}  // namespace detail

namespace {

// write_file_atomically, with the stamp of the file written (nullopt for a
// direct write). The text is written as `text` hands it on, so a layer
// streamed by the writer is never held whole.
std::optional<FileStamp> write_file(const std::filesystem::path& path, const TextSource& text) {
  const SaveTarget target = resolve_save_target(path);
  if (target.kind == SaveTarget::Kind::direct) {
    write_directly(path, target.file, text);
    return std::nullopt;
  }
  // Missing folders are made, as OpenUSD's default resolver does on save.
  const std::filesystem::path dir = target.file.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) save_failed(path, ec.message());
  }
  // An existing file is replaced only when the user may write it, as
  // OpenUSD refuses: the rename alone would need only the folder's permission,
  // and a file made read-only (a frozen release, a finished run) must stay.
  struct stat existing {};
  if (::stat(target.file.c_str(), &existing) == 0 &&
      ::faccessat(AT_FDCWD, target.file.c_str(), W_OK, AT_EACCESS) != 0) {
    save_failed(path, errno == EACCES || errno == EPERM ? "no write permission for existing output file"
                                                         : std::strerror(errno));
  }
  TempFile temp(target.file, path);
  text([&temp](std::string_view piece) { temp.write_all(piece); });
  return temp.commit();
}

}  // namespace

std::string layer_identifier(const std::filesystem::path& path) {
  // A relative path needs the current folder, which may have been removed.
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) throw UsdError(path.string() + ": cannot find the current folder: " + ec.message());
  return absolute.lexically_normal().string();
}

namespace {

// The registered layer of `path`, or the one `read` makes of its file,
// registered; nullptr when there is no file. The registry's lock is held
// while reading, so two threads opening one file get one object.
template <class Read>
std::shared_ptr<Layer> find_or_read_layer(const std::filesystem::path& path, Read read) {
  std::string id = layer_identifier(path);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (auto layer = find_locked(r, id)) return layer;
  std::shared_ptr<Layer> layer = read(id);
  if (layer) register_locked(r, id, layer);
  return layer;
}

// A new layer holding what `file` holds, clean (its stamp is set by the caller).
std::shared_ptr<Layer> layer_of_file(const std::string& id, const LayerFile& file) {
  auto layer = std::make_shared<Layer>(Layer::Key{}, id);
  read_layer_data(file.text, id, *layer);
  layer->mark_clean();
  return layer;
}

}  // namespace

std::shared_ptr<Layer> find_or_open_layer(const std::filesystem::path& path) {
  return find_or_read_layer(path, [](const std::string& id) -> std::shared_ptr<Layer> {
    std::optional<LayerFile> file = read_layer_file(id, Source::regular);
    if (!file) return nullptr;
    std::shared_ptr<Layer> layer = layer_of_file(id, *file);
    layer->file_stamp_ = file->stamp;
    return layer;
  });
}

std::shared_ptr<Layer> find_or_open_layer_or_stream(const std::filesystem::path& path) {
  return find_or_read_layer(path, [](const std::string& id) -> std::shared_ptr<Layer> {
    std::optional<LayerFile> file = read_layer_file(id, Source::stream);
    if (!file) return nullptr;
    std::shared_ptr<Layer> layer = layer_of_file(id, *file);
    layer->file_stamp_ = file->stamp;
    return layer;
  });
}

std::shared_ptr<Layer> find_layer(const std::filesystem::path& path) {
  std::string id = layer_identifier(path);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  return find_locked(r, id);
}

std::shared_ptr<Layer> create_new_layer(const std::filesystem::path& path) {
  std::string id = layer_identifier(path);
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  if (find_locked(r, id)) throw UsdError(id + ": layer is already open");
  std::error_code ec;
  if (std::filesystem::exists(id, ec)) throw UsdError(id + ": file already exists");
  auto layer = std::make_shared<Layer>(Layer::Key{}, id);
  layer->mark_dirty();
  register_locked(r, id, layer);
  return layer;
}

void write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  (void)write_file(path, [text](const auto& sink) { sink(text); });
}

void remove_orphaned_save_temporaries(const std::filesystem::path& path) {
  const SaveTarget target = resolve_save_target(path);
  if (target.kind == SaveTarget::Kind::replace) detail::remove_orphaned_save_temporaries(target.file);
}

std::optional<FileStamp> current_file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return stamp_of(st);
}

std::string anchor_asset_path(const Layer& layer, std::string_view asset) {
  if (asset.empty()) return "";
  std::filesystem::path p{std::string(asset)};
  if (p.is_absolute()) return p.lexically_normal().string();
  std::filesystem::path base = layer.real_path().parent_path();
  if (layer.is_anonymous()) {
    std::error_code ec;
    base = std::filesystem::current_path(ec);
    if (ec) throw UsdError(std::string(asset) + ": cannot find the current folder: " + ec.message());
  }
  return (base / p).lexically_normal().string();
}

namespace {

// The format a layer is saved in: crate for a ".usdc" name, text for a
// ".usda" one, and for any other name (".usd") the format the layer was read
// from, as OpenUSD keeps a ".usd" file's format.
FileFormat save_format(const Layer& layer, const std::filesystem::path& target) {
  const std::filesystem::path ext = target.extension();
  if (ext == ".usdc") return FileFormat::crate;
  if (ext == ".usda") return FileFormat::text;
  return layer.file_format();
}

// The bytes of `layer` in `format`, handed to the sink: text streamed in
// pieces, a crate file whole (its sections come after the values they index).
// Content crate cannot hold is an error naming `target` and the spec.
TextSource layer_bytes(const Layer& layer, FileFormat format, const std::filesystem::path& target) {
  if (format == FileFormat::crate) {
    return [&layer, target](const auto& sink) {
      std::string bytes;
      try {
        bytes = crate::write_crate(layer);
      } catch (const UsdError& e) {
        save_failed(target, e.what());
      }
      sink(bytes);
    };
  }
  return [&layer](const auto& sink) { write_usda(layer, sink); };
}

}  // namespace

void Layer::save() {
  if (is_anonymous()) throw UsdError(identifier_ + ": an anonymous layer has no file; use export_to");
  if (!dirty_) return;
  const FileFormat format = save_format(*this, identifier_);
  file_stamp_ = write_file(identifier_, layer_bytes(*this, format, identifier_));
  file_format_ = format;
  dirty_ = false;
}

void Layer::export_to(const std::filesystem::path& path) const {
  (void)write_file(path, layer_bytes(*this, save_format(*this, path), path));
}

void Layer::reload() {
  if (is_anonymous()) throw UsdError(identifier_ + ": an anonymous layer has no file to reload");
  std::optional<LayerFile> file = read_layer_file(identifier_, Source::regular);
  if (!file) throw UsdError(identifier_ + ": file not found");
  // Parse into a scratch layer first so that malformed text leaves this
  // layer as it was; then read again into this one (specs point at their layer).
  {
    auto scratch = std::make_shared<Layer>(Key{}, identifier_);
    read_layer_data(file->text, identifier_, *scratch);
  }
  clear();
  read_layer_data(file->text, identifier_, *this);
  mark_clean();
  file_stamp_ = file->stamp;
}

std::shared_ptr<Layer> Layer::find_or_open(const std::filesystem::path& path) { return find_or_open_layer(path); }

}  // namespace usd
