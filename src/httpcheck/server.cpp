// The HTTP side of the check service: reading requests off a connection under their time limits
// and memory budget, framing the answers, and the connection's life. This is the only file that
// includes the HTTP library; what is answered lives in handlers.cpp.
#include "httpcheck/server.h"

// Header values and targets come out as std::string_view.
#define BOOST_BEAST_USE_STD_STRING_VIEW

// The parser's optional content length trips a false uninitialised-use warning inside the library.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "net/asio.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/basic_parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <fmt/format.h>

#include <sys/socket.h>

#include <atomic>
#include <exception>

#include <algorithm>
#include <array>
#include <ctime>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/headers.h"
#include "base/log.h"
#include "base/text.h"
#include "checker/checker.h"
#include "httpcheck/handlers.h"
#include "metrics/metrics.h"
#include "net/condition_log.h"
#include "net/listener.h"
#include "net/service.h"
#include "net/service_current.h"

namespace korvo::httpcheck {

namespace net = korvo::net::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using error_code = boost::system::error_code;

namespace {

// How long a connection closed with part of its request unread keeps draining what the client
// still sends, so that the client reads the answer before the kernel resets the connection.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr size_t kReadChunk = 16384;
// What a connection waiting for a request holds ready for it: enough for an ordinary request;
// a larger one grows the buffer as it arrives. Thousands of connections waiting on checks or
// idle then cost little memory.
constexpr size_t kFirstRead = 512;
// The kernel takes the smaller of this and net.core.somaxconn.
constexpr int kListenBacklog = 65535;
// The memory all connections together may hold in requests being read (Options::MaxBufferedBytes).
// It is charged before anything is allocated, by the two holders of request data:
//   - a connection's read buffer (ReadBuffer), with its capacity beyond the first kFirstRead
//     bytes, taken before the buffer grows;
//   - a request's kept body (RequestParser), with its capacity, taken before it grows.
// A holder whose growth the budget cannot cover does not grow: its request is answered 503 and its
// connection closed. What is held is given back as it is freed: the body once the check has been
// read from it, the buffer once a request has been read and nothing further is buffered (a
// connection waiting on its check or idle between requests holds nothing), and both when a
// connection is refused, lingers before its close, or ends. Any thread.
class Budget {
 public:
  explicit Budget(size_t limit) : limit_(limit) {}

