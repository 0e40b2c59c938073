#include "usd/layer_registry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <typeinfo>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/child_run.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"
#include "usd/errors.h"

namespace usd {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

class LayerFiles : public ::testing::Test {
 protected:
  // A test may make the folder read-only; give the owner's rights back so
  // that it can be removed.
  void TearDown() override { fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add); }
  fs::path write(const std::string& name, std::string_view text) { return tmp_.write(name, text); }
  static std::string read(const fs::path& p) { return test_support::read_text(p); }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  test_support::TempDir tmp_{"usd_registry_test"};
  const fs::path& dir_ = tmp_.path();
};

constexpr std::string_view kLayer = "#usda 1.0\n\ndef \"World\"\n{\n}\n\n";

TEST_F(LayerFiles, OneObjectPerOpenFile) {
  fs::path path = write("root.usda", kLayer);
  EXPECT_EQ(find_or_open_layer(dir_ / "missing.usda"), nullptr);
  EXPECT_EQ(find_layer(path), nullptr);
  auto a = find_or_open_layer(path);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->identifier(), path.string());
  EXPECT_FALSE(a->dirty());
  EXPECT_EQ(find_or_open_layer(dir_ / "." / "sub" / ".." / "root.usda"), a);  // same file, other spelling
  EXPECT_EQ(Layer::find_or_open(path), a);
  EXPECT_EQ(find_layer(path), a);
  a->define_prim(Path::from_string("/World/Car"));
  EXPECT_TRUE(find_or_open_layer(path)->dirty());  // the same object, unsaved edits included
  a.reset();
  EXPECT_EQ(find_layer(path), nullptr);  // nobody holds it any more
  auto b = find_or_open_layer(path);
  EXPECT_EQ(b->prim_at_path(Path::from_string("/World/Car")), nullptr);  // read again from the file
}

// A file is read with one read into a text of its size; a FIFO the user
// names has no size and is read on in pieces until its writer closes it.
TEST_F(LayerFiles, FilesOfAnySizeAndNamedFifosAreReadWhole) {
  std::string big = "#usda 1.0\n\ndef \"World\"\n{\n    int[] a = [";
  for (int i = 0; i < 40000; ++i) big += i == 0 ? "7" : ", 7";  // past several pieces of 64 KiB
  big += "]\n}\n";
  for (const std::string& text : {std::string(kLayer), big}) {
    auto layer = find_or_open_layer(write("file.usda", text));
    ASSERT_NE(layer, nullptr);
    EXPECT_NE(layer->prim_at_path(Path::from_string("/World")), nullptr);
    layer.reset();
  }
  const fs::path fifo = dir_ / "pipe.usda";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << big; });
  auto layer = find_or_open_layer_or_stream(fifo);
  writer.join();
  ASSERT_NE(layer, nullptr);
  const Value& a = *layer->prim_at_path(Path::from_string("/World"))->attribute("a")->default_value();
  EXPECT_EQ(a.get<std::vector<std::int32_t>>().size(), 40000u);
  EXPECT_FALSE(layer->file_stamp().has_value());  // not a regular file
  EXPECT_EQ(find_or_open_layer_or_stream(dir_ / "missing.usda"), nullptr);
}

// Everything but a command's named input must be a regular file: checked on
// the descriptor, which is opened without blocking, so a FIFO without a
// writer (or one swapped in after a look at the path) is refused at once.
TEST_F(LayerFiles, OnlyRegularFilesAreReadWithoutWaiting) {
  const fs::path fifo = dir_ / "pipe.usda";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path folder = dir_ / "folder.usda";
  fs::create_directory(folder);
  for (const fs::path& path : {fifo, folder}) {
    EXPECT_THAT([&] { (void)find_or_open_layer(path); },
                ThrowsMessage<UsdError>(StrEq(path.string() + ": not a regular file")));
  }
  EXPECT_EQ(find_or_open_layer(dir_ / "missing.usda"), nullptr);
  EXPECT_THAT([&] { (void)find_or_open_layer_or_stream(folder); },
              ThrowsMessage<UsdError>(StrEq(folder.string() + ": not a regular file")));
  // A layer read again after its file became a FIFO (as a locked edit does
  // when the stamp changed) is refused too, and keeps what it held.
  const fs::path swapped = write("swapped.usda", std::string(kLayer));
  auto layer = find_or_open_layer(swapped);
  ASSERT_NE(layer, nullptr);
  fs::remove(swapped);
  ASSERT_EQ(::mkfifo(swapped.c_str(), 0600), 0);
  EXPECT_THAT([&] { layer->reload(); }, ThrowsMessage<UsdError>(StrEq(swapped.string() + ": not a regular file")));
  EXPECT_NE(layer->prim_at_path(Path::from_string("/World")), nullptr);
}

