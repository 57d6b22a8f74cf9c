// A local HTTP/1.1 server for tests, plain or over TLS with a throw-away certificate made at
// start-up. It listens on 127.0.0.1 on an ephemeral port, answers each request from a handler
// chosen by path, records every request and counts the connections it accepted. Keep-alive is
// supported; the server stops and joins its threads in the destructor.
//
//   korvo::testing::HTTPServer srv;
//   srv.Handle("/api/v1/lookup/*", {.status = 404});
//   srv.Handle("/slow", [](const HTTPRequest&) { return HTTPResponse{.body = "{}", .delay = 500ms}; });
//   client.Get(srv.URL() + "/slow");
//   srv.Requests()[0].Header("X-API-Key");
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/headers.h"

namespace korvo::testing {

struct HTTPRequest {
  std::string method;
  std::string target;  // as on the request line: path and query
  std::string path;    // target before "?"
  std::string query;   // target after "?", without it
  Headers headers;  // in order, names as sent
  std::string head;    // the request line and header lines exactly as received, each ending in CRLF
  std::string body;    // decoded when sent chunked
  int connection = 0;  // which accepted connection carried it, from 1

  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> Header(std::string_view name) const;
};

struct HTTPResponse {
  int status = 200;
  std::string body{};
  Headers headers{};  // added to Content-Length
  std::chrono::milliseconds delay{0};  // wait this long before answering (cut short by the destructor)
  bool close = false;                  // close the connection after this answer
  std::chrono::milliseconds bodyDelay{0};  // wait this long between the head and the body
  // Send only this many bytes of the body (the head still announces all of it), then close the
  // connection: a truncated answer.
  std::optional<size_t> truncateBodyAt{};
};

using HTTPHandler = std::function<HTTPResponse(const HTTPRequest&)>;

class HTTPServer {
 public:
  enum class Mode { kPlain, kTLS };

  // Starts listening at once. Throws std::runtime_error when that is impossible.
  explicit HTTPServer(Mode mode = Mode::kPlain);
  ~HTTPServer();
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string URL() const;

  // Routes requests for path to handler. A path ending in "*" matches every path with that
  // prefix; the exact path wins over a prefix, the longer prefix over a shorter. Requests that
  // match nothing get 404 with an empty body. Handlers run on connection threads, possibly at
  // the same time.
  void Handle(std::string path, HTTPHandler handler);
  void Handle(std::string path, HTTPResponse fixed);

  // Whether requests are kept for Requests() (on by default). A long-running stand-in under load
  // turns it off so that memory stays flat.
  void KeepRequests(bool keep);
  std::vector<HTTPRequest> Requests() const;
  size_t RequestCount() const;
  void ClearRequests();
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }

  // TLS mode: the server's self-signed certificate (for 127.0.0.1 and localhost) in PEM form,
  // and a helper that writes it to dir/name for clients that need a CA file.
  const std::string& CertificatePEM() const { return certPEM_; }
  std::string WriteCertificate(const std::string& dir) const;

 private:
  void acceptLoop();
  void serve(int fd, int connection);
  HTTPResponse dispatch(const HTTPRequest& req);
  bool sleepUnlessStopped(std::chrono::milliseconds d);

  Mode mode_;
  int listenFd_ = -1;
  int wakeFd_ = -1;
  uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::string certPEM_;

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::map<std::string, HTTPHandler> handlers_;
  std::vector<HTTPRequest> requests_;
  bool keepRequests_ = true;
  std::vector<int> openFds_;
  std::list<std::jthread> connThreads_;
  std::atomic<int> connections_{0};
  std::jthread acceptThread_;
};

}  // namespace korvo::testing
