// usd_cat: reads a layer and writes it as USDA text to a file or to standard
// output, in the writer's layout (so it also normalises a hand-written file).
//
//   usd_cat <in.usda> [-o out.usda] [--flatten]
//
// The command's main only forwards to usd_cat_main, which tests call.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace tools {

// The parsed command line of usd_cat.
struct UsdCatOptions {
  std::filesystem::path input;
  std::optional<std::filesystem::path> output;  // standard output when absent
  bool flatten = false;  // write the composed stage as one layer (usd::Stage::flatten)
};

// Runs usd_cat with `args` (without the program name). The input is a layer
// file, or a pipe or /dev/stdin the user names (read to its end, within what
// a whole read may hold). Writes the layer text to `out` (or to the -o file,
// atomically, first removing temporaries that killed saves of it left) and
// messages to `err`. Returns 0 on success, 1 when the layer cannot be read or
// written or anything else ends the run ("usd_cat: <file>: <reason>", never an
// uncaught exception), 2 for a bad command line (the usage text follows the
// message).
[[nodiscard]] int usd_cat_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tools
