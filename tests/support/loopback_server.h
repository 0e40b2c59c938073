// A scripted HTTP server on 127.0.0.1 at a free port, for tests of HTTP
// clients: it records every request (method, path, headers, body) and answers
// each route from a script. Header-only; needs cpp-httplib (link
// PkgConfig::cpp_httplib and Threads::Threads).
//
//   test_support::LoopbackServer server;
//   server.script("POST", "/v1/messages", {{.status = 429}, {.body = R"({"content": []})"}});
//   client_under_test(server.url());                 // http://127.0.0.1:<port>
//   EXPECT_EQ(server.requests().at(0).header("x-api-key"), "k");
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace test_support {

// One request as the server received it.
struct SeenRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;  // names compare without regard to case
  std::string body;

  // The value of header `name` ("" when absent) and how often it came.
  [[nodiscard]] std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  [[nodiscard]] size_t header_count(const std::string& name) const { return headers.count(name); }
  // The body decoded as JSON, in document order.
  [[nodiscard]] nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body); }
};

// One scripted answer.
struct Answer {
  int status = 200;
  std::string body{};
  std::string content_type = "application/json";
  std::string location{};  // sent as "Location" when not empty
  // Sends nothing at all until the server is destroyed: a peer that never
  // answers, for time-out tests (the client must give up first).
  bool hang = false;
};

class LoopbackServer {
 public:
  // A plain HTTP server.
  LoopbackServer() : server_(std::make_unique<httplib::Server>()) { start(); }
  // Takes over an already made server (an httplib::SSLServer, say).
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) { start(); }

  ~LoopbackServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Answers requests for `method` `path` with `answers` in turn; the last one
  // repeats. A route without a script answers 404 with an empty body.
  void script(const std::string& method, const std::string& path, std::vector<Answer> answers) {
    std::lock_guard lock(mutex_);
    scripts_[method + " " + path] = Script{std::move(answers), 0};
  }

  [[nodiscard]] std::vector<SeenRequest> requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  [[nodiscard]] int port() const { return port_; }
  // "127.0.0.1:<port>"
  [[nodiscard]] std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // "<scheme>://127.0.0.1:<port>", the scheme "http" unless given.
  [[nodiscard]] std::string url(const std::string& scheme = "http") const { return scheme + "://" + host(); }

 private:
  struct Script {
    std::vector<Answer> answers;
    size_t next = 0;
  };

  void start() {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    server_->Get(".*", handler);
    server_->Post(".*", handler);
    server_->Put(".*", handler);
    server_->Delete(".*", handler);
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() does nothing before the accept loop runs: wait for it, so that a
    // server destroyed without a request still stops.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    Answer answer{.status = 404, .content_type = "text/plain"};
    {
      std::unique_lock lock(mutex_);
      seen_.push_back(SeenRequest{req.method, req.path, req.headers, req.body});
      const auto it = scripts_.find(req.method + " " + req.path);
      if (it != scripts_.end() && !it->second.answers.empty()) {
        Script& script = it->second;
        answer = script.answers[std::min(script.next, script.answers.size() - 1)];
        ++script.next;
      }
      if (answer.hang) {
        released_.wait_for(lock, std::chrono::seconds(30), [this] { return stopping_; });
        return;
      }
    }
    res.status = answer.status;
    if (!answer.location.empty()) res.set_header("Location", answer.location);
    res.set_content(answer.body, answer.content_type.c_str());
  }

  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable released_;
  bool stopping_ = false;
  std::map<std::string, Script> scripts_;
  std::vector<SeenRequest> seen_;
};

// A loopback port with nothing listening on it (bound, then closed again).
inline int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace test_support
