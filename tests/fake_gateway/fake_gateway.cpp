// A stand-in for the platform's MCP gateway program, for tests of the gateway
// control. It answers GET /mcp/ on 127.0.0.1 with a chosen status, writes what
// it does to standard output (the gateway log), and ends on SIGTERM.
//
//   fake_gateway --port <port> [--status 200|307|404|500|...] [--exit-at-once]
//
// Lines written: "OVIMEL_ROOT=<value>" (or "OVIMEL_ROOT unset"), then
// "fake gateway listening on 127.0.0.1:<port>" once the socket accepts
// connections, "GET /mcp/ -> <status>" per request, and "fake gateway stopped
// by SIGTERM" at the end. With --exit-at-once it writes "fake gateway exiting
// at once" and exits with status 3 without listening.
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <httplib.h>

namespace {

int usage() {
  std::fprintf(stderr, "usage: fake_gateway --port <port> [--status <code>] [--exit-at-once]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = -1;
  int status = 200;
  bool exit_at_once = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    else if (arg == "--status" && i + 1 < argc) status = std::atoi(argv[++i]);
    else if (arg == "--exit-at-once") exit_at_once = true;
    else return usage();
  }
  if (port <= 0) return usage();

  const char* root = std::getenv("OVIMEL_ROOT");
  if (root) std::printf("OVIMEL_ROOT=%s\n", root);
  else std::printf("OVIMEL_ROOT unset\n");
  std::fflush(stdout);
  if (exit_at_once) {
    std::printf("fake gateway exiting at once\n");
    std::fflush(stdout);
    return 3;
  }

  // SIGTERM is taken by a waiting thread, which stops the server cleanly.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);

  httplib::Server server;
  server.Get("/mcp/", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    if (status >= 300 && status < 400) res.set_header("Location", "/mcp/elsewhere");
    res.set_content("fake gateway\n", "text/plain");
    std::printf("GET /mcp/ -> %d\n", status);
    std::fflush(stdout);
  });
  if (!server.bind_to_port("127.0.0.1", port)) {
    std::printf("fake gateway cannot bind 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("fake gateway listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);

  std::thread waiter([&] {
    int sig = 0;
    sigwait(&term, &sig);
    server.stop();
  });
  server.listen_after_bind();
  waiter.join();
  std::printf("fake gateway stopped by SIGTERM\n");
  std::fflush(stdout);
  return 0;
}
