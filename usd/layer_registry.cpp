#include "usd/layer_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>
#include <unordered_map>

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

constexpr std::string_view kCrateMagic = "PXR-USDC";

// The text of a layer file. nullopt when the file does not exist.
std::optional<std::string> read_layer_text(const std::string& id) {
  std::error_code ec;
  auto status = std::filesystem::status(id, ec);
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (ec || std::filesystem::is_directory(status)) throw UsdError(id + ": cannot read file");
  const int fd = ::open(id.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw UsdError(id + ": cannot read file");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Room for the whole file at once: growing the text as it comes would copy
  // it again and again and, for a large layer, briefly hold it twice.
  std::string text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw UsdError(id + ": cannot read file");
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Binary crate files are recognised by content, whatever their extension.
  if (std::string_view(text).substr(0, kCrateMagic.size()) == kCrateMagic) {
    throw UsdError(id + ": binary USD (.usdc) is not supported");
  }
  return text;
}

[[noreturn]] void save_failed(const std::filesystem::path& path, std::string_view reason) {
  throw UsdError(path.string() + ": cannot save layer: " + std::string(reason));
}

// A temporary file beside the target; removed unless committed.
class TempFile {
 public:
  explicit TempFile(const std::filesystem::path& target) : target_(target) {
    static std::atomic<unsigned> counter{0};
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    path_ = dir / ("." + target.filename().string() + ".tmp." + std::to_string(::getpid()) + "." +
                   std::to_string(++counter));
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) save_failed(target_, std::strerror(errno));
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void write_all(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        save_failed(target_, std::strerror(errno));
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Syncs, closes and renames over the target.
  void commit() {
    // Keep the permissions of the file being replaced.
    struct stat st {};
    if (::stat(target_.c_str(), &st) == 0) (void)::fchmod(fd_, st.st_mode & 07777);
    if (::fsync(fd_) != 0) save_failed(target_, std::strerror(errno));
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) save_failed(target_, std::strerror(errno));
    if (::rename(path_.c_str(), target_.c_str()) != 0) save_failed(target_, std::strerror(errno));
    committed_ = true;
    // Make the rename itself durable; a failure here loses nothing already written.
    std::filesystem::path dir = target_.parent_path();
    int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
      (void)::fsync(dfd);
      ::close(dfd);
    }
  }

 private:
  std::filesystem::path target_;
  std::filesystem::path path_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace

std::string layer_identifier(const std::filesystem::path& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

std::shared_ptr<Layer> find_or_open_layer(const std::filesystem::path& path) {
  std::string id = layer_identifier(path);
  Registry& r = registry();
  // Held while reading, so two threads opening one file get one object.
  std::lock_guard lock(r.mutex);
  if (auto layer = find_locked(r, id)) return layer;
  std::optional<std::string> text = read_layer_text(id);
  if (!text) return nullptr;
  auto layer = std::make_shared<Layer>(Layer::Key{}, id);
  parse_usda(*text, id, *layer);
  layer->mark_clean();
  register_locked(r, id, layer);
  return layer;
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

namespace {

// Missing folders are made, as OpenUSD's default resolver does on save.
void make_parent_folders(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) save_failed(path, ec.message());
  }
}

// The layer's text streamed into a temporary file, then renamed into place:
// a large layer is never held whole as text.
void write_layer_atomically(const std::filesystem::path& path, const Layer& layer) {
  make_parent_folders(path);
  TempFile temp(path);
  write_usda(layer, [&temp](std::string_view piece) { temp.write_all(piece); });
  temp.commit();
}

}  // namespace

void write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  make_parent_folders(path);
  TempFile temp(path);
  temp.write_all(text);
  temp.commit();
}

std::string anchor_asset_path(const Layer& layer, std::string_view asset) {
  if (asset.empty()) return "";
  std::filesystem::path p{std::string(asset)};
  if (p.is_absolute()) return p.lexically_normal().string();
  std::filesystem::path base =
      layer.is_anonymous() ? std::filesystem::current_path() : layer.real_path().parent_path();
  return (base / p).lexically_normal().string();
}

void Layer::save() {
  if (is_anonymous()) throw UsdError(identifier_ + ": an anonymous layer has no file; use export_to");
  if (!dirty_) return;
  write_layer_atomically(identifier_, *this);
  dirty_ = false;
}

void Layer::export_to(const std::filesystem::path& path) const { write_layer_atomically(path, *this); }

void Layer::reload() {
  if (is_anonymous()) throw UsdError(identifier_ + ": an anonymous layer has no file to reload");
  std::optional<std::string> text = read_layer_text(identifier_);
  if (!text) throw UsdError(identifier_ + ": file not found");
  // Parse into a scratch layer first so that malformed text leaves this
  // layer as it was; then read again into this one (specs point at their layer).
  {
    auto scratch = std::make_shared<Layer>(Key{}, identifier_);
    parse_usda(*text, identifier_, *scratch);
  }
  clear();
  parse_usda(*text, identifier_, *this);
  mark_clean();
}

std::shared_ptr<Layer> Layer::find_or_open(const std::filesystem::path& path) { return find_or_open_layer(path); }

}  // namespace usd
