// OllamaClient::health_check: probe, model list, model presence, warm-up.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/value_text.h"
#include "llm/local_chat/local_chat.h"

namespace llm::local_chat {
namespace {

[[noreturn]] void exit_with_failure() { throw base::SystemExit(1); }

std::string joined_or_none(const std::vector<std::string>& names) {
  if (names.empty()) return "none";
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

}  // namespace

void OllamaClient::health_check(std::ostream& out) const {
  // Read first so that a bad setting is reported as such, not taken for a
  // failed listing or a failed attempt below.
  const LocalSettings settings = local_settings();
  const std::string host = this->host();
  const bool is_remote = host.find("localhost") == std::string::npos && host.find("127.0.0.1") == std::string::npos;

  // The probe asks the very scheme, host and port that the requests below use.
  if (!detail::ping_ollama(base_url_, std::chrono::seconds(5))) {
    out << "Ollama not reachable at " << host << '\n';
    if (is_remote) {
      out << "   Check the remote machine is running Ollama\n"
          << "   and is accessible from this network.\n";
    } else {
      out << "   Make sure Ollama is running: " << settings.download_url << '\n';
    }
    out.flush();
    exit_with_failure();
  }

  std::vector<std::string> available;
  try {
    available = list_models();
  } catch (const std::exception&) {
    // Only errors: SystemExit and KeyboardInterrupt derive from none of them.
    out << "Could not list models on " << host << std::endl;
    exit_with_failure();
  }

  const std::string model_base = model_.substr(0, model_.find(':'));
  const bool present = std::any_of(available.begin(), available.end(),
                                   [&model_base](const std::string& name) { return name.starts_with(model_base); });
  if (!present) {
    out << "Model '" << model_ << "' not found on " << host << '\n'
        << "   Available: " << joined_or_none(available) << '\n'
        << "   Pull it with: ollama pull " << model_ << std::endl;
    exit_with_failure();
  }

  // Warm-up: a one-token generation loads the model; a cold load can take a
  // while, so failed attempts are retried after a pause.
  const int max_retries = is_remote ? 4 : 3;
  base::Record options;
  options["num_predict"] = 1;
  for (int attempt = 0; attempt < max_retries; ++attempt) {
    bool done = false;
    try {
      const base::Record answer = generate("hi", options);
      const base::Record* flag = base::find(answer, "done");
      done = flag != nullptr && flag->is_boolean() && flag->get<bool>();
    } catch (const std::exception&) {
      // A failed attempt like an unfinished generation; its text is not shown.
    }
    if (done) return;
    if (attempt < max_retries - 1) {
      const int wait_s = is_remote ? 3 : 1 << attempt;
      out << "   Waiting for model to load... (" << base::integer_text(std::int64_t{attempt + 1}) << "/"
          << base::integer_text(std::int64_t{max_retries}) << ")" << std::endl;
      base::sleep_for(std::chrono::seconds(wait_s));
    }
  }
  out << "Ollama at " << host << " is reachable but not generating\n"
      << "   Model may still be loading. Wait a moment and retry." << std::endl;
  exit_with_failure();
}

}  // namespace llm::local_chat
