// Exception types of the system: one per error kind, under one common base.
//
// The message of each error is part of the interface and is given exactly by
// the operation that throws it. Messages live in std::runtime_error's storage,
// so copying an error never throws.
//
//   throw base::ValueError("keep_days must not be negative");
#pragma once

#include <stdexcept>
#include <string>

namespace base {

// Common base of every error the system raises on purpose.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An argument or a document holds a value of the right kind but a bad value.
class ValueError : public Error { public: using Error::Error; };
// A value arrived inside a record with the wrong kind.
class TypeError : public Error { public: using Error::Error; };
// A required key is absent. what() is the message exactly as given.
class KeyError : public Error { public: using Error::Error; };
// A failure of an operation that fits no narrower kind.
class RuntimeError : public Error { public: using Error::Error; };
// A file or directory that must exist does not.
class FileNotFoundError : public Error { public: using Error::Error; };
// A peer (server, MCP session, HTTP endpoint) could not be reached.
class ConnectionError : public Error { public: using Error::Error; };
// A number does not fit the target kind (int of an infinity).
class OverflowError : public Error { public: using Error::Error; };
// Division by zero that the rules expect to fail.
class ZeroDivisionError : public Error { public: using Error::Error; };
// An outside component (a platform service) is not available.
class ImportError : public Error { public: using Error::Error; };
// An index lies outside a list.
class IndexError : public Error { public: using Error::Error; };
// An object lacks a member the caller asked for.
class AttributeError : public Error { public: using Error::Error; };

// The user interrupted (Ctrl-C). Derives from no error type, so no catch of
// base::Error (or std::exception) takes it by accident.
class KeyboardInterrupt {
 public:
  [[nodiscard]] const char* what() const noexcept { return "KeyboardInterrupt"; }
};

// The process is to end with `code` once the stack has unwound; the entry
// point of a command makes it the exit code. Derives from no error type, so
// no catch of base::Error (or std::exception) takes it.
class SystemExit {
 public:
  explicit SystemExit(int code) : code_(code) {}
  [[nodiscard]] int code() const noexcept { return code_; }

 private:
  int code_;
};

}  // namespace base
