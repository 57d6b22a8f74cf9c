// The local HTTP(S) server that stands in for the reputation service in tests.
#include "testing/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "base/text.h"

namespace korvo::testing {
namespace {

// Tested before each refill, so the buffer can pass this by up to one 16384-byte read. It bounds
// the search for a chunk-size line as well as the request head.
constexpr size_t kMaxHeader = 64 * 1024;
constexpr size_t kMaxBody = 16 * 1024 * 1024;

using text::EqualFoldASCII;

// A throw-away EC key and a self-signed certificate for 127.0.0.1 and localhost.
void makeCertificate(SSL_CTX* ctx, std::string& pem) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("test certificate: key generation failed");
  // The field counts from zero, so 2 means X.509 v3, the version that allows the extensions added
  // below.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Backdated by an hour so that a small clock difference does not make it not yet valid; it
  // expires a day from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject, together with signing by its own key below, makes the certificate
  // self-signed.
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // Clients check the address they dialled against the alternative names. The CA flag and
  // keyCertSign let the same certificate serve as the client's CA file.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_key_usage, "critical,digitalSignature,keyCertSign"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    if (ext == nullptr) throw std::runtime_error("test certificate: extension failed");
    // Adds a copy, so the extension is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Has to follow every change to the certificate, because the signature covers the extensions,
  // names and dates.
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("test certificate: signing failed");
  // The context takes its own references to both, which is why they can be freed at the end.
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
    throw std::runtime_error("test certificate: not accepted");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own memory, so the text is copied out before BIO_free().
  pem.assign(data, size_t(len));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
}

// One connection's byte stream, plain or TLS.
class Stream {
 public:
  // Takes ownership of ssl but not of fd, which serve() closes itself after this object is gone.
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  ~Stream() {
    if (ssl_ != nullptr) SSL_free(ssl_);
  }
  long Read(char* buf, size_t n) {
    if (ssl_ != nullptr) {
      int r = SSL_read(ssl_, buf, int(n));
      // End of stream and error both become -1; callers end the connection either way.
      return r > 0 ? r : -1;
    }
    ssize_t r = ::recv(fd_, buf, n, 0);
    return r > 0 ? r : -1;
  }
  bool Write(std::string_view s) {
    while (!s.empty()) {
      // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a plain
      // connection closed by the client into a failed write instead of a SIGPIPE that would kill
      // the test.
      long w = ssl_ != nullptr ? SSL_write(ssl_, s.data(), int(s.size())) : ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      s.remove_prefix(size_t(w));
    }
    return true;
  }

 private:
  int fd_;
  SSL* ssl_;
};

// Reads one request from buf (refilled from the stream). False at the end of the connection or
// on a malformed request.
bool readRequest(Stream& st, std::string& buf, HTTPRequest& req) {
  char chunk[16384];
  auto fill = [&]() {
    long n = st.Read(chunk, sizeof chunk);
    if (n <= 0) return false;
    buf.append(chunk, size_t(n));
    return true;
  };
  size_t end;
  // buf may already hold a whole request that arrived along with the previous one, so it is
  // searched before anything is read.
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > kMaxHeader || !fill()) return false;
  }
  std::string_view head(buf.data(), end);
  req.head = buf.substr(0, end + 2);  // every line with its CRLF
  size_t lineEnd = head.find("\r\n");
  std::string_view line = head.substr(0, lineEnd);
  // First and last space: in "GET /a?b=1 HTTP/1.1" they are at 3 and 10, which leaves the six
  // characters "/a?b=1" as the target.
  size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = std::string(line.substr(0, sp1));
  req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  // lineEnd is npos from the start when the request has no header lines, and becomes npos again at
  // the last one.
  while (lineEnd != std::string_view::npos) {
    size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    std::string_view h = head.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos : lineEnd - start);
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) return false;
    req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(text::TrimOWS(h.substr(colon + 1))));
  }
  buf.erase(0, end + 4);
  if (auto te = req.Header("Transfer-Encoding"); te && EqualFoldASCII(*te, "chunked")) {
    for (;;) {
      size_t nl;
      while ((nl = buf.find("\r\n")) == std::string::npos)
        if (buf.size() > kMaxHeader || !fill()) return false;
      // Parsing stops at the first character that is not a hex digit, so a chunk extension is
      // ignored: "1a;x" gives 26.
      size_t size = std::strtoul(buf.substr(0, nl).c_str(), nullptr, 16);
      // size is tested alone first, so the sum after it cannot wrap around.
      if (size > kMaxBody || req.body.size() + size > kMaxBody) return false;
      // Size line, its CRLF, the data and the data's CRLF: "5", "hello" and their line ends need 1
      // + 2 + 5 + 2 = 10 bytes.
      while (buf.size() < nl + 2 + size + 2)
        if (!fill()) return false;
      req.body.append(buf, nl + 2, size);
      buf.erase(0, nl + 2 + size + 2);
      if (size == 0) return true;  // no trailers expected from our clients
    }
  }
  // Without a Content-Length the body is empty; nothing is read up to the end of the connection.
  size_t length = 0;
  if (auto cl = req.Header("Content-Length")) length = std::strtoul(cl->c_str(), nullptr, 10);
  if (length > kMaxBody) return false;
  while (buf.size() < length)
    if (!fill()) return false;
  req.body = buf.substr(0, length);
  // Bytes past the body stay in buf as the start of the next request.
  buf.erase(0, length);
  return true;
}

}  // namespace