  // Takes n bytes if the total stays within the limit.
  bool Take(size_t n) {
    size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || held > limit_ - n) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void Give(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }
  size_t Held() const { return held_.load(std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

// What one holder has taken from the Budget; given back when it is destroyed.
class Share {
 public:
  explicit Share(Budget& budget) : budget_(budget) {}
  ~Share() { (void)Set(0); }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;

  // Holds n bytes from now on: a rise is taken from the budget (false, and nothing changes, when
  // the budget cannot cover it), a fall is given back.
  bool Set(size_t n) {
    if (n > held_ && !budget_.Take(n - held_)) return false;
    if (n < held_) budget_.Give(held_ - n);
    held_ = n;
    return true;
  }

 private:
  Budget& budget_;
  size_t held_ = 0;
};

// A connection's read buffer: a flat buffer, offered to the HTTP library's reads as a dynamic
// buffer, whose growth is taken from the Budget. Its first kFirstRead bytes are free (every
// connection has them; they are bounded with the number of connections); beyond them it holds a
// share equal to its capacity. A growth the budget cannot cover fails as a growth past the
// buffer's own limit does, with std::length_error from prepare, which the library's reads report
// as buffer_overflow; OverBudget then tells the two apart.
class ReadBuffer {
 public:
  using const_buffers_type = beast::flat_buffer::const_buffers_type;
  using mutable_buffers_type = beast::flat_buffer::mutable_buffers_type;

  ReadBuffer(Budget& budget, size_t limit) : buf_(limit), share_(budget) {}

  size_t size() const { return buf_.size(); }
  size_t max_size() const { return buf_.max_size(); }
  size_t capacity() const { return buf_.capacity(); }
  const_buffers_type data() const { return buf_.data(); }
  const_buffers_type cdata() const { return buf_.cdata(); }
  mutable_buffers_type data() { return buf_.data(); }
  void commit(size_t n) { buf_.commit(n); }
  void consume(size_t n) { buf_.consume(n); }

  mutable_buffers_type prepare(size_t n) {
    size_t len = buf_.size();
    if (n > buf_.capacity() - len && len <= buf_.max_size() && n <= buf_.max_size() - len) {
      // The flat buffer allocates anew, this much (its growth rule): taken from the budget first.
      size_t grown = std::min(buf_.max_size(), std::max(2 * len, len + n));
      if (!share_.Set(charged(grown))) {
        overBudget_ = true;
        throw std::length_error("request memory exhausted");
      }
    }
    auto out = buf_.prepare(n);
    (void)share_.Set(charged(buf_.capacity()));
    return out;
  }

  // Frees the memory (and gives back the share) if nothing is buffered.
  void ShrinkIfEmpty() {
    if (buf_.size() > 0) return;
    buf_.shrink_to_fit();
    (void)share_.Set(0);
  }
  // Drops what is buffered and frees the memory.
  void Release() {
    buf_.clear();
    ShrinkIfEmpty();
  }
  bool OverBudget() const { return overBudget_; }

 private:
  static size_t charged(size_t capacity) { return capacity > kFirstRead ? capacity - kFirstRead : 0; }

  beast::flat_buffer buf_;
  Share share_;
  bool overBudget_ = false;
};

// One request, keeping only what the service uses: the request line, the few header fields that
// matter here, and the first kMaxBodyBytes bytes of the body. More body bytes end the read with
// body_limit after the bytes that fit have been kept; nothing beyond them is read. Framing
// (Content-Length, chunked coding, keep-alive) is the base parser's.
class RequestParser : public http::basic_parser<true> {
 public:
  // The kept body's memory is taken from budget.
  explicit RequestParser(Budget& budget) : bodyShare_(budget) {}

  std::string method, target, expect;
  Headers negotiation;  // Accept and Accept-Encoding, for scrapes
  unsigned version = 11;
  std::string body;
  bool truncated = false;
  // The request's Transfer-Encoding names a coding this service does not decode (501, not 400).
  bool unknownCoding = false;
  // Keeping the body would take more memory than the budget has left (503); the read ended.
  bool overBudget = false;

  // Frees the kept body, once the check has what it needs from it.
  void DropBody() {
    std::string().swap(body);
    (void)bodyShare_.Set(0);
  }

 private:
  void on_request_impl(http::verb, std::string_view methodStr, std::string_view targetStr, int v,
                       error_code& ec) override {
    ec = {};
    method.assign(methodStr);
    target.assign(targetStr);
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, std::string_view, int, error_code& ec) override { ec = {}; }
  void on_field_impl(http::field f, std::string_view name, std::string_view value, error_code& ec) override {
    ec = {};
    if (f == http::field::host) {
      ++hosts_;
    } else if (text::EqualFoldASCII(name, "Expect")) {
      if (!expect.empty()) expect += ", ";
      expect.append(value);
    } else if (text::EqualFoldASCII(name, "Accept") || text::EqualFoldASCII(name, "Accept-Encoding")) {
      negotiation.emplace_back(name, value);
    } else if (text::EqualFoldASCII(name, "Transfer-Encoding")) {
      if (!codings) codings.emplace();
      else *codings += ',';
      codings->append(value);
    }
  }
  // The base parser frames a body as chunked only when "chunked" is the last coding, and reads
  // any other Transfer-Encoding as no body at all: the body would then be served as a request of
  // its own. A request whose codings do not end in a single "chunked" cannot be framed (400), and
  // one that is chunked over a further coding asks for what this service does not decode (501);
  // either way the connection is closed after the answer.
  void on_header_impl(error_code& ec) override {
    ec = {};
    // RFC 9112: an HTTP/1.1 request names its host exactly once, and no request names it twice.
    if (hosts_ > 1 || (hosts_ == 0 && version == 11)) {
      ec = http::error::bad_field;
      return;
    }
    if (!codings) return;
    size_t chunked = 0, other = 0;
    bool lastChunked = false;
    std::string_view rest = *codings;
    for (;;) {
      size_t comma = rest.find(',');
      std::string_view coding = text::TrimOWS(rest.substr(0, comma));
      coding = text::TrimOWS(coding.substr(0, coding.find(';')));  // parameters do not change the coding
      if (!coding.empty()) {
        lastChunked = text::EqualFoldASCII(coding, "chunked");
        (lastChunked ? chunked : other) += 1;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!lastChunked || chunked != 1) {
      ec = http::error::bad_transfer_encoding;
    } else if (other > 0) {
      unknownCoding = true;
      ec = http::error::bad_transfer_encoding;
    }
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    ec = {};
    if (length && !room(static_cast<size_t>(std::min<std::uint64_t>(*length, kMaxBodyBytes)))) {
      ec = http::error::buffer_overflow;
    }
  }
  size_t on_body_impl(std::string_view s, error_code& ec) override { return keep(s, ec); }
  void on_chunk_header_impl(std::uint64_t, std::string_view, error_code& ec) override { ec = {}; }
  size_t on_chunk_body_impl(std::uint64_t, std::string_view s, error_code& ec) override { return keep(s, ec); }
  void on_finish_impl(error_code& ec) override { ec = {}; }

  size_t keep(std::string_view s, error_code& ec) {
    ec = {};
    size_t take = std::min(kMaxBodyBytes - body.size(), s.size());
    if (!room(body.size() + take)) {
      ec = http::error::buffer_overflow;
      return 0;
    }
    body.append(s.substr(0, take));
    if (take < s.size()) {
      truncated = true;
      ec = http::error::body_limit;
    }
    return take;
  }

  // Makes room for n bytes of body, the memory taken from the budget before it is allocated: at
  // least twice what the body had (as the string would grow by itself), never past the body limit.
  bool room(size_t n) {
    if (n <= body.capacity()) return true;
    size_t want = std::min(kMaxBodyBytes, std::max(n, 2 * body.capacity()));
    if (!bodyShare_.Set(want)) {
      overBudget = true;
      return false;
    }
    std::string grown;
    grown.reserve(want);  // a fresh string gets what it asks for
    grown.append(body);
    body.swap(grown);
    (void)bodyShare_.Set(body.capacity());
    return true;
  }

  std::optional<std::string> codings;  // every Transfer-Encoding field, joined by commas
  size_t hosts_ = 0;                   // Host fields seen
  Share bodyShare_;
};

using Parser = RequestParser;

// The Date header value, formatted once per second and thread.
std::string_view httpDate() {
  thread_local std::time_t last = -1;
  thread_local char buf[40];
  std::time_t now = std::time(nullptr);
  if (now != last) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    last = now;
  }
  return buf;
}

// The status line, the headers and (unless the request was HEAD) the body of one answer.
//
// Written here rather than through Beast's response serializer, on purpose: requests are not
// Beast messages either (RequestParser keeps only what the service uses), so there is no message
// to answer in kind; a HEAD answer must carry the Content-Length of the body it leaves out, which
// Beast's message model only expresses as a second, empty-bodied response type with the length
// set by hand (prepare_payload would write 0); and the serializer builds a header in a fields
// container that allocates per field, to be written as a gather of header and body, where this is
// one buffer the connection reuses, sent with one write. What is written is small and fixed:
// status line, Content-Type, the metrics handler's own headers, Content-Length, Date, Connection.
void frame(std::string& out, const Answer& a, unsigned version, bool head, bool close) {
  out.clear();
  out.reserve(160 + a.body.size());
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(a.status);
  out += ' ';
  out += ReasonPhrase(a.status);
  out += "\r\n";
  if (!a.contentType.empty()) {
    out += "Content-Type: ";
    out += a.contentType;
    out += "\r\n";
  }
  for (const auto& [name, value] : a.headers) {
    if (text::EqualFoldASCII(name, "Content-Length") || text::EqualFoldASCII(name, "Connection") ||
        text::EqualFoldASCII(name, "Date"))
      continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "Content-Length: ";
  out += std::to_string(a.body.size());
  out += "\r\nDate: ";
  out += httpDate();
  out += "\r\n";
  if (close) out += "Connection: close\r\n";
  else if (version == 10) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  if (!head) out += a.body;
}

Answer plainError(int status, std::string_view text) {
  return Answer{.status = status, .contentType = "text/plain; charset=utf-8", .body = std::string(text), .closeAfter = true};
}

// Errors of the request parser that mean the client sent something that is not HTTP, as opposed
// to a connection that ended or timed out.
bool malformed(const error_code& ec) {
  static const auto& httpCategory = http::make_error_code(http::error::bad_target).category();
  return ec.category() == httpCategory && ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

struct Server::Impl {
  Impl(korvo::net::Loop& loop, std::string addr, std::shared_ptr<const Handling> h, Options o);

  net::awaitable<void> serveConnection(korvo::net::Accepted a);
  // A connection was refused for want of request memory (logged at most once a minute).
  void budgetSpent() {
    if (budgetLog.Allow()) {
      LogWarnf("httpcheck: requests being read hold {} bytes, all they may; larger ones are answered 503",
           opts.MaxBufferedBytes);
    }
  }

  const std::string listenAddr;
  const Options opts;
  Budget budget;
  metrics::AgentMetrics& metrics;
  frontend::CheckCounters counted{metrics, "http"};
  const metrics::HandlerFunc metricsHandler;
  korvo::net::Current<Handling> handling;
  std::atomic<size_t> maxConnections;  // for the limit's line
  korvo::net::ConditionLog limitLog, budgetLog;
  // Last: destroyed first, once no connection runs any more.
  korvo::net::Service service;
};

namespace {

// One connection: read a request, handle it, write the answer, wait for the next. Lives in its
// coroutine's frame; everything of it, the stop's calls too, runs on its context's one thread.
class connection final : public korvo::net::Connection {
 public:
  connection(Server::Impl& srv, tcp::socket&& sock)
      : srv_(srv), stream_(std::move(sock)), buffer_(srv.budget, srv.opts.MaxHeaderBytes + kMaxBodyBytes + kReadChunk) {}
  ~connection() {
    // What the request held goes back to the budget with the connection.
    parser_.reset();
    buffer_.Release();
  }

  // A connection between requests or lingering is closed now; the others finish their request.
  void StopWhenDone() override {
    stopping_ = true;
    if (idle_ || lingering_) close();
  }
  // Whatever it was doing; a check that is running finishes to its own deadline, its answer dropped.
  void CloseNow() override {
    stopping_ = true;
    close();
  }

  net::awaitable<void> run();

 private:
  void close() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }
  bool overBudget() const { return buffer_.OverBudget() || (parser_ && parser_->overBudget); }
  // The refusal for a request that failed to be read, or none when there is nobody to answer
  // (the client went away or was too slow).
  std::optional<Answer> refusal(const error_code& ec);
  net::awaitable<void> lingerClose();

  Server::Impl& srv_;
  beast::tcp_stream stream_;
  ReadBuffer buffer_;
  std::optional<Parser> parser_;
  std::string out_;         // the answer being written; its memory is reused
  bool stopping_ = false;   // a stop has reached the connection: no further request
  bool idle_ = false;       // waiting for a request's first byte
  bool lingering_ = false;  // answered; draining before the close
};

auto noThrow(error_code& ec) { return net::redirect_error(net::use_awaitable, ec); }

net::awaitable<void> connection::run() {
  const Options& o = srv_.opts;
  Clock::time_point start = Clock::now();  // the request began (the accept, or its first byte)
  for (bool first = true;; first = false) {
    error_code ec;
    // Wait for the request: within the header limit of the accept for the first one, the idle
    // limit for later ones. A pipelined request is already here.
    if (buffer_.size() == 0) {
      if (stopping_) co_return close();
      idle_ = true;
      stream_.expires_at(first ? start + o.HeaderLimit : Clock::now() + o.IdleLimit);
      size_t n = co_await stream_.async_read_some(buffer_.prepare(kFirstRead), noThrow(ec));
      idle_ = false;
      if (ec) co_return close();
      buffer_.commit(n);
    }
    if (!first) start = Clock::now();

    // The head.
    parser_.emplace(srv_.budget);
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(o.MaxHeaderBytes, UINT32_MAX)));
    // The parser keeps what is needed and stops there. (An unset limit compares wrongly in this
    // version of the library, so the largest one stands for none.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_at(start + std::min(o.HeaderLimit, o.RequestLimit));
    co_await http::async_read_header(stream_, buffer_, *parser_, noThrow(ec));
    Clock::time_point writeBy = Clock::now() + o.WriteLimit;
    unsigned version = 11;
    bool keepAlive = false, head = false;
    bool inputLeft = false;  // part of the request was not read: close after the answer
    std::optional<Answer> answer;
    if (ec) {
      answer = refusal(ec);
      if (!answer) co_return close();
    } else {
      version = parser_->version;
      keepAlive = parser_->keep_alive();
      head = parser_->method == "HEAD";
      std::string_view target = parser_->target;
      // The absolute form ("http://host/check?...") names the same resource as its path.
      for (std::string_view scheme : {"http://", "https://"}) {
        if (target.size() >= scheme.size() && text::EqualFoldASCII(target.substr(0, scheme.size()), scheme)) {
          size_t slash = target.find('/', scheme.size());
          target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
          break;
        }
      }
      const size_t q = target.find('?');
      Request req{.method = parser_->method,
                  .path = target.substr(0, q),
                  .query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1)};

      // The body.
      if (!parser_->is_done()) {
        if (version == 11 && text::EqualFoldASCII(text::TrimOWS(parser_->expect), "100-continue")) {
          static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
          stream_.expires_at(std::min(start + o.RequestLimit, writeBy));
          co_await net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()), noThrow(ec));
          if (ec) co_return close();
        }
        stream_.expires_at(start + o.RequestLimit);
        co_await http::async_read(stream_, buffer_, *parser_, noThrow(ec));
        // The server's own refusal of a request it could not read is an HTTP/1.1 answer with a body.
        auto refuse = [&] {
          answer = refusal(ec);
          version = 11;
          head = false;
        };
        if (ec && overBudget()) {
          refuse();
        } else if (ec == http::error::body_limit && parser_->truncated) {
          inputLeft = true;  // the rest of the body stays unread
        } else if (ec && malformed(ec) && route(req.method, req.path) == Route::kCheckPOST) {
          answer = jsonError("invalid JSON body", 400);
          answer->closeAfter = true;
        } else if (ec) {
          refuse();
          if (!answer) co_return close();
        }
      }

      // The answer: at once, or after the check. The connection may close meanwhile (the client
      // leaves, a stop's deadline): the check still runs to its end and stores what it learned.
      if (!answer) {
        req.body = std::move(parser_->body);
        req.truncated = parser_->truncated;
        req.negotiation = std::move(parser_->negotiation);
        parser_->DropBody();
        buffer_.ShrinkIfEmpty();
        try {
          // What this check is answered with, to its end, whatever a reload puts in force.
          const std::shared_ptr<const Handling> h = srv_.handling.Get(stream_.get_executor());
          const Deps deps{h->Checker, h->Reporter, srv_.metrics, srv_.counted, srv_.metricsHandler, srv_.service.AfterCheck(),
                          h->LogDecisions};
          answer = co_await Handle(deps, std::move(req));
        } catch (const std::exception&) {
          // Only memory exhaustion gets here: the connection ends without an answer. Nothing on
          // this path allocates, so nothing can throw again.
          LogRaw("httpcheck: out of memory; a check ended without an answer");
          co_return close();
        }
        if (!answer) co_return close();  // the service has stopped: the answer is dropped
      }
    }
    if (answer->closeAfter) inputLeft = true;

    // Write it, within the write limit of the end of the head.
    const bool closeAfter = inputLeft || !keepAlive || stopping_;
    frame(out_, *answer, version, head, closeAfter);
    stream_.expires_at(writeBy);
    co_await net::async_write(stream_, net::buffer(out_), noThrow(ec));
    if (ec) co_return close();
    if (closeAfter) {
      if (inputLeft || buffer_.size() > 0) co_return co_await lingerClose();
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return close();
    }
    parser_.reset();
    buffer_.ShrinkIfEmpty();  // an idle connection holds no buffer
  }
}

std::optional<Answer> connection::refusal(const error_code& ec) {
  if (overBudget()) {
    // The request would need more memory than the connections together may hold: it is refused,
    // and what it held is given back before the answer goes out.
    srv_.budgetSpent();
    buffer_.Release();
    if (parser_) parser_->DropBody();
    return plainError(503, "server busy\n");
  }
  if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
    return plainError(431, "request header fields too large\n");
  }
  if (parser_->unknownCoding) return plainError(501, "transfer coding not implemented\n");
  if (malformed(ec)) return plainError(400, "bad request\n");
  return std::nullopt;
}

// Sends FIN, then reads and drops what the client still sends for a short while: closing with
// unread data would reset the connection and could destroy the answer in flight.
net::awaitable<void> connection::lingerClose() {
  // What is left unread is dropped: a lingering connection holds no request memory.
  buffer_.Release();
  parser_.reset();
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec || stopping_) co_return close();
  lingering_ = true;
  stream_.expires_after(kLinger);
  // A scratch area that every connection of this thread shares: what arrives is dropped, and a
  // context's reads all run on its one thread.
  thread_local std::array<char, kReadChunk> scratch;
  while (!ec) co_await stream_.async_read_some(net::buffer(scratch), noThrow(ec));
  close();
}

}  // namespace

