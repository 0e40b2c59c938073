// Load-change-save of a layer file under an exclusive advisory lock, so that
// writers running at once (several processes, or threads of one process)
// lose nothing: each one sees what the one before it saved. The forms that
// create the file decide whether it exists under the same lock.
//
//   usd::edit_layer(result_layer_path, [&](usd::Layer& layer) {
//     layer.prim_at(prim_path)->...;   // author; the layer is saved afterwards
//   });
//   usd::edit_or_create_layer(run_file, author);        // made when missing
//   if (!usd::create_layer_exclusively(release_file, author)) { /* it exists */ }
//
// Readers take no lock: the atomic rename of a save gives them a whole old or
// a whole new file.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "usd/layer.h"

namespace usd {

// Runs `change` on the open layer of `path` while holding an exclusive lock on
// the lock file ".<file name>.lock" beside the file (links resolved, so edits
// through a link and through the file's own name share it; created once,
// never deleted), then saves the layer (when `change` made it dirty) and
// releases the lock. Threads of one process queue on one mutex per file.
// Holding the lock, it first removes the temporary files that saves of the
// file killed midway left beside it (usd/detail/save_temporaries.h); the
// temporary of a save still at work is never removed.
//
// Before `change` runs, the open layer is made to match the file on disk: when
// the file's stamp (device, inode, size, modification and change times)
// differs from the one the layer recorded when it last read or saved it,
// another writer saved since, and the layer is read again. A layer nobody
// holds is read from the file. A layer holding unsaved changes of this
// process is refused with usd::UsdError "<path>: layer has unsaved changes;
// save or reload it before a locked edit" (nothing is merged silently). Open
// a usd::Stage over the layer inside `change`, not before: a reload replaces
// the layer's specs.
//
// If `change` or the save throws, the layer is read again from the file
// (dropping the half-made edit) and the error passes on; nothing is written.
//
// An edit_layer of the same file inside `change` (same thread) joins this
// edit: its change runs on the same layer at once, and this edit saves.
// Nested edits of different files take both locks; nest them in one order.
//
// Waits for the lock at most layer_lock_timeout(); then throws usd::UsdError
// "<path>: timed out after <s> s waiting for the lock held by another writer"
// and writes nothing. Throws usd::UsdError "<path>: not a regular file",
// before any lock is taken and without writing anything, when the file (links
// followed) is a FIFO, directory, device or socket; "<path>: file not found"
// when the layer file does not exist, "<path>: cannot open lock file <lock path>:
// <reason>" when the lock file cannot be made, and the errors of
// find_or_open_layer, Layer::reload and Layer::save.
void edit_layer(const std::filesystem::path& path, const std::function<void(Layer&)>& change);

// Like edit_layer, but a missing file is made rather than an error: when no
// file exists at `path` once the lock is held, `change` runs on a new empty
// layer for it (a layer of that path still held here from a file since
// removed is emptied and used), which is then saved, creating the file and
// any missing folders. A link that names no file yet creates the file it
// names, and shares its lock. If `change` or the save throws, no file is
// written. Otherwise as edit_layer (lock, time limit, reload, refusal of
// unsaved changes, nesting).
void edit_or_create_layer(const std::filesystem::path& path, const std::function<void(Layer&)>& change);

// Creates the file of a new layer, never replacing one: when no file exists
// at `path` once the lock is held, `change` fills a new empty layer for it,
// which is saved, and the result is true. When a file exists (also one that
// another writer created while this one waited for the lock), nothing runs,
// nothing is written and the result is false; so of several callers racing
// to create one file, exactly one gets true. Inside an edit of the same file
// on this thread, false. Errors as edit_or_create_layer.
[[nodiscard]] bool create_layer_exclusively(const std::filesystem::path& path,
                                            const std::function<void(Layer&)>& change);

// How long edit_layer waits for the lock: OVIMEL_LAYER_LOCK_TIMEOUT (seconds,
// a number) when set, else 30 s.
[[nodiscard]] std::chrono::milliseconds layer_lock_timeout();

// Replaces layer_lock_timeout() for the life of a scope (tests).
class ScopedLayerLockTimeout {
 public:
  explicit ScopedLayerLockTimeout(std::chrono::milliseconds timeout);
  ~ScopedLayerLockTimeout();
  ScopedLayerLockTimeout(const ScopedLayerLockTimeout&) = delete;
  ScopedLayerLockTimeout& operator=(const ScopedLayerLockTimeout&) = delete;

 private:
  std::chrono::milliseconds previous_;
  bool had_previous_;
};

}  // namespace usd
