// A scripted HTTP server on 127.0.0.1 at a free port, for tests of HTTP
// clients: it records every request (method, path, headers, body) and answers
// each route from a script. Header-only; needs cpp-httplib (link
// PkgConfig::cpp_httplib and Threads::Threads).
//
//   test_support::LoopbackServer server;
//   server.script("POST", "/v1/messages", {{.status = 429}, {.body = R"({"content": []})"}});
//   client_under_test(server.url());                 // http://127.0.0.1:<port>
//   EXPECT_EQ(server.requests().at(0).header("x-api-key"), "k");
//
// Another loopback address or a fixed port (Linux routes all of 127.0.0.0/8
// to the loopback interface):
//
//   test_support::LoopbackServer other({.address = "127.0.0.2"});
//   test_support::LoopbackServer fixed({.address = "127.0.0.3", .port = 11434});
//   if (!fixed.listening()) GTEST_SKIP() << "port taken";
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

// Where a LoopbackServer listens.
struct Bind {
  std::string address = "127.0.0.1";  // a loopback address
  int port = 0;                       // 0: any free port
};

class LoopbackServer {
 public:
  // A plain HTTP server.
  LoopbackServer() : LoopbackServer(Bind{}) {}
  explicit LoopbackServer(Bind bind) : server_(std::make_unique<httplib::Server>()), bind_(std::move(bind)) {
    start();
  }
  // Takes over an already made server (an httplib::SSLServer, say).
  explicit LoopbackServer(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) { start(); }

  ~LoopbackServer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    released_.notify_all();
    if (thread_.joinable()) {
      server_->stop();
      thread_.join();
    }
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
  // False when the address and port could not be bound (a fixed port in use).
  [[nodiscard]] bool listening() const { return port_ > 0; }
  [[nodiscard]] int port() const { return port_; }
  // "127.0.0.1:<port>" (the bound address)
  [[nodiscard]] std::string host() const { return bind_.address + ":" + std::to_string(port_); }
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
    if (bind_.port == 0) {
      port_ = server_->bind_to_any_port(bind_.address);
    } else {
      // A fixed port is shared with no one (httplib would set SO_REUSEPORT).
      server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      });
      port_ = server_->bind_to_port(bind_.address, bind_.port) ? bind_.port : -1;
    }
    if (port_ <= 0) return;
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
  Bind bind_{};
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
