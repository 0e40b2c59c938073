// Run provenance: the parameter hash of a run (SHA-256 of its canonical JSON
// text), the digest of the solver's container image as the local Docker
// reports it, and the solver's name and version.
//
//   core::provenance::RunProvenance p =
//       core::provenance::compute_run_provenance(result, *core::solver::get_solver_config("xlb"));
//   base::Record attrs = p.as_dict();   // {"params_hash": "sha256:...", ...}
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/record.h"

namespace core::provenance {

// The hash tuple that uniquely identifies a simulation run.
struct RunProvenance {
  // "sha256:" and 64 lower-case hex digits, or "sha256:unknown" without parameters.
  std::string params_hash{};
  // "sha256:" and the image's repository digest; empty when none was found.
  std::string solver_digest{};
  std::string solver_name{};
  std::string solver_version{};

  bool operator==(const RunProvenance&) const = default;

  // A new record: "params_hash" always, then "solver_digest", "solver_name"
  // and "solver_version", each only when not empty.
  [[nodiscard]] base::Record as_dict() const;
};

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
[[nodiscard]] std::string sha256_hex(std::string_view data);

// "sha256:" followed by sha256_hex(data).
[[nodiscard]] std::string hash_bytes(std::string_view data);

// hash_bytes of the canonical parameter text of `obj`: one-line JSON, keys
// sorted by code point at every level, ", " and ": " separators, non-ASCII
// written raw, integers and floats kept apart (30 versus 30.0), NaN,
// Infinity and -Infinity as bare words. Throws base::TypeError for a binary
// value and base::ValueError for a text that is not valid UTF-8.
[[nodiscard]] std::string hash_json(const base::Record& obj);

// hash_json(params). Throws base::TypeError "params must be a dict, not
// '<type>'" when `params` is not a record (null included).
[[nodiscard]] std::string compute_params_hash(const base::Record& params);

// "sha256:" and the repository digest of the container image `image` as the
// local Docker reports it ("docker image inspect <image> --format
// {{index .RepoDigests 0}}", 10 s limit), or nothing: Docker missing or not
// running, the image absent or without a repository digest, the time limit
// exceeded. An image text that starts with "-" is never handed to Docker (it
// would be read as an option): nothing. Never throws for a failed lookup.
[[nodiscard]] std::optional<std::string> compute_solver_digest(std::string_view image);

// The provenance of one run. `params` and `solver_info` are records or
// nothing (a JSON null counts as nothing). A non-empty `params` is hashed,
// otherwise "sha256:unknown". A non-empty `solver_info` gives solver_name
// ("name"), solver_version (the text form of "version") and, when its "image"
// is true, the image digest (one Docker lookup); otherwise they stay empty.
// Throws base::TypeError "params must be a dict or None, not '<type>'" (or
// "solver_info ...") for another kind, checking `params` first, and
// "image must be a str, not '<type>'" for a true image that is not text.
[[nodiscard]] RunProvenance compute_run_provenance(const std::optional<base::Record>& params = std::nullopt,
                                                   const std::optional<base::Record>& solver_info = std::nullopt);

namespace detail {

// The time limit of the Docker digest lookup: 10 s unless replaced for a
// scope (tests shorten it so that a hanging fake Docker costs little).
[[nodiscard]] std::chrono::milliseconds docker_timeout();
class ScopedDockerTimeout {
 public:
  explicit ScopedDockerTimeout(std::chrono::milliseconds timeout);
  ~ScopedDockerTimeout();
  ScopedDockerTimeout(const ScopedDockerTimeout&) = delete;
  ScopedDockerTimeout& operator=(const ScopedDockerTimeout&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

// The digest in Docker's answer: nothing when the trimmed text is empty or
// holds no "@"; else "sha256:" and the part after the last "@sha256:" (the
// whole trimmed text when "@sha256:" does not occur).
[[nodiscard]] std::optional<std::string> digest_from_inspect_output(std::string_view output);

}  // namespace detail
}  // namespace core::provenance
