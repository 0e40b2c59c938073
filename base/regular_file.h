// The one way the system opens a file it reads or edits (a layer, an STL
// mesh, a run file, a release): only a regular file, looked at without
// blocking.
//
//   base::FileDescriptor fd = base::open_regular_file(path);
//   if (!fd) { /* no such file */ }
//   // read(fd.get(), ...): blocking reads of a regular file
//
// A FIFO, a device, a socket or a directory is refused with
// base::RuntimeError "<path>: not a regular file". The file is opened with
// O_NONBLOCK, so a FIFO without a writer cannot hold the caller, and it is
// looked at on the open descriptor (fstat), so a file swapped for a FIFO after
// a caller looked at its path is refused too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

namespace base {

// A descriptor closed at the end of its scope; -1 holds none.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  [[nodiscard]] int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  // Closes now; the result of close() (it can report a delayed write error).
  int close() noexcept;

 private:
  int fd_ = -1;
};

// `path` opened read-only when it is a regular file; an empty descriptor when
// nothing is there (ENOENT, or a path through a non-folder: ENOTDIR). Throws
// base::RuntimeError "<path>: not a regular file" for anything else that
// exists, and "<path>: cannot read file: <system's reason>" when it cannot be
// opened or looked at (permission, too many links, ...). The descriptor reads
// blocking, as a regular file always does.
[[nodiscard]] FileDescriptor open_regular_file(const std::filesystem::path& path);

// As open_regular_file, but a missing file is base::FileNotFoundError
// "No such file: <path>".
[[nodiscard]] FileDescriptor open_existing_regular_file(const std::filesystem::path& path);

// For a command's own input only: `path` opened read-only as open_regular_file
// opens it, but a FIFO or device the user named (a pipe, /dev/stdin) is
// opened too, blocking (a FIFO waits for its writer). The caller looks at what
// it got; nothing the system edits is opened this way.
[[nodiscard]] FileDescriptor open_stream_file(const std::filesystem::path& path);

// The most bytes a read of a whole file (or of a stream to its end) may hold
// in memory: the machine's memory and swap, or less when the process's
// address-space or data limit is lower. A file claiming more cannot be held
// and is refused before anything is allocated for it ("<path>: cannot read
// file: File too large", the system's words for EFBIG).
[[nodiscard]] std::uint64_t whole_read_limit();

}  // namespace base
