#include "base/regular_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "tests/support/temp_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(RegularFile, OpensOnlyRegularFilesWithoutBlocking) {
  test_support::TempDir dir("regular_file_test");
  const fs::path file = dir.write("a.usda", "text");
  FileDescriptor fd = open_regular_file(file);
  ASSERT_TRUE(fd);
  char buffer[8] = {};
  EXPECT_EQ(::read(fd.get(), buffer, sizeof buffer), 4);

  EXPECT_FALSE(open_regular_file(dir / "missing.usda"));
  EXPECT_FALSE(open_regular_file(file / "below"));  // through a file: ENOTDIR
  EXPECT_THAT([&] { (void)open_existing_regular_file(dir / "missing.usda"); },
              ThrowsMessage<FileNotFoundError>(StrEq("No such file: " + (dir / "missing.usda").string())));

  // A FIFO without a writer would hold a blocking open for ever.
  const fs::path fifo = dir / "pipe.usda";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socket_file = dir / "socket.usda";
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_file.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  fs::create_directory(dir / "folder.usda");
  fs::create_symlink(fifo, dir / "link.usda");
  for (const fs::path& path : {fifo, socket_file, dir / "folder.usda", dir / "link.usda", fs::path("/dev/null")}) {
    SCOPED_TRACE(path);
    EXPECT_THAT([&] { (void)open_regular_file(path); },
                ThrowsMessage<RuntimeError>(StrEq(path.string() + ": not a regular file")));
  }
  ::close(sock);
}

TEST(RegularFile, WholeReadsAreBoundedByWhatTheMachineHolds) {
  const std::uint64_t limit = whole_read_limit();
  EXPECT_GT(limit, std::uint64_t{1} << 26);  // any machine holds a layer of 64 MiB
  EXPECT_LT(limit, std::uint64_t{1} << 50);  // and none a sparse file of a PiB
}

}  // namespace
}  // namespace base
