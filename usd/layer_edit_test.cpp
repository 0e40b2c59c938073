#include "usd/layer_edit.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/value_text.h"
#include "tests/support/racing_processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"
#include "usd/errors.h"
#include "usd/layer_registry.h"

namespace usd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

constexpr std::string_view kLayer = "#usda 1.0\n\ndef \"World\"\n{\n}\n\n";

// The names of the root prims of `layer`, in order.
std::vector<std::string> root_names(const Layer& layer) {
  std::vector<std::string> names;
  for (const auto& prim : layer.root_prims()) names.push_back(prim->name());
  return names;
}

// The inode and modification time of a file: equal before and after means it
// was not written.
struct Identity {
  ino_t inode;
  std::int64_t mtime_ns;
  bool operator==(const Identity&) const = default;
};
Identity identity(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, -1};
  return {st.st_ino, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A forked child process, waited for on destruction. The child runs `body`
// and exits with its result; it must not throw.
class Child {
 public:
  template <class Body>
  explicit Child(Body body) {
    pid_ = ::fork();
    if (pid_ == 0) ::_exit(body());
  }
  ~Child() {
    if (pid_ > 0) (void)wait();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  [[nodiscard]] bool started() const { return pid_ > 0; }
  // The child's exit status (-1 when it did not exit normally).
  int wait() {
    int status = 0;
    const pid_t pid = std::exchange(pid_, -1);
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

class EditLayer : public ::testing::Test {
 protected:
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  test_support::TempDir tmp_{"usd_edit_test"};
  const fs::path& dir_ = tmp_.path();
  const fs::path path_ = tmp_.write("twin.usda", kLayer);
};

TEST_F(EditLayer, ChangesAreSavedUnderALockFileThatStays) {
  edit_layer(path_, [](Layer& layer) { layer.define_prim(Path::from_string("/Added")); });
  EXPECT_THAT(test_support::read_text(path_), HasSubstr("def \"Added\""));
  EXPECT_THAT(files(), ElementsAre(".twin.usda.lock", "twin.usda"));

  // A change that changes nothing writes nothing.
  const Identity before = identity(path_);
  bool ran = false;
  edit_layer(path_, [&](Layer&) { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(identity(path_), before);

  EXPECT_THAT([&] { edit_layer(dir_ / "missing.usda", [](Layer&) {}); },
              ThrowsMessage<UsdError>(StrEq((dir_ / "missing.usda").string() + ": file not found")));
  EXPECT_FALSE(fs::exists(dir_ / ".missing.usda.lock"));
}

// Only a regular file is edited or taken as existing: a FIFO (which a
// blocking open would wait on for ever, holding the lock from every other
// writer), a link to one or a folder is refused at once, before a lock file
// is made, and nothing runs or is written.
TEST_F(EditLayer, OnlyRegularFilesAreEditedAndNothingIsWritten) {
  const fs::path fifo = dir_ / "pipe.usda";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink("pipe.usda", dir_ / "to_pipe.usda");
  fs::create_directory(dir_ / "folder.usda");
  using Edit = std::function<void(const fs::path&, const std::function<void(Layer&)>&)>;
  const Edit kEdits[] = {
      [](const fs::path& p, const auto& change) { edit_layer(p, change); },
      [](const fs::path& p, const auto& change) { edit_or_create_layer(p, change); },
      [](const fs::path& p, const auto& change) { (void)create_layer_exclusively(p, change); },
  };
  bool ran = false;
  for (const Edit& edit : kEdits) {
    for (const fs::path& path : {fifo, dir_ / "to_pipe.usda", dir_ / "folder.usda"}) {
      SCOPED_TRACE(path);
      EXPECT_THAT([&] { edit(path, [&](Layer&) { ran = true; }); },
                  ThrowsMessage<UsdError>(StrEq(path.string() + ": not a regular file")));
    }
  }
  EXPECT_FALSE(ran);
  EXPECT_THAT(files(), ElementsAre("folder.usda", "pipe.usda", "to_pipe.usda", "twin.usda"));
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// A locked edit of a file the user may not write fails and leaves the file
// as it was, with no temporary beside it.
TEST_F(EditLayer, AFileTheUserMayNotWriteIsLeftAsItWas) {
  fs::permissions(path_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  test_support::share_with_unprivileged_user(dir_);
  const test_support::UnprivilegedRun run = test_support::run_unprivileged([&]() -> std::string {
    edit_layer(path_, [](Layer& layer) { layer.define_prim(Path::from_string("/Added")); });
    return "saved";
  });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.result, "exception: " + path_.string() + ": cannot save layer: no write permission for existing output file");
  EXPECT_EQ(test_support::read_text(path_), kLayer);
  EXPECT_THAT(files(), ElementsAre(".twin.usda.lock", "twin.usda"));
}

TEST_F(EditLayer, OpenLayerIsReadAgainOnlyWhenTheFileChanged) {
  struct Case {
    const char* name;
    // What another writer does to the file while this process holds the layer.
    std::function<void()> other_writer;
    bool reloaded;
  };
  const Case kCases[] = {
      {"untouched", [] {}, false},
      {"replaced by a save (new inode)", [&] { write_file_atomically(path_, "#usda 1.0\n\ndef \"Other\"\n{\n}\n\n"); },
       true},
      {"rewritten in place (same inode, other size)",
       [&] { std::ofstream(path_, std::ios::trunc) << "#usda 1.0\n\ndef \"Other\"\n{\n}\n\n"; }, true},
      {"touched (same text, new modification time)",
       [&] {
         const struct timespec kLater[2] = {{2000000, 0}, {2000000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), kLater, 0), 0);
       },
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    write_file_atomically(path_, kLayer);
    std::shared_ptr<Layer> held = find_or_open_layer(path_);
    // A prim only this process's copy has, marked clean: it survives exactly
    // when the layer is not read again.
    held->define_prim(Path::from_string("/OnlyInMemory"));
    held->mark_clean();
    c.other_writer();
    std::vector<std::string> seen;
    edit_layer(path_, [&](Layer& layer) {
      EXPECT_EQ(&layer, held.get());  // the one open layer of the file
      seen = root_names(layer);
    });
    if (c.reloaded) {
      EXPECT_THAT(seen, Not(::testing::Contains("OnlyInMemory")));
    } else {
      EXPECT_THAT(seen, ElementsAre("World", "OnlyInMemory"));
    }
  }
}

TEST_F(EditLayer, UnsavedChangesAreRefusedAndAFailedChangeIsDropped) {
  std::shared_ptr<Layer> held = find_or_open_layer(path_);
  held->define_prim(Path::from_string("/Unsaved"));
  bool ran = false;
  EXPECT_THAT([&] { edit_layer(path_, [&](Layer&) { ran = true; }); },
              ThrowsMessage<UsdError>(StrEq(
                  path_.string() + ": layer has unsaved changes; save or reload it before a locked edit")));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(held->dirty());  // nothing merged, nothing dropped
  EXPECT_EQ(test_support::read_text(path_), kLayer);

  held->reload();
  const Identity before = identity(path_);
  EXPECT_THROW(edit_layer(path_,
                          [](Layer& layer) {
                            layer.define_prim(Path::from_string("/HalfMade"));
                            throw std::out_of_range("bad value");  // passes on unchanged
                          }),
               std::out_of_range);
  EXPECT_EQ(identity(path_), before);
  EXPECT_FALSE(held->dirty());
  EXPECT_THAT(root_names(*held), ElementsAre("World"));
  // The lock was released: the next edit goes through.
  edit_layer(path_, [](Layer& layer) { layer.define_prim(Path::from_string("/Next")); });
  EXPECT_THAT(root_names(*held), ElementsAre("World", "Next"));
}

TEST_F(EditLayer, WriterGivesUpAfterTheTimeLimitWhileAnotherProcessHoldsTheLock) {
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const std::string lock_path = (dir_ / ".twin.usda.lock").string();
  Child holder([&] {
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
    if (::write(ready[1], "x", 1) != 1) return 1;
    char byte;
    (void)::read(release[0], &byte, 1);  // until the parent closes its end
    return 0;
  });
  ASSERT_TRUE(holder.started());
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  const Identity before = identity(path_);
  {
    ScopedLayerLockTimeout short_limit(200ms);
    EXPECT_EQ(layer_lock_timeout(), 200ms);
    bool ran = false;
    EXPECT_THAT([&] { edit_layer(path_, [&](Layer&) { ran = true; }); },
                ThrowsMessage<UsdError>(
                    StrEq(path_.string() + ": timed out after 0.2 s waiting for the lock held by another writer")));
    EXPECT_FALSE(ran);
  }
  EXPECT_EQ(identity(path_), before);
  EXPECT_EQ(test_support::read_text(path_), kLayer);
  EXPECT_THAT(files(), ElementsAre(".twin.usda.lock", "twin.usda"));

  ::close(release[1]);
  EXPECT_EQ(holder.wait(), 0);
  edit_layer(path_, [](Layer& layer) { layer.define_prim(Path::from_string("/After")); });
  EXPECT_THAT(test_support::read_text(path_), HasSubstr("def \"After\""));
}

TEST_F(EditLayer, AnotherProcessesSaveIsReadBeforeTheChange) {
  std::shared_ptr<Layer> held = find_or_open_layer(path_);  // loaded before the other process saves
  Child other([&] {
    try {
      edit_layer(path_, [](Layer& layer) { layer.define_prim(Path::from_string("/FromOther")); });
      return 0;
    } catch (const std::exception&) {
      return 1;
    }
  });
  ASSERT_TRUE(other.started());
  ASSERT_EQ(other.wait(), 0);
  edit_layer(path_, [](Layer& layer) { layer.define_prim(Path::from_string("/FromUs")); });
  held.reset();
  EXPECT_THAT(root_names(*find_or_open_layer(path_)), ElementsAre("World", "FromOther", "FromUs"));
}

TEST_F(EditLayer, ThreadsOfOneProcessTakeTurns) {
  // Each edit appends one prim; lost updates would show as missing names.
  constexpr int kThreads = 4;
  constexpr int kEdits = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEdits; ++i) {
        const std::string name = "P" + base::integer_text(std::int64_t{t * kEdits + i});
        edit_layer(path_, [&](Layer& layer) { layer.define_prim(Path::from_string("/" + name)); });
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(root_names(*find_or_open_layer(path_)).size(), std::size_t{1 + kThreads * kEdits});

  // A thread waiting behind another one's edit gives up after the limit too.
  std::promise<void> inside, finish;
  std::thread slow([&] {
    edit_layer(path_, [&](Layer&) {
      inside.set_value();
      finish.get_future().wait();
    });
  });
  inside.get_future().wait();
  {
    ScopedLayerLockTimeout short_limit(100ms);
    EXPECT_THAT([&] { edit_layer(path_, [](Layer&) {}); },
                ThrowsMessage<UsdError>(HasSubstr(": timed out after 0.1 s waiting for the lock")));
  }
  finish.set_value();
  slow.join();
}

TEST_F(EditLayer, LinksShareTheLockOfTheFileTheyNameAndNestedEditsJoin) {
  fs::create_symlink("twin.usda", dir_ / "link.usda");
  edit_layer(dir_ / "link.usda", [&](Layer& outer) {
    outer.define_prim(Path::from_string("/Outer"));
    // Through the file's own name, inside the edit: the same lock, so it joins.
    edit_layer(path_, [&](Layer& inner) {
      EXPECT_EQ(&inner, &outer);
      inner.define_prim(Path::from_string("/Inner"));
    });
  });
  EXPECT_TRUE(fs::is_symlink(dir_ / "link.usda"));
  EXPECT_THAT(files(), ElementsAre(".twin.usda.lock", "link.usda", "twin.usda"));
  EXPECT_THAT(root_names(*find_or_open_layer(path_)), ElementsAre("World", "Outer", "Inner"));
}

TEST_F(EditLayer, CreatingFormsMakeAMissingFileUnderTheLock) {
  // A missing file (and folder) is made; an existing one is edited.
  const fs::path made = dir_ / "runs/a/result.usda";
  edit_or_create_layer(made, [](Layer& layer) { layer.define_prim(Path::from_string("/First")); });
  edit_or_create_layer(made, [](Layer& layer) { layer.define_prim(Path::from_string("/Second")); });
  EXPECT_THAT(root_names(*find_or_open_layer(made)), ElementsAre("First", "Second"));
  EXPECT_TRUE(fs::exists(dir_ / "runs/a/.result.usda.lock"));

  // An exclusive creation leaves an existing file alone, without running the change.
  const Identity before = identity(path_);
  EXPECT_FALSE(create_layer_exclusively(path_, [](Layer&) { ADD_FAILURE() << "ran on an existing file"; }));
  EXPECT_EQ(identity(path_), before);
  EXPECT_TRUE(create_layer_exclusively(dir_ / "new.usda", [](Layer& l) { l.define_prim(Path::from_string("/N")); }));
  EXPECT_THAT(root_names(*find_or_open_layer(dir_ / "new.usda")), ElementsAre("N"));

  // A change that fails writes no file and leaves nothing behind that would block the next one.
  const fs::path failed = dir_ / "failed.usda";
  EXPECT_THROW(edit_or_create_layer(failed,
                                    [](Layer& layer) {
                                      layer.define_prim(Path::from_string("/Half"));
                                      throw UsdError("no");
                                    }),
               UsdError);
  EXPECT_FALSE(fs::exists(failed));
  EXPECT_TRUE(create_layer_exclusively(failed, [](Layer& l) { l.define_prim(Path::from_string("/Whole")); }));
  EXPECT_THAT(root_names(*find_or_open_layer(failed)), ElementsAre("Whole"));

  // A link that names no file yet makes the file it names, locked there.
  fs::create_symlink("target.usda", dir_ / "ahead.usda");
  edit_or_create_layer(dir_ / "ahead.usda", [](Layer& l) { l.define_prim(Path::from_string("/T")); });
  EXPECT_TRUE(fs::is_symlink(dir_ / "ahead.usda"));
  EXPECT_THAT(root_names(*find_or_open_layer(dir_ / "target.usda")), ElementsAre("T"));
  EXPECT_TRUE(fs::exists(dir_ / ".target.usda.lock"));
  EXPECT_FALSE(fs::exists(dir_ / ".ahead.usda.lock"));
}

TEST_F(EditLayer, ProcessesCreatingOneFileAtOnceLoseNothing) {
  constexpr int kWriters = 10;
  // Each adds its own prim to a file that none of them finds at first.
  const fs::path shared = dir_ / "shared.usda";
  const std::vector<std::string> added = test_support::race_processes(kWriters, [&](int i) {
    edit_or_create_layer(shared, [i](Layer& l) { l.define_prim(Path::from_string("/P" + std::to_string(i))); });
    return std::string("added");
  });
  EXPECT_THAT(added, ::testing::Each("added"));
  std::vector<std::string> names = root_names(*find_or_open_layer(shared));
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("P0", "P1", "P2", "P3", "P4", "P5", "P6", "P7", "P8", "P9"));

  // Exactly one of them creates a file exclusively, and the file is that one's.
  const fs::path once = dir_ / "once.usda";
  const std::vector<std::string> created = test_support::race_processes(kWriters, [&](int i) {
    const bool made = create_layer_exclusively(
        once, [i](Layer& l) { l.define_prim(Path::from_string("/P" + std::to_string(i))); });
    return made ? "P" + std::to_string(i) : std::string("exists");
  });
  ASSERT_EQ(std::count(created.begin(), created.end(), "exists"), kWriters - 1) << ::testing::PrintToString(created);
  const auto winner = std::find_if(created.begin(), created.end(), [](const std::string& r) { return r != "exists"; });
  EXPECT_THAT(root_names(*find_or_open_layer(once)), ElementsAre(*winner));
}

// A process that starts a save of `path` and is caught mid-write: a file size
// limit stops the write, and the signal that brings is turned into `signal`
// (SIGKILL: killed while holding its temporary; SIGSTOP: a writer still at
// work). Returns its id once it has died or stopped.
pid_t caught_mid_save(const fs::path& path, int signal) {
  static int caught_signal = 0;
  caught_signal = signal;
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct sigaction action {};
    action.sa_handler = [](int) { ::raise(caught_signal); };
    ::sigaction(SIGXFSZ, &action, nullptr);
    const rlimit limit{4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    try {
      write_file_atomically(path, std::string(std::size_t{1} << 16, '#'));
    } catch (...) {
    }
    ::_exit(0);  // not reached
  }
  int status = 0;
  if (pid > 0) (void)::waitpid(pid, &status, WUNTRACED);
  return pid;
}

// The temporaries of saves of twin.usda in `dir`, sorted.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".twin.usda.tmp.")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(EditLayer, TemporariesOfKilledSavesNeverBlockASaveAndLockedEditsRemoveThem) {
  // A save killed midway leaves its temporary behind.
  const pid_t killed = caught_mid_save(path_, SIGKILL);
  ASSERT_GT(killed, 0);
  const std::vector<std::string> orphans = temporaries(dir_);
  ASSERT_EQ(orphans.size(), 1u);
  const std::string killed_prefix = ".twin.usda.tmp." + base::integer_text(std::int64_t{killed}) + ".";
  ASSERT_TRUE(orphans[0].starts_with(killed_prefix)) << orphans[0];

  // The killed process was a fork of this one, so it counted its saves from
  // where this one stands: with our process id, its temporary's name is the
  // one our next save picks first (as when a command is pid 1 in every
  // container it runs in). The save still goes through.
  const std::string serial = orphans[0].substr(killed_prefix.size());
  const std::string ours = ".twin.usda.tmp." + base::integer_text(std::int64_t{::getpid()}) + "." + serial;
  tmp_.write(ours, "half a layer");
  tmp_.write(".twin.usda.tmp.notes", "not a temporary of a save");
  constexpr std::string_view kSaved = "#usda 1.0\n\ndef \"Saved\"\n{\n}\n\n";
  write_file_atomically(path_, kSaved);
  EXPECT_EQ(test_support::read_text(path_), kSaved);
  // A save without the edit lock removes nothing.
  EXPECT_THAT(temporaries(dir_), ElementsAre(ours, orphans[0], ".twin.usda.tmp.notes"));

  // A writer still at work (stopped mid-save) keeps its temporary through a
  // locked edit, which removes the orphans.
  const pid_t live = caught_mid_save(path_, SIGSTOP);
  ASSERT_GT(live, 0);
  std::vector<std::string> now = temporaries(dir_);
  const auto live_temp = std::find_if(now.begin(), now.end(), [&](const std::string& name) {
    return name.starts_with(".twin.usda.tmp." + base::integer_text(std::int64_t{live}) + ".");
  });
  ASSERT_NE(live_temp, now.end());
  const std::string live_name = *live_temp;
  const Identity live_before = identity(dir_ / live_name);
  edit_layer(path_, [](Layer& layer) { layer.define_prim(Path::from_string("/Edited")); });
  EXPECT_THAT(temporaries(dir_), ElementsAre(live_name, ".twin.usda.tmp.notes"));
  EXPECT_EQ(identity(dir_ / live_name), live_before);
  EXPECT_EQ(fs::file_size(dir_ / live_name), 4096u);
  EXPECT_THAT(root_names(*find_or_open_layer(path_)), ElementsAre("Saved", "Edited"));

  // Once that writer is gone, the next locked edit removes its temporary too.
  ::kill(live, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(live, &status, 0), live);
  edit_layer(path_, [](Layer&) {});
  EXPECT_THAT(temporaries(dir_), ElementsAre(".twin.usda.tmp.notes"));
}

TEST(LayerLockTimeout, SettingAndDefault) {
  struct Case {
    const char* env;  // nullptr: unset
    std::chrono::milliseconds want;
  };
  const Case kCases[] = {
      {nullptr, 30s}, {"2.5", 2500ms}, {"0", 0ms},
      {"soon", 30s},  // not a number: the default
      {"-1", 30s},    // negative: the default
  };
  const char* saved = std::getenv("OVIMEL_LAYER_LOCK_TIMEOUT");
  const std::string saved_text = saved ? saved : "";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.env ? c.env : "unset");
    if (c.env) {
      ::setenv("OVIMEL_LAYER_LOCK_TIMEOUT", c.env, 1);
    } else {
      ::unsetenv("OVIMEL_LAYER_LOCK_TIMEOUT");
    }
    EXPECT_EQ(layer_lock_timeout(), c.want);
  }
  {
    ScopedLayerLockTimeout scoped(50ms);
    EXPECT_EQ(layer_lock_timeout(), 50ms);
  }
  if (saved) {
    ::setenv("OVIMEL_LAYER_LOCK_TIMEOUT", saved_text.c_str(), 1);
  } else {
    ::unsetenv("OVIMEL_LAYER_LOCK_TIMEOUT");
  }
}

}  // namespace
}  // namespace usd
