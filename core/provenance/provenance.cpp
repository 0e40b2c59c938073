#include "core/provenance/provenance.h"

#include <atomic>
#include <exception>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json_text.h"
#include "base/process.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "base/value_text.h"

namespace core::provenance {
namespace {

std::atomic<long long> g_docker_timeout_ms{10'000};

// A record field as text: a text unchanged, no value as empty, anything else
// by its value text.
std::string text_field(const base::Record& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return base::value_text(value);
}

}  // namespace

base::Record RunProvenance::as_dict() const {
  base::Record out = base::Record::object();
  out["params_hash"] = params_hash;
  if (!solver_digest.empty()) out["solver_digest"] = solver_digest;
  if (!solver_name.empty()) out["solver_name"] = solver_name;
  if (!solver_version.empty()) out["solver_version"] = solver_version;
  return out;
}

std::string sha256_hex(std::string_view data) { return base::sha256_hex(data); }

std::string hash_bytes(std::string_view data) { return "sha256:" + sha256_hex(data); }

std::string hash_json(const base::Record& obj) { return hash_bytes(base::canonical_json(obj)); }

std::string compute_params_hash(const base::Record& params) {
  base::require_dict(params, "params");
  return hash_json(params);
}

std::optional<std::string> compute_solver_digest(std::string_view image) {
  // An argument that starts with "-" would be read by Docker as an option.
  if (!image.empty() && image.front() == '-') return std::nullopt;
  base::RunResult result;
  try {
    result = base::run({"docker", "image", "inspect", std::string(image), "--format", "{{index .RepoDigests 0}}"},
                       {.timeout = detail::docker_timeout()});
  } catch (const std::exception&) {
    // Whatever keeps the lookup from running (an argument the process layer
    // refuses, no pipe, no process) only means that no digest is known.
    return std::nullopt;
  }
  if (result.outcome != base::RunOutcome::exited) return std::nullopt;
  return detail::digest_from_inspect_output(result.stdout_text);
}

RunProvenance compute_run_provenance(const std::optional<base::Record>& params,
                                     const std::optional<base::Record>& solver_info) {
  const auto check = [](const std::optional<base::Record>& value, const char* name) {
    if (value && !value->is_null() && !value->is_object()) {
      throw base::kind_error(name, "a dict or None", *value);
    }
  };
  check(params, "params");
  check(solver_info, "solver_info");

  RunProvenance out{.params_hash = "sha256:unknown"};
  if (params && params->is_object() && !params->empty()) out.params_hash = compute_params_hash(*params);
  if (solver_info && solver_info->is_object() && !solver_info->empty()) {
    out.solver_name = text_field(base::get(*solver_info, "name", ""));
    const base::Record version = base::get(*solver_info, "version", "");
    out.solver_version = version.is_string() ? version.get<std::string>() : base::value_text(version);
    const base::Record image = base::get(*solver_info, "image", "");
    if (base::truthy(image)) {
      if (!image.is_string()) throw base::kind_error("image", "a str", image);
      if (auto digest = compute_solver_digest(image.get<std::string>()); digest && !digest->empty()) {
        out.solver_digest = *digest;
      }
    }
  }
  return out;
}

namespace detail {

std::chrono::milliseconds docker_timeout() { return std::chrono::milliseconds(g_docker_timeout_ms.load()); }

ScopedDockerTimeout::ScopedDockerTimeout(std::chrono::milliseconds timeout) : previous_(docker_timeout()) {
  g_docker_timeout_ms = timeout.count();
}

ScopedDockerTimeout::~ScopedDockerTimeout() { g_docker_timeout_ms = previous_.count(); }

std::optional<std::string> digest_from_inspect_output(std::string_view output) {
  const std::string text = base::strip(output);
  if (text.empty() || text.find('@') == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kMarker = "@sha256:";
  const std::size_t at = text.rfind(kMarker);
  if (at == std::string::npos) return "sha256:" + text;
  return "sha256:" + text.substr(at + kMarker.size());
}

}  // namespace detail
}  // namespace core::provenance
