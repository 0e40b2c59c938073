#include "tools/usd_cat/usd_cat.h"

#include <exception>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/failure_text.h"
#include "usd/errors.h"
#include "usd/layer.h"
#include "usd/layer_registry.h"
#include "usd/stage.h"
#include "usd/usda_writer.h"

namespace tools {
namespace {

constexpr std::string_view kUsage =
    "usage: usd_cat <in.usda> [-o out.usda]\n"
    "  Reads a layer and writes it as USDA text.\n"
    "  -o, --output <file>  write to <file> instead of standard output\n"
    "  --flatten            write the composed stage (sublayers, references and\n"
    "                       payloads resolved) as one layer\n"
    "  -h, --help           show this help\n";

// A bad command line: the message, or empty when help was asked for.
struct UsageError {
  std::string message;
};

// Each option is one branch here; a flag needs one line and a field in
// UsdCatOptions.
std::variant<UsdCatOptions, UsageError> parse_args(const std::vector<std::string>& args) {
  UsdCatOptions options;
  bool have_input = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") return UsageError{};
    if (arg == "-o" || arg == "--output") {
      if (i + 1 == args.size()) return UsageError{"usd_cat: " + arg + " needs a file name"};
      options.output = args[++i];
    } else if (arg == "--flatten") {
      options.flatten = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return UsageError{"usd_cat: unknown option " + arg};
    } else if (have_input) {
      return UsageError{"usd_cat: only one input layer may be given"};
    } else {
      options.input = arg;
      have_input = true;
    }
  }
  if (!have_input) return UsageError{"usd_cat: no input layer given"};
  return options;
}

}  // namespace

int usd_cat_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto parsed = parse_args(args);
  if (auto* usage = std::get_if<UsageError>(&parsed)) {
    if (usage->message.empty()) {
      out << kUsage;
      return 0;
    }
    err << usage->message << '\n' << kUsage;
    return 2;
  }
  const UsdCatOptions& options = std::get<UsdCatOptions>(parsed);
  // The file a failure names: the input while it is read and composed, the
  // output while it is written.
  std::filesystem::path file = options.input;
  try {
    // The input may be a pipe or /dev/stdin the user named: read to its end,
    // within what a whole read may hold.
    std::shared_ptr<usd::Layer> layer = usd::find_or_open_layer_or_stream(options.input);
    if (!layer) {
      err << "usd_cat: " << options.input.string() << ": no such file\n";
      return 1;
    }
    if (options.flatten) {
      std::shared_ptr<usd::Stage> stage = usd::Stage::open(layer);
      for (const std::string& warning : stage->warnings()) err << "usd_cat: warning: " << warning << '\n';
      layer = stage->flatten();
    }
    // The text is streamed as the writer makes it, never held whole.
    if (options.output) {
      file = *options.output;
      // Saves of this file killed midway left their temporaries beside it;
      // those nobody holds go, as a locked edit removes them.
      usd::remove_orphaned_save_temporaries(*options.output);
      layer->export_to(*options.output);
    } else {
      usd::write_usda(*layer, [&out](std::string_view piece) {
        out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
      });
      out.flush();
      if (!out) {
        err << "usd_cat: cannot write to standard output\n";
        return 1;
      }
    }
  } catch (const std::exception& e) {
    // Every failure ends the command with one line naming its file.
    err << "usd_cat: " << base::failure_text(e, file) << '\n';
    return 1;
  }
  return 0;
}

}  // namespace tools
