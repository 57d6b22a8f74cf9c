// Arbitrary bytes as one whole HTTP connection to the check service: request lines, headers and
// bodies, pipelined or cut short. The server must answer or close, never crash, and always end
// the connection once the client has finished sending.
//
// One server serves every input, on loopback, with a real check pipeline whose reputation service
// refuses connections at once and whose blocklist is off.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include <boost/asio/use_future.hpp>

#include "base/log.h"
#include "cache/cache.h"
#include "checker/checker.h"
#include "net/stack.h"
#include "httpcheck/server.h"
#include "metrics/metrics.h"

using namespace korvo;

namespace {

struct Fixture {
  net::Stack stack{{.threads = 2}};
  int reserved = -1;  // bound, never listening: connections to its port are refused
  std::unique_ptr<cache::Cache> cache;
  std::unique_ptr<checker::APIClient> api;
  std::unique_ptr<checker::Checker> checker;
  std::unique_ptr<metrics::AgentMetrics> metrics;
  std::unique_ptr<httpcheck::Server> server;
  std::future<Status> served;
  sockaddr_in addr{};

  Fixture() {
    SetLogSink([](std::string_view) {});
    reserved = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    socklen_t len = sizeof sa;
    if (bind(reserved, reinterpret_cast<sockaddr*>(&sa), len) != 0) std::abort();
    getsockname(reserved, reinterpret_cast<sockaddr*>(&sa), &len);

    char dir[] = "/tmp/httpcheck_fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr) std::abort();
    auto c = cache::Cache::Open(std::string(dir) + "/cache.db", std::chrono::minutes(10));
    if (!c) std::abort();
    cache = std::move(*c);
    api = checker::NewAPIClient(stack.http, "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)), "key");
    checker = checker::New(*cache, *api, nullptr, metrics::Agent());
    auto m = metrics::NewAgentMetrics();
    if (!m) std::abort();
    metrics = std::move(*m);

    server = httpcheck::Server::New(stack.loop, "127.0.0.1:0", *checker, nullptr, httpcheck::Options{.Metrics = metrics.get()});
    if (!server->Listen()) std::abort();
    std::string a = server->Addr();
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1))));
    inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    served = net::asio::co_spawn(stack.loop.Executor(), server->Serve(), net::asio::use_future);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();  // lives for the whole run
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&f->addr), sizeof f->addr) != 0) __builtin_trap();
  // Send and read at once, so that a long input cannot fill both directions and stall.
  size_t sent = 0;
  bool writing = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    if (writing && sent == size) {
      shutdown(fd, SHUT_WR);
      writing = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 1000) < 0) break;
    if (std::chrono::steady_clock::now() > deadline) __builtin_trap();  // the server never closed
    if (p.revents & POLLIN || p.revents & (POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;  // closed by the server
    }
    if (writing && (p.revents & POLLOUT)) {
      ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
      if (n < 0) writing = false;  // the server closed first; keep reading to the end
      else sent += static_cast<size_t>(n);
    }
  }
  close(fd);
  return 0;
}
