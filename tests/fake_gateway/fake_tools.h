// Test support: stand-in command-line tools (docker, lsof) written as small
// shell scripts into a temporary folder that a test puts first on PATH.
// Each script appends its arguments to "<name>.args" (one per line, each call
// ended by "--end--"), prints the texts the test chose and exits as told.
//
//   fake_tools::TempDir dir;
//   fake_tools::write_fake_command(dir.path(), "docker", {{"ps", {.out = "a\nb\n"}}});
//   fake_tools::ScopedPathPrefix path(dir.path());
//   ... code under test runs "docker" ...
//   auto calls = fake_tools::recorded_calls(dir.path(), "docker");
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace fake_tools {

using test_support::TempDir;

// Puts `dir` first on the process's PATH for the life of this object.
class ScopedPathPrefix {
 public:
  explicit ScopedPathPrefix(const std::filesystem::path& dir) {
    const char* old = std::getenv("PATH");
    if (old) old_ = old;
    const std::string value = dir.string() + (old_ ? ":" + *old_ : std::string());
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPathPrefix() {
    if (old_) ::setenv("PATH", old_->c_str(), 1);
    else ::unsetenv("PATH");
  }
  ScopedPathPrefix(const ScopedPathPrefix&) = delete;
  ScopedPathPrefix& operator=(const ScopedPathPrefix&) = delete;

 private:
  std::optional<std::string> old_;
};

// Sets (or, with no value, removes) an environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    const char* old = std::getenv(name_.c_str());
    if (old) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// What one call of a fake command does.
struct Behaviour {
  std::string out{};          // written to standard output
  std::string err{};          // written to standard error
  int exit_code = 0;
  int sleep_seconds = 0;      // sleeps this long before exiting (past a time limit)
};

inline std::string single_quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// Writes the executable script `dir/name`. `by_first_argument` chooses the
// behaviour by the call's first argument; the entry "*" (when given) serves
// every other call, and without it other calls print nothing and exit 0.
inline void write_fake_command(const std::filesystem::path& dir, const std::string& name,
                               const std::map<std::string, Behaviour>& by_first_argument) {
  std::ostringstream script;
  const std::string d = single_quoted(dir.string());
  script << "#!/bin/sh\n"
         << "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf '%s\\n' '--end--'; } >> " << d << "/"
         << name << ".args\n"
         << "case \"$1\" in\n";
  int index = 0;
  bool has_default = false;
  for (const auto& [first, b] : by_first_argument) {
    const std::string stem = name + ".case" + std::to_string(index++);
    std::ofstream(dir / (stem + ".out"), std::ios::binary) << b.out;
    std::ofstream(dir / (stem + ".err"), std::ios::binary) << b.err;
    if (first == "*") has_default = true;
    script << "  " << (first == "*" ? "*" : single_quoted(first)) << ")\n"
           << "    /bin/cat " << d << "/" << stem << ".out; /bin/cat " << d << "/" << stem << ".err >&2\n";
    if (b.sleep_seconds > 0) script << "    /bin/sleep " << b.sleep_seconds << "\n";
    script << "    exit " << b.exit_code << ";;\n";
  }
  if (!has_default) script << "  *) exit 0;;\n";
  script << "esac\n";
  const auto path = dir / name;
  std::ofstream(path, std::ios::binary) << script.str();
  ::chmod(path.c_str(), 0755);
}

// The calls the fake command `name` received, each as its argument list.
inline std::vector<std::vector<std::string>> recorded_calls(const std::filesystem::path& dir,
                                                            const std::string& name) {
  std::vector<std::vector<std::string>> calls;
  std::ifstream in(dir / (name + ".args"));
  std::vector<std::string> current;
  for (std::string line; std::getline(in, line);) {
    if (line == "--end--") {
      calls.push_back(std::move(current));
      current.clear();
    } else {
      current.push_back(line);
    }
  }
  return calls;
}

}  // namespace fake_tools
