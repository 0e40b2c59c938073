// Where a save goes: through symbolic links to the file they name, and into
// devices, FIFOs, sockets and open descriptors without replacing them.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/value_text.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"
#include "usd/errors.h"
#include "usd/layer_registry.h"

namespace usd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr std::string_view kOld = "#usda 1.0\n\ndef \"Old\"\n{\n}\n\n";
constexpr std::string_view kNew = "#usda 1.0\n\ndef \"New\"\n{\n}\n\n";

class LayerSave : public ::testing::Test {
 protected:
  // Every entry below the scratch folder, relative, sorted: temporary files
  // left behind would show here.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) out.push_back(e.path().lexically_relative(dir_).string());
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::string read(const fs::path& p) { return test_support::read_text(p); }
  // Reads everything from `fd` until end of input, then closes it.
  static std::string drain(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
  }

  test_support::TempDir tmp_{"usd_save_test"};
  const fs::path& dir_ = tmp_.path();
};

TEST_F(LayerSave, LinksAreSavedThroughAndStayLinks) {
  struct Case {
    const char* name;
    // Link name -> link text, made in this order; "real/a.usda" holds kOld first
    // unless `target_exists` is false.
    std::vector<std::pair<std::string, std::string>> links;
    bool target_exists;
    std::vector<std::string> want_entries;
  };
  const std::string abs_target = (dir_ / "real" / "a.usda").string();
  const Case kCases[] = {
      {"relative link to a layer", {{"out.usda", "real/a.usda"}}, true, {"out.usda", "real", "real/a.usda"}},
      {"absolute link", {{"out.usda", abs_target}}, true, {"out.usda", "real", "real/a.usda"}},
      // out -> links/mid (relative to links/) -> ../real/a.usda
      {"chain across folders",
       {{"links/mid.usda", "../real/a.usda"}, {"out.usda", "links/mid.usda"}},
       true,
       {"links", "links/mid.usda", "out.usda", "real", "real/a.usda"}},
      {"dangling link creates its target", {{"out.usda", "real/a.usda"}}, false, {"out.usda", "real", "real/a.usda"}},
      {"dangling link into a missing folder", {{"out.usda", "made/b.usda"}}, false,
       {"made", "made/b.usda", "out.usda"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    if (c.target_exists) tmp_.write("real/a.usda", kOld);
    for (const auto& [name, text] : c.links) {
      fs::create_directories((dir_ / name).parent_path());
      fs::create_symlink(text, dir_ / name);
    }
    write_file_atomically(dir_ / "out.usda", kNew);
    for (const auto& [name, text] : c.links) {
      EXPECT_TRUE(fs::is_symlink(dir_ / name)) << name;
      EXPECT_EQ(fs::read_symlink(dir_ / name), text) << name;
    }
    EXPECT_EQ(read(dir_ / "out.usda"), kNew);
    EXPECT_THAT(entries(), ElementsAreArray(c.want_entries));  // no temporary file anywhere
  }
}

TEST_F(LayerSave, LayerOpenedThroughALinkSavesAndExportsThroughIt) {
  const fs::path real = tmp_.write("real/a.usda", kOld);
  fs::create_symlink("real/a.usda", dir_ / "link.usda");
  fs::permissions(real, fs::perms(0640));
  auto layer = find_or_open_layer(dir_ / "link.usda");
  layer->define_prim(Path::from_string("/Added"));
  layer->save();
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.usda"));
  EXPECT_THAT(read(real), ::testing::HasSubstr("def \"Added\""));
  EXPECT_EQ(fs::status(real).permissions(), fs::perms(0640));  // the replaced file's mode is kept
  // The stamp recorded by the save is the file now behind the link.
  EXPECT_EQ(layer->file_stamp(), current_file_stamp(dir_ / "link.usda"));
  EXPECT_EQ(layer->file_stamp(), current_file_stamp(real));

  fs::create_symlink("real/copy.usda", dir_ / "copy_link.usda");
  layer->export_to(dir_ / "copy_link.usda");
  EXPECT_TRUE(fs::is_symlink(dir_ / "copy_link.usda"));
  EXPECT_EQ(read(dir_ / "real" / "copy.usda"), read(real));
}

TEST_F(LayerSave, BadTargetsFailNamingThePathAndWriteNothing) {
  const fs::path folder = dir_ / "folder.usda";
  fs::create_directories(folder);
  fs::create_symlink("folder.usda", dir_ / "to_folder.usda");
  fs::create_symlink("loop_b.usda", dir_ / "loop_a.usda");
  fs::create_symlink("loop_a.usda", dir_ / "loop_b.usda");
  struct Case {
    fs::path path;
    std::string reason;
  };
  const Case kCases[] = {
      {folder, "Is a directory"},                          // a folder is never replaced
      {dir_ / "to_folder.usda", "Is a directory"},         // nor one behind a link
      {dir_ / "loop_a.usda", "Too many levels of symbolic links"},  // links naming each other
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_THAT([&] { write_file_atomically(c.path, kNew); },
                ThrowsMessage<UsdError>(StrEq(c.path.string() + ": cannot save layer: " + c.reason)));
  }
  EXPECT_THAT(entries(), ElementsAreArray({"folder.usda", "loop_a.usda", "loop_b.usda", "to_folder.usda"}));
}

// A save onto a file the user may not write fails and leaves it as it was
// (a read-only run file or frozen release stays), also through a link;
// the rename alone would need only the folder's permission.
TEST_F(LayerSave, FilesTheUserMayNotWriteAreNotReplaced) {
  const fs::path read_only = tmp_.write("frozen.usda", kOld);
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::create_symlink("frozen.usda", dir_ / "to_frozen.usda");
  const fs::path writable = tmp_.write("open.usda", kOld);
  test_support::share_with_unprivileged_user(dir_);
  const test_support::UnprivilegedRun run = test_support::run_unprivileged([&] {
    std::string messages;
    for (const fs::path& target : {read_only, dir_ / "to_frozen.usda"}) {
      try {
        write_file_atomically(target, kNew);
        messages += "saved\n";
      } catch (const UsdError& e) {
        messages += std::string(e.what()) + "\n";
      }
    }
    write_file_atomically(writable, kNew);
    return messages;
  });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.result, read_only.string() + ": cannot save layer: no write permission for existing output file\n" +
                            (dir_ / "to_frozen.usda").string() +
                            ": cannot save layer: no write permission for existing output file\n");
  EXPECT_EQ(read(read_only), kOld);
  EXPECT_EQ(read(writable), kNew);
  EXPECT_THAT(entries(), ElementsAreArray({"frozen.usda", "open.usda", "to_frozen.usda"}));
}

TEST_F(LayerSave, FifoIsWrittenIntoAndStaysAFifo) {
  const fs::path fifo = dir_ / "pipe.usda";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("pipe.usda", dir_ / "to_pipe.usda");
  for (const fs::path& target : {fifo, dir_ / "to_pipe.usda"}) {
    SCOPED_TRACE(target.string());
    std::string got;
    std::thread reader([&] { got = drain(::open(fifo.c_str(), O_RDONLY | O_CLOEXEC)); });
    write_file_atomically(target, kNew);
    reader.join();
    EXPECT_EQ(got, kNew);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
  }
  EXPECT_THAT(entries(), ElementsAreArray({"pipe.usda", "to_pipe.usda"}));
}

TEST_F(LayerSave, SocketIsWrittenIntoAndStaysASocket) {
  const fs::path path = dir_ / "sock.usda";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  std::string got;
  std::thread reader([&] { got = drain(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); });
  write_file_atomically(path, kNew);
  reader.join();
  ::close(listener);
  EXPECT_EQ(got, kNew);
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(path)));
}