std::optional<std::string> HTTPRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFoldASCII(k, name)) return v;
  return std::nullopt;
}

HTTPServer::HTTPServer(Mode mode) : mode_(mode) {
  // The context and certificate are complete before any thread starts, so serve() and
  // CertificatePEM() read them without the lock.
  if (mode_ == Mode::kTLS) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr) throw std::runtime_error("test server: SSL_CTX_new failed");
    makeCertificate(ctx_, certPEM_);
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 256) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error(std::string("test server: listen failed: ") + std::strerror(errno));
  port_ = ntohs(addr.sin_port);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  acceptThread_ = std::jthread([this] { acceptLoop(); });
}

HTTPServer::~HTTPServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Makes reads blocked in serve() return, which would otherwise wait for as long as an idle
    // client keeps its connection open.
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopCv_.notify_all();
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  // Joined before the list is taken, since only this thread adds connections to it.
  if (acceptThread_.joinable()) acceptThread_.join();
  // Moved out under the lock but joined without it: each serve() takes mu_ on its way out, so
  // joining while holding it would deadlock.
  std::list<std::jthread> threads;
  {
    std::lock_guard lock(mu_);
    threads.swap(connThreads_);
  }
  threads.clear();  // joins
  ::close(listenFd_);
  ::close(wakeFd_);
  if (ctx_ != nullptr) SSL_CTX_free(ctx_);
}

std::string HTTPServer::URL() const {
  return std::string(mode_ == Mode::kTLS ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void HTTPServer::Handle(std::string path, HTTPHandler handler) {
  std::lock_guard lock(mu_);
  handlers_[std::move(path)] = std::move(handler);
}

void HTTPServer::Handle(std::string path, HTTPResponse fixed) {
  // The response is captured by value and copied for each request, so the caller's object need not
  // live on.
  Handle(std::move(path), [fixed](const HTTPRequest&) { return fixed; });
}

void HTTPServer::KeepRequests(bool keep) {
  std::lock_guard lock(mu_);
  keepRequests_ = keep;
}

std::vector<HTTPRequest> HTTPServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t HTTPServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

void HTTPServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::string HTTPServer::WriteCertificate(const std::string& dir) const {
  std::string path = dir + "/test-ca.pem";
  std::ofstream(path) << certPEM_;
  return path;
}

// True when the whole time has passed, false as soon as the destructor sets stopping_. The wait
// releases mu_, so a delayed answer does not hold up other connections.
bool HTTPServer::sleepUnlessStopped(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !stopCv_.wait_for(lock, d, [this] { return stopping_; });
}

void HTTPServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Incremented first, so the first connection is number 1.
    int n = ++connections_;
    // Held from the check until the thread is listed. A connection is thus either registered in
    // time for the destructor to shut it down, or sees stopping_ and is closed here.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    openFds_.push_back(fd);
    connThreads_.emplace_back([this, fd, n] { serve(fd, n); });
  }
}

HTTPResponse HTTPServer::dispatch(const HTTPRequest& req) {
  // Copied under the lock and called after it is released, so that handlers can overlap and may
  // themselves call methods of the server that lock mu_.
  HTTPHandler h;
  {
    std::lock_guard lock(mu_);
    if (keepRequests_) requests_.push_back(req);
    if (auto it = handlers_.find(req.path); it != handlers_.end()) {
      h = it->second;
    } else {
      size_t best = 0;
      for (const auto& [pattern, handler] : handlers_) {
        if (pattern.empty() || pattern.back() != '*') continue;
        std::string_view prefix(pattern.data(), pattern.size() - 1);
        if (req.path.starts_with(prefix) && prefix.size() + 1 > best) {
          best = prefix.size() + 1;
          h = handler;
        }
      }
    }
  }
  if (!h) return HTTPResponse{.status = 404};
  return h(req);
}

void HTTPServer::serve(int fd, int connection) {
  SSL* ssl = nullptr;
  if (ctx_ != nullptr) {
    ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
      SSL_free(ssl);
      ssl = nullptr;
      ERR_clear_error();
      goto done;
    }
  }
  {
    Stream st(fd, ssl);
    std::string buf;
    for (;;) {
      HTTPRequest req;
      req.connection = connection;
      if (!readRequest(st, buf, req)) break;
      HTTPResponse resp = dispatch(req);
      if (resp.delay.count() > 0 && !sleepUnlessStopped(resp.delay)) break;
      bool close = resp.close;
      if (auto c = req.Header("Connection"); c && EqualFoldASCII(*c, "close")) close = true;
      std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " " + std::string(ReasonPhrase(resp.status)) + "\r\n";
      out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n";
      for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
      if (close) out += "Connection: close\r\n";
      out += "\r\n";
      if (resp.truncateBodyAt) close = true;
      std::string_view body = req.method == "HEAD" ? "" : std::string_view(resp.body).substr(0, resp.truncateBodyAt.value_or(std::string::npos));
      if (resp.bodyDelay.count() > 0) {
        if (!st.Write(out) || !sleepUnlessStopped(resp.bodyDelay)) break;
        out.clear();
      }
      out += body;
      if (!st.Write(out) || close) break;
    }
    if (ssl != nullptr) SSL_shutdown(ssl);
    ERR_clear_error();
  }
done:
  std::lock_guard lock(mu_);
  std::erase(openFds_, fd);
  ::close(fd);
}

}  // namespace korvo::testing