Server::Impl::Impl(korvo::net::Loop& loop, std::string addr, std::shared_ptr<const Handling> h, Options o)
    : listenAddr(std::move(addr)),
      opts(o),
      budget(o.MaxBufferedBytes),
      metrics(o.Metrics != nullptr ? *o.Metrics : metrics::Agent()),
      metricsHandler(metrics::HandlerFor(metrics.registry)),
      handling(loop, std::move(h)),
      maxConnections(o.MaxConnections),
      service(loop, "httpcheck: connection: ",
              korvo::net::AcceptOptions{
                  .Slots = o.MaxConnections,
                  .Paused =
                      [this](int err) {
                        LogWarnf("httpcheck: accept tcp {}: {}; retrying", service.Addr(), ErrnoText(err));
                      },
                  .Waited =
                      [this] {
                        if (limitLog.Allow())
                          LogWarnf("httpcheck: all {} connections in use; new connections wait",
                                   maxConnections.load(std::memory_order_relaxed));
                      },
              }) {}

net::awaitable<void> Server::Impl::serveConnection(korvo::net::Accepted a) {
  const auto ex = co_await net::this_coro::executor;
  tcp::socket sock(ex);
  error_code ec;
  sock.assign(a.family == AF_INET6 ? tcp::v6() : tcp::v4(), a.Take(), ec);
  if (ec) co_return;
  sock.set_option(tcp::no_delay(true), ec);
  connection c(*this, std::move(sock));
  korvo::net::Registration registered(service.Connections(), c, ex);
  if (!registered) co_return;  // accepted before the stop began: closed unread
  co_await c.run();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::unique_ptr<Server> Server::New(korvo::net::Loop& loop, std::string listenAddr, checker::Checker& checker,
                                   reporter::Reporter* reporter, Options opts) {
  return New(loop, std::move(listenAddr), std::make_shared<const Handling>(Handling{checker, reporter, opts.LogDecisions}),
             opts);
}

std::unique_ptr<Server> Server::New(korvo::net::Loop& loop, std::string listenAddr,
                                   std::shared_ptr<const Handling> handling, Options opts) {
  return std::unique_ptr<Server>(new Server(std::make_unique<Impl>(loop, std::move(listenAddr), std::move(handling), opts)));
}

StatusOr<korvo::net::Listener> Server::OpenListener(const std::string& listenAddr) {
  Logf("httpcheck: listening on {}", listenAddr);
  // As many waiting connections as the system allows (net.core.somaxconn): a burst beyond the
  // backlog is not refused but held back by the kernel for a second or more, which a client sees
  // as a slow answer.
  return korvo::net::Listener::OpenTCP(listenAddr, kListenBacklog);
}

Status Server::Listen() {
  Impl& s = *impl_;
  if (s.service.Stopping()) return {};
  if (s.service.Listening()) return Fail("httpcheck: already listening");
  auto l = OpenListener(s.listenAddr);
  if (!l) return Fail(l.error());
  s.service.Listen(std::move(*l));
  return {};
}

net::awaitable<void> Server::Use(std::shared_ptr<const Handling> handling) {
  co_await impl_->handling.Set(std::move(handling));
}

net::awaitable<void> Server::Relisten(korvo::net::Listener listener) {
  co_await impl_->service.Relisten(std::move(listener));
}

net::awaitable<void> Server::SetMaxConnections(size_t n) {
  if (n == 0) co_return;
  impl_->maxConnections.store(n, std::memory_order_relaxed);
  co_await impl_->service.SetSlots(n);
}

net::awaitable<Status> Server::Serve() {
  Impl& s = *impl_;
  Status st = co_await s.service.Serve([&s](korvo::net::Accepted a) { return s.serveConnection(std::move(a)); });
  if (!st) co_return Fail(Errorf("accept tcp {}: {}", s.service.Addr(), st.error().Message()));
  co_return st;
}

std::string Server::Addr() const { return impl_->service.Addr(); }

net::awaitable<Status> Server::Stop(Deadline deadline) { co_return co_await impl_->service.Stop(deadline); }

size_t Server::BufferedBytes() const { return impl_->budget.Held(); }

size_t MaxConnectionsFor(std::uint64_t openFileLimit, size_t policySlots) {
  // The outbound connections the HTTP client keeps idle (64 at most), and the agent's own
  // descriptors (about 54 with four I/O threads).
  constexpr std::uint64_t kIdleOutbound = 64, kOwn = 64;
  const std::uint64_t reserve = 2 * std::uint64_t{policySlots} + kIdleOutbound + kOwn;
  if (openFileLimit <= reserve) return 1;
  return static_cast<size_t>(
      std::clamp<std::uint64_t>((openFileLimit - reserve) / 2, 1, std::numeric_limits<size_t>::max()));
}

}  // namespace korvo::httpcheck