// A file larger than the process could hold is refused before anything is
// allocated for it (a sparse file of 1 TiB costs no disk).
TEST_F(LayerFiles, FilesTooLargeToHoldAreRefused) {
  const fs::path huge = dir_ / "huge.usda";
  { std::ofstream(huge) << "#usda 1.0\n"; }
  fs::resize_file(huge, std::uintmax_t{1} << 40);
  for (auto open : {&find_or_open_layer, &find_or_open_layer_or_stream}) {
    EXPECT_THAT([&] { (void)open(huge); },
                ThrowsMessage<UsdError>(StrEq(huge.string() + ": cannot read file: File too large")));
  }
}

// A stream that never ends stops with an error at what the process can hold,
// never with an uncaught std::bad_alloc. The reader runs in a child whose
// address space is limited, so the bound is met within a few hundred MiB.
TEST_F(LayerFiles, AnEndlessStreamStopsWithAnError) {
  const fs::path fifo = dir_ / "endless.usda";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const pid_t feeder = ::fork();
  ASSERT_GE(feeder, 0);
  if (feeder == 0) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    static char zeros[1 << 16] = {};
    while (fd >= 0 && ::write(fd, zeros, sizeof zeros) > 0) {
    }
    ::_exit(0);
  }
  const std::string message = test_support::run_with_memory_room(std::size_t{256} << 20, [&]() -> std::string {
    try {
      (void)find_or_open_layer_or_stream(fifo);
    } catch (const UsdError& e) {
      return e.what();
    } catch (const std::exception& e) {
      return std::string("uncaught kind: ") + e.what();
    }
    return "no error";
  });
  int status = 0;
  ::kill(feeder, SIGKILL);
  ::waitpid(feeder, &status, 0);
  EXPECT_THAT(message, ::testing::MatchesRegex(".*endless\\.usda: cannot read file: "
                                               "(File too large|Cannot allocate memory)"));
}

// A file that exists but cannot be read gives the system's reason.
TEST_F(LayerFiles, AnUnreadableFileGivesTheSystemsReason) {
  const fs::path secret = write("secret.usda", std::string(kLayer));
  fs::permissions(secret, fs::perms::none);
  test_support::share_with_unprivileged_user(dir_);
  const test_support::UnprivilegedRun run = test_support::run_unprivileged([&]() -> std::string {
    (void)find_or_open_layer(secret);
    return "read";
  });
  if (!run.skipped.empty()) GTEST_SKIP() << run.skipped;
  EXPECT_EQ(run.result, "exception: " + secret.string() + ": cannot read file: Permission denied");
}

// A relative path needs the current folder; when it has been removed, the
// error names the path instead of ending the process.
TEST_F(LayerFiles, ARelativePathWithoutACurrentFolderIsAnError) {
  const fs::path before = fs::current_path();
  const fs::path gone = dir_ / "gone";
  fs::create_directory(gone);
  fs::current_path(gone);
  fs::remove(gone);
  std::string message;
  try {
    (void)find_or_open_layer("root.usda");
  } catch (const std::exception& e) {  // any kind: the folder must be restored
    message = std::string(typeid(e) == typeid(UsdError) ? "" : "not a UsdError: ") + e.what();
  }
  fs::current_path(before);
  EXPECT_EQ(message, "root.usda: cannot find the current folder: No such file or directory");
}

// Crate files are recognised by content, whatever their extension; a
// damaged one is an error naming the file (usd/crate/reader_test.cpp reads
// whole ones).
TEST_F(LayerFiles, DamagedCrateFilesAreRefused) {
  for (const char* name : {"model.usdc", "disguised.usda"}) {
    fs::path path = write(name, std::string("PXR-USDC") + std::string("\x00\x07\x00", 3));
    EXPECT_THAT([&] { (void)find_or_open_layer(path); },
                ThrowsMessage<UsdError>(
                    StrEq(path.string() + ": corrupt crate file: file is shorter than the crate header")));
  }
}

TEST_F(LayerFiles, SaveWritesOnlyChangedLayersAtomically) {
  fs::path path = write("root.usda", kLayer);
  auto layer = find_or_open_layer(path);
  // An old, exact mtime: any write would change it.
  const struct timespec kOld[2] = {{1000000, 0}, {1000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), kOld, 0), 0);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  layer->save();  // clean: nothing written
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  layer->define_prim(Path::from_string("/World/Car"), "Xform").create_attribute("mass", "double").set_default(2.0);
  layer->save();
  EXPECT_FALSE(layer->dirty());
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // a new file renamed over the old one
  EXPECT_THAT(files(), ElementsAre("root.usda"));  // no temporary file left
  std::string saved = read(path);
  EXPECT_THAT(saved, HasSubstr("custom double mass = 2"));

  // A second save of the reread layer gives the same bytes.
  layer.reset();
  auto again = find_or_open_layer(path);
  again->mark_dirty();
  again->save();
  EXPECT_EQ(read(path), saved);
}

