// Test support: a pipe whose reading end stands in for a console's standard
// input; both ends are closed at the end of its scope. Header-only.
//
//   test_support::Pipe pipe;
//   pipe.write("yes\n");
//   pipe.close_writer();  // end of input after the line
//   auto console = platform::make_default_console(pipe.reader(), out);
#pragma once

#include <unistd.h>

#include <string_view>

#include <gtest/gtest.h>

namespace test_support {

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    close_writer();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  [[nodiscard]] int reader() const { return fds_[0]; }
  void write(std::string_view text) {
    EXPECT_EQ(::write(fds_[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  // Input ends once what was written has been read.
  void close_writer() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

}  // namespace test_support
