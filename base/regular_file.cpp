#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>

#include "base/errors.h"

namespace base {

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

int FileDescriptor::close() noexcept { return ::close(std::exchange(fd_, -1)); }

namespace {

// `path` opened read-only with `flags` added; empty when nothing is there.
// Kinds that cannot be read at all are "not a regular file".
FileDescriptor open_to_read(const std::filesystem::path& path, int flags) {
  // O_NOCTTY: a terminal named by mistake never becomes our controlling one.
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | flags));
  if (!fd) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return {};
    // A directory opens read-only on Linux; other kinds that cannot be opened
    // at all (a socket: ENXIO) are still "not a regular file".
    if (err == ENXIO || err == EISDIR) throw RuntimeError(path.string() + ": not a regular file");
    throw RuntimeError(path.string() + ": cannot read file: " + std::strerror(err));
  }
  return fd;
}

}  // namespace

FileDescriptor open_regular_file(const std::filesystem::path& path) {
  FileDescriptor fd = open_to_read(path, O_NONBLOCK);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    throw RuntimeError(path.string() + ": cannot read file: " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw RuntimeError(path.string() + ": not a regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    throw RuntimeError(path.string() + ": cannot read file: " + std::strerror(errno));
  }
  return fd;
}

FileDescriptor open_stream_file(const std::filesystem::path& path) { return open_to_read(path, 0); }

FileDescriptor open_existing_regular_file(const std::filesystem::path& path) {
  FileDescriptor fd = open_regular_file(path);
  if (!fd) throw FileNotFoundError("No such file: " + path.string());
  return fd;
}

std::uint64_t whole_read_limit() {
  std::uint64_t limit = std::numeric_limits<std::string::size_type>::max() / 2;
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) {
    const std::uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    limit = std::min(limit, (static_cast<std::uint64_t>(info.totalram) + info.totalswap) * unit);
  }
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit rl {};
    if (::getrlimit(resource, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) {
      limit = std::min(limit, static_cast<std::uint64_t>(rl.rlim_cur));
    }
  }
  return limit;
}

}  // namespace base
