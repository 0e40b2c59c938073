// The one line a command prints when an error ends it: "<file>: <reason>".
//
//   catch (const std::exception& e) { err << base::failure_text(e, input) << '\n'; return 1; }
//
// An error the system raised on purpose (base::Error) already names its file
// and is printed as it is; anything else (memory exhausted, a file-system
// error of the standard library) gets the file the command was working on
// and the system's reason, never a bare "std::bad_alloc".
#pragma once

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <string>
#include <system_error>

#include "base/errors.h"

namespace base {

// The reason of `e` as the system words it.
inline std::string failure_reason(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return std::strerror(ENOMEM);
  if (const auto* system = dynamic_cast<const std::system_error*>(&e)) return system->code().message();
  return e.what();
}

// The line for `e` ended the work on `file`.
inline std::string failure_text(const std::exception& e, const std::filesystem::path& file) {
  if (dynamic_cast<const Error*>(&e) != nullptr) return e.what();
  return file.string() + ": " + failure_reason(e);
}

}  // namespace base
