// The temporary files of saves (usd/layer_registry.cpp).
//
// A save writes ".<file name>.tmp.<pid>.<n>" beside the file it replaces
// (".<file name>.tmp.<pid>.<n>.<random hex>" when that name is taken), holds
// an exclusive flock on it while writing, and renames it over the file. A
// process killed mid-save leaves its temporary behind, unlocked: that is how
// an orphan is told from the temporary of a writer still at work.
#pragma once

#include <filesystem>

namespace usd::detail {

// Removes the temporaries of saves of `file` (its real path, links resolved)
// that no writer holds: left by processes that died mid-save. A temporary a
// live writer holds is left alone, and so is one that cannot be locked at all
// (a file system without flock). usd::edit_layer calls it under the file's
// edit lock.
void remove_orphaned_save_temporaries(const std::filesystem::path& file);

}  // namespace usd::detail