TEST_F(LayerFiles, FailedSaveThrowsAndKeepsTheOldFile) {
  fs::path sub = dir_ / "sub";
  fs::create_directories(sub);
  fs::path path = sub / "root.usda";
  std::ofstream(path) << kLayer;
  auto layer = find_or_open_layer(path);
  layer->define_prim(Path::from_string("/World/Car"));

  if (::geteuid() != 0) {  // root ignores directory permissions
    fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THAT([&] { layer->save(); }, ThrowsMessage<UsdError>(StartsWith(path.string() + ": cannot save layer: ")));
    fs::permissions(sub, fs::perms::owner_all);
    EXPECT_EQ(read(path), kLayer);
    EXPECT_TRUE(layer->dirty());
  }
  // A folder where the file was: the rename fails, the temporary file is removed.
  fs::remove(path);
  fs::create_directories(path);
  EXPECT_THAT([&] { layer->save(); }, ThrowsMessage<UsdError>(StartsWith(path.string() + ": cannot save layer: ")));
  EXPECT_TRUE(layer->dirty());
  EXPECT_THAT(files(), ElementsAre("sub"));
  EXPECT_TRUE(fs::is_empty(path));
  std::vector<std::string> in_sub;
  for (const auto& e : fs::directory_iterator(sub)) in_sub.push_back(e.path().filename().string());
  EXPECT_THAT(in_sub, ElementsAre("root.usda"));
  // A file where a folder should be.
  write("plain", "x");
  EXPECT_THAT([&] { write_file_atomically(dir_ / "plain" / "a.usda", "x"); },
              ThrowsMessage<UsdError>(StartsWith((dir_ / "plain" / "a.usda").string() + ": cannot save layer: ")));
}

TEST_F(LayerFiles, CreateExportReloadAndAnchor) {
  fs::path path = dir_ / "new.usda";
  auto layer = create_new_layer(path);
  EXPECT_TRUE(layer->dirty());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_THAT([&] { (void)create_new_layer(path); },
              ThrowsMessage<UsdError>(StrEq(path.string() + ": layer is already open")));
  layer->set_default_prim("World");
  layer->define_prim(Path::from_string("/World"));
  layer->save();
  EXPECT_EQ(find_or_open_layer(path), layer);
  EXPECT_EQ(read(path), "#usda 1.0\n(\n    defaultPrim = \"World\"\n)\n\ndef \"World\"\n{\n}\n\n");

  layer->define_prim(Path::from_string("/World/Unsaved"));
  fs::path copy = dir_ / "copy.usda";
  layer->export_to(copy);
  EXPECT_THAT(read(copy), HasSubstr("def \"Unsaved\""));
  EXPECT_EQ(layer->identifier(), path.string());
  EXPECT_TRUE(layer->dirty());

  layer->reload();
  EXPECT_FALSE(layer->dirty());
  EXPECT_EQ(layer->prim_at_path(Path::from_string("/World/Unsaved")), nullptr);
  EXPECT_EQ(layer->default_prim(), "World");

  std::ofstream(path) << "#usda 1.0\ndef \"Broken\n";
  EXPECT_THROW(layer->reload(), ParseError);
  EXPECT_NE(layer->prim_at_path(Path::from_string("/World")), nullptr);  // kept as it was

  fs::path nested = dir_ / "new" / "folder" / "x.usda";
  layer->export_to(nested);  // missing folders are made
  EXPECT_TRUE(fs::exists(nested));

  layer.reset();
  EXPECT_THAT([&] { (void)create_new_layer(copy); },
              ThrowsMessage<UsdError>(StrEq(copy.string() + ": file already exists")));

  auto anon = Layer::create_anonymous();
  EXPECT_THROW(anon->save(), UsdError);
  auto root = create_new_layer(dir_ / "twin" / "root.usda");
  EXPECT_EQ(anchor_asset_path(*root, "./parts/car.usda"), (dir_ / "twin" / "parts" / "car.usda").string());
  EXPECT_EQ(anchor_asset_path(*root, "../shared.usda"), (dir_ / "shared.usda").string());
  EXPECT_EQ(anchor_asset_path(*root, "/abs/./x.usda"), "/abs/x.usda");
}

}  // namespace
}  // namespace usd