TEST_F(LayerSave, DeviceNodeIsWrittenIntoAndStaysADevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a device node needs root";
  // A null device of our own, so that a wrong save could never replace the
  // machine's /dev/null.
  const fs::path device = dir_ / "null";
  if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) != 0) {
    GTEST_SKIP() << "mknod is not allowed here: " << std::strerror(errno);
  }
  write_file_atomically(device, kNew);
  struct stat st {};
  ASSERT_EQ(::lstat(device.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_rdev, ::makedev(1, 3));
  EXPECT_THAT(entries(), ElementsAreArray({"null"}));
  // A layer saved to a device has no stamp: nothing on disk to compare with.
  EXPECT_EQ(current_file_stamp(device), std::nullopt);
}

TEST_F(LayerSave, OwnDescriptorLinksWriteThroughTheDescriptor) {
  // -o /dev/stdout: stdout may be a pipe (written into) or a file opened for
  // appending (appended to, never replaced).
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const std::string pipe_link = "/dev/fd/" + base::integer_text(std::int64_t{pipe_fds[1]});
  write_file_atomically(pipe_link, kNew);
  ASSERT_EQ(::write(pipe_fds[1], "!", 1), 1);  // still open for its owner
  ::close(pipe_fds[1]);
  EXPECT_EQ(drain(pipe_fds[0]), std::string(kNew) + "!");

  const fs::path log = tmp_.write("log.txt", "head\n");
  const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat before {};
  ASSERT_EQ(::stat(log.c_str(), &before), 0);
  write_file_atomically("/proc/self/fd/" + base::integer_text(std::int64_t{fd}), kNew);
  ::close(fd);
  struct stat after {};
  ASSERT_EQ(::stat(log.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // the same file, not a new one renamed over it
  EXPECT_EQ(read(log), "head\n" + std::string(kNew));
}

}  // namespace
}  // namespace usd
