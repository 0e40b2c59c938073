#include "base/regular_file.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors.h"
#include "tests/support/temp_dir.h"

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

TEST(RegularFile, OpensARegularFileAndReportsAMissingOne) {
  test_support::TempDir dir;
  const std::filesystem::path file = dir.path() / "a.txt";
  std::ofstream(file) << "text";
  base::FileDescriptor fd = base::open_regular_file(file);
  ASSERT_TRUE(fd);
  char buf[8] = {};
  EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 4);

  EXPECT_FALSE(base::open_regular_file(dir.path() / "missing.txt"));
  EXPECT_FALSE(base::open_regular_file(file / "below"));  // ENOTDIR
  EXPECT_THAT([&] { (void)base::open_existing_regular_file(dir.path() / "missing.txt"); },
              ThrowsMessage<base::FileNotFoundError>(StrEq("No such file: " + (dir.path() / "missing.txt").string())));
}

// A FIFO with no writer would block a plain open; a device, a folder or a
// socket is no file to read either. Each is refused at once.
TEST(RegularFile, RefusesEverythingElseWithoutBlocking) {
  test_support::TempDir dir;
  const std::filesystem::path fifo = dir.path() / "pipe.usda";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::filesystem::path folder = dir.path() / "folder.usda";
  std::filesystem::create_directory(folder);
  const std::filesystem::path socket_path = dir.path() / "sock";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (const std::filesystem::path& p : {fifo, folder, socket_path, std::filesystem::path("/dev/zero")}) {
    EXPECT_THAT([&] { (void)base::open_regular_file(p); },
                ThrowsMessage<base::RuntimeError>(StrEq(p.string() + ": not a regular file")))
        << p;
  }
  ::close(s);
}

TEST(RegularFile, AFileThatCannotBeReadGivesTheSystemsReason) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file whatever its mode";
  test_support::TempDir dir;
  const std::filesystem::path file = dir.path() / "secret.txt";
  std::ofstream(file) << "text";
  std::filesystem::permissions(file, std::filesystem::perms::none);
  EXPECT_THAT([&] { (void)base::open_regular_file(file); },
              ThrowsMessage<base::RuntimeError>(StrEq(file.string() + ": cannot read file: Permission denied")));
}

}  // namespace
