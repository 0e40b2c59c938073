// Files of layers: find-or-open through a process-wide registry, create,
// save and export.
//
//   std::shared_ptr<usd::Layer> layer = usd::find_or_open_layer("twin/root.usda");
//   if (!layer) { /* no such file */ }
//   layer->set_default_prim("World");  layer->save();
//
// While anyone holds a layer, opening the same file again gives the same
// object (the registry keeps weak pointers, keyed by the absolute normalised
// path). Safe to call from several threads; a Layer itself is not.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "usd/layer.h"

namespace usd {

// The layer of `path`: the open one when it is held somewhere, otherwise read
// from the file: USDA text, or a binary crate file (recognised by its
// "PXR-USDC" magic, whatever the extension; see crate/reader.h). Returns
// nullptr when the file does not exist. Only a regular file is read, looked
// at without blocking (base::open_regular_file): anything else (a FIFO, a
// directory, a device) is usd::UsdError "<path>: not a regular file". Throws
// usd::ParseError for malformed text, usd::UsdError "<path>: corrupt crate
// file: <what>" for a malformed crate file, "<path>: cannot read file:
// <system's reason>" when it exists but cannot be read ("File too large" for
// a file larger than the process could hold, refused before anything is
// allocated), and "<path>: cannot find the current folder: <reason>" for a
// relative path when the current folder is gone.
[[nodiscard]] std::shared_ptr<Layer> find_or_open_layer(const std::filesystem::path& path);

// As find_or_open_layer, but a FIFO or character device that the user named
// (a pipe, /dev/stdin) is read too, to its end (a FIFO waits for its writer).
// The read stops with "<path>: cannot read file: File too large" at the size
// a whole-file read may hold (base::whole_read_limit). A directory or socket
// is still "<path>: not a regular file". For a command's input (usd_cat);
// nothing the system edits is read this way.
[[nodiscard]] std::shared_ptr<Layer> find_or_open_layer_or_stream(const std::filesystem::path& path);

// The open layer of `path`, or nullptr when nobody holds it.
[[nodiscard]] std::shared_ptr<Layer> find_layer(const std::filesystem::path& path);

// A new empty layer for `path`, registered and dirty, not yet written (save()
// writes it). Throws usd::UsdError "<path>: layer is already open" when the
// layer is held somewhere, and "<path>: file already exists" when the file
// exists.
[[nodiscard]] std::shared_ptr<Layer> create_new_layer(const std::filesystem::path& path);

// Writes `text` to `path` atomically: a temporary file in the same folder,
// synced, then renamed over `path`. Missing folders are created. The
// temporary ".<file name>.tmp.<pid>.<n>" is locked (flock) by the save while
// it exists; when that name is taken (a save killed midway in an earlier
// process of the same id left it) a random suffix is added, so an old
// temporary never makes a save fail. A save without the edit lock removes
// no other file; usd::edit_layer and remove_orphaned_save_temporaries remove
// the orphans.
// - A symbolic link (or a chain of them) is saved through: the temporary file
//   is made beside the file the last link names and renamed over that file,
//   so the links stay and show the new text; a link to a file that does not
//   exist yet creates that file.
// - An existing regular file (the last link's target) is replaced only when
//   the user may write it (access W_OK, effective ids): otherwise
//   "<path>: cannot save layer: no write permission for existing output
//   file" and nothing is written.
// - A file that exists and is not a regular file (character or block device,
//   FIFO, socket; /dev/stdout and other descriptor links) is never replaced:
//   the text is written into it (a FIFO waits for its reader).
// If anything fails the temporary file is removed, `path` is left as it was,
// and usd::UsdError "<path>: cannot save layer: <reason>" is thrown; a
// directory at `path` fails so before anything is written ("Is a directory").
void write_file_atomically(const std::filesystem::path& path, std::string_view text);

// Removes the temporaries that saves of `path` killed midway left beside the
// file a save of `path` replaces (links followed as a save follows them),
// those no writer holds (usd/detail/save_temporaries.h). A save without the
// edit lock (usd_cat -o) calls it first; a locked edit does it itself.
// Nothing for a device, FIFO or socket; a directory is the save's error.
void remove_orphaned_save_temporaries(const std::filesystem::path& path);

// The stamp of the file at `path` as it is now (links followed); nullopt when
// it does not exist or is not a regular file. Compare it with
// Layer::file_stamp() to tell whether another writer saved since.
[[nodiscard]] std::optional<FileStamp> current_file_stamp(const std::filesystem::path& path);

// The registry key of a file: absolute, lexically normalised.
[[nodiscard]] std::string layer_identifier(const std::filesystem::path& path);

// The absolute path of `asset` as written in `layer` (relative paths are
// anchored to the layer's folder; for an anonymous layer, to the current
// directory). An absolute asset path is returned normalised.
[[nodiscard]] std::string anchor_asset_path(const Layer& layer, std::string_view asset);

}  // namespace usd
