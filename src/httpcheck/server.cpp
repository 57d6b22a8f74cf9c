// The HTTP side of the check service: listener, connections, time limits and shutdown. This is the
// only file that includes the HTTP library; what is answered lives in handlers.cpp.
#include "httpcheck/server.h"

// Header values and targets come out as std::string_view.
#define BOOST_BEAST_USE_STD_STRING_VIEW

// The parser's optional content length trips a false uninitialised-use warning inside the library.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include "net/asio.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/basic_parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <future>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/log.h"
#include "net/address.h"
#include "base/text.h"
#include "checker/checker.h"
#include "httpcheck/handlers.h"
#include "metrics/metrics.h"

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
// How often a line about the same lasting condition (accept failures, the connection limit, the
// request memory) is logged at most.
constexpr auto kConditionLogInterval = std::chrono::minutes(1);

// Lets a log line through at most once per kConditionLogInterval. Any thread.
class LogLimiter {
 public:
  bool Allow() {
    auto now = Clock::now().time_since_epoch();
    auto last = last_.load(std::memory_order_relaxed);
    if (last != kNever && now - Clock::duration(last) < kConditionLogInterval) return false;
    return last_.compare_exchange_strong(last, now.count(), std::memory_order_relaxed);
  }

 private:
  static constexpr Clock::rep kNever = std::numeric_limits<Clock::rep>::min();
  std::atomic<Clock::rep> last_{kNever};
};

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
  std::vector<std::pair<std::string, std::string>> negotiation;  // Accept and Accept-Encoding, for scrapes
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

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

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
  out += reasonPhrase(a.status);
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

bool temporaryAcceptError(const error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space || ec == net::error::no_memory ||
         ec == net::error::connection_aborted || ec.value() == ENFILE || ec.value() == EPROTO ||
         ec == net::error::try_again;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), ep.port());
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

class Session;

}  // namespace

struct Server::Impl {
  Impl(korvo::net::Loop& l, std::string addr, checker::Checker& c, reporter::Reporter* r, Options o)
      : listenAddr(std::move(addr)),
        opts(o),
        budget(o.MaxBufferedBytes),
        metrics(o.Metrics != nullptr ? *o.Metrics : metrics::Agent()),
        metricsHandler(metrics::HandlerFor(metrics.registry)),
        deps{c, r, metrics, gate},
        loop(l),
        acceptStrand(net::make_strand(l.Executor())),
        acceptRetry(acceptStrand) {}
  ~Impl();

  Status listen();
  Status serve();
  Status shutdown(Deadline deadline);

  // The accept loop, on acceptStrand. Every accept, retry and resumption in flight is counted in
  // acceptOps (the destructor waits for them: their handlers reach this object).
  void doAccept();
  void onAccept(error_code ec, tcp::socket sock);
  void acceptOpEnded();
  // After an accept: true when the service now holds opts.MaxConnections connections, and the
  // accept loop then pauses until leave resumes it.
  bool pauseAtLimit();
  std::list<std::weak_ptr<Session>>::iterator enroll(const std::shared_ptr<Session>& s);
  // A connection ended: the accept loop resumes if it paused at the limit.
  void leave(std::list<std::weak_ptr<Session>>::iterator it);
  // A connection was refused for want of request memory (logged at most once a minute).
  void budgetSpent();
  // Closes every connection still open (on its own thread) and the listener.
  void closeRemaining();
  // A check started or ended; the destructor waits for the last one.
  void checkStarted();
  void checkEnded();

  const std::string listenAddr;
  const Options opts;
  Budget budget;
  metrics::AgentMetrics& metrics;
  const metrics::HandlerFunc metricsHandler;
  Gate gate;
  const CheckDeps deps;

  std::mutex mu;
  std::condition_variable cv;
  enum class State { kNew, kListening, kServing, kStopped } state = State::kNew;
  std::string boundAddr;
  std::optional<Error> serveError;  // the accept failure that ended serving
  std::list<std::weak_ptr<Session>> sessions;
  size_t liveSessions = 0;
  size_t runningChecks = 0;
  size_t acceptOps = 0;
  bool acceptPaused = false;  // at the connection limit; leave resumes it
  std::atomic<bool> draining{false};
  std::mutex shutdownMu;

  korvo::net::Loop& loop;
  net::strand<net::any_io_executor> acceptStrand;
  std::optional<tcp::acceptor> acceptor;  // used on acceptStrand only, once serving
  net::steady_timer acceptRetry;
  std::chrono::milliseconds acceptBackoff{0};
  LogLimiter acceptErrorLog, connectionLimitLog, budgetLog;
};

namespace {

// One connection. Every step runs on the connection's context (one thread), its check too: the
// check is a coroutine there, so a check that waits on the network holds no thread, and a scrape or
// a health check on another connection never waits behind it.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Impl& srv, tcp::socket&& sock)
      : srv_(srv), stream_(std::move(sock)), buffer_(srv.budget, srv.opts.MaxHeaderBytes + kMaxBodyBytes + kReadChunk),
        start_(Clock::now()) {}

  ~Session() {
    // The shares go back first: once the last connection has left, the server may be destroyed.
    buffer_.Release();
    parser_.reset();
    if (enrolled_) srv_.leave(reg_);
  }

  void Enroll() {
    reg_ = srv_.enroll(shared_from_this());
    enrolled_ = true;
  }

  net::any_io_executor Executor() { return stream_.get_executor(); }

  void Start() { waitRequest(); }

  // Shutdown: a connection between requests is closed now; the others finish their request.
  void CloseIfIdle() {
    if (idle_ || lingering_) close();
  }

  // On the connection's thread: the connection ends now, whatever it was doing; a check that is
  // running finishes to its own deadline and its answer is dropped.
  void ForceClose() { close(); }

 private:
  void close() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  void waitRequest() {
    if (srv_.draining.load()) return close();
    if (buffer_.size() > 0) {  // a pipelined request is already here
      if (!firstRequest_) start_ = Clock::now();
      return readHeader();
    }
    idle_ = true;
    stream_.expires_at(firstRequest_ ? start_ + srv_.opts.HeaderLimit : Clock::now() + srv_.opts.IdleLimit);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            beast::bind_front_handler(&Session::onFirstBytes, shared_from_this()));
  }

  void onFirstBytes(error_code ec, size_t n) {
    idle_ = false;
    if (ec) return close();
    buffer_.commit(n);
    if (!firstRequest_) start_ = Clock::now();
    readHeader();
  }

  void readHeader() {
    parser_.emplace(srv_.budget);
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(srv_.opts.MaxHeaderBytes, UINT32_MAX)));
    // The parser keeps what is needed and stops there. (An unset limit compares wrongly in this
    // version of the library, so the largest one stands for none.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    stream_.expires_at(start_ + std::min(srv_.opts.HeaderLimit, srv_.opts.RequestLimit));
    http::async_read_header(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  void onHeader(error_code ec, size_t) {
    if (ec) return onReadError(ec);
    writeBy_ = Clock::now() + srv_.opts.WriteLimit;
    version_ = parser_->version;
    keepAlive_ = parser_->keep_alive();
    method_ = parser_->method;
    std::string_view target = parser_->target;
    // The absolute form ("http://host/check?...") names the same resource as its path.
    for (std::string_view scheme : {"http://", "https://"}) {
      if (target.size() >= scheme.size() && text::EqualFoldASCII(target.substr(0, scheme.size()), scheme)) {
        size_t slash = target.find('/', scheme.size());
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        break;
      }
    }
    size_t q = target.find('?');
    query_ = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
    route_ = route(method_, target.substr(0, q));
    if (parser_->is_done()) return dispatch();
    if (version_ == 11 && text::EqualFoldASCII(text::TrimOWS(parser_->expect), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_at(std::min(start_ + srv_.opts.RequestLimit, writeBy_));
      return net::async_write(stream_, net::buffer(kContinue.data(), kContinue.size()),
                              [self = shared_from_this()](error_code ec2, size_t) {
                                if (ec2) return self->close();
                                self->readBody();
                              });
    }
    readBody();
  }

  void readBody() {
    stream_.expires_at(start_ + srv_.opts.RequestLimit);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::onBody, shared_from_this()));
  }

  void onBody(error_code ec, size_t) {
    if (ec && overBudget()) return refuseOverBudget();
    if (ec == http::error::body_limit && parser_->truncated) {
      inputLeft_ = true;  // the rest of the body stays unread
      return dispatch();
    }
    if (ec && malformed(ec) && route_ == Route::kCheckPOST) {
      Answer a = jsonError("invalid JSON body", 400);
      a.closeAfter = true;
      return respond(std::move(a));
    }
    if (ec) return onReadError(ec);
    dispatch();
  }

  void onReadError(const error_code& ec) {
    if (overBudget()) return refuseOverBudget();
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
      return fail(431, "request header fields too large\n");
    }
    if (parser_->unknownCoding) return fail(501, "transfer coding not implemented\n");
    if (malformed(ec)) return fail(400, "bad request\n");
    close();  // the client went away or was too slow: nobody to answer
  }

  bool overBudget() const { return buffer_.OverBudget() || (parser_ && parser_->overBudget); }

  // The request would need more memory than the connections together may hold: it is refused,
  // and what it held is given back before the answer goes out.
  void refuseOverBudget() {
    srv_.budgetSpent();
    buffer_.Release();
    if (parser_) parser_->DropBody();
    fail(503, "server busy\n");
  }

  void fail(int status, std::string_view text) {
    version_ = 11;
    method_.clear();
    writeBy_ = Clock::now() + srv_.opts.WriteLimit;
    inputLeft_ = true;
    respond(plainError(status, text));
  }

  void dispatch() {
    switch (route_) {
      case Route::kHealth: return respond(healthAnswer());
      case Route::kCheckOtherMethod: return respond(methodNotAllowedAnswer());
      case Route::kNotFound: return respond(notFoundAnswer());
      case Route::kMetrics: return runMetrics();
      case Route::kCheckGET: return runOrRefuse(handleCheckGET(query_));
      case Route::kCheckPOST: {
        return runOrRefuse(handleCheckPOST(parser_->body, parser_->truncated));
      }
    }
  }

  void runOrRefuse(std::variant<checkRequest, Answer> r) {
    if (auto* a = std::get_if<Answer>(&r)) return respond(std::move(*a));
    // The check has what it needs: a connection waiting on it holds no request memory.
    parser_->DropBody();
    buffer_.ShrinkIfEmpty();
    // The connection may close while the check runs (the client leaves, the write limit, a late
    // shutdown): the check still runs to its end and stores what it learned; only its answer is
    // dropped then.
    srv_.checkStarted();
    net::co_spawn(Executor(), doCheck(srv_.deps, std::get<checkRequest>(std::move(r))),
                  [self = shared_from_this()](std::exception_ptr e, std::optional<Answer> a) {
                    if (e) {
                      // Only memory exhaustion gets here: the connection ends without an answer.
                      // Nothing on this path allocates, so nothing can throw again.
                      LogRaw("httpcheck: out of memory; a check ended without an answer");
                      a.reset();
                    }
                    self->onResult(std::move(a));
                    self->srv_.checkEnded();
                  });
  }

  // Rendered here, on the connection's thread: a scrape reads counters and never waits.
  void runMetrics() {
    metrics::Request mreq;
    mreq.method = method_;
    mreq.headers = std::move(parser_->negotiation);
    std::optional<Answer> a;
    Gate& gate = srv_.gate;
    if (gate.Enter()) {
      metrics::Response r = srv_.metricsHandler(mreq);
      Answer ans{.status = r.status, .contentType = r.Header("Content-Type"), .body = std::move(r.body)};
      for (auto& h : r.headers) {
        if (!text::EqualFoldASCII(h.first, "Content-Type")) ans.headers.push_back(std::move(h));
      }
      if (gate.Leave([] {})) a = std::move(ans);
    }
    onResult(std::move(a));
  }

  void onResult(std::optional<Answer> a) {
    if (!a) return close();  // the server has stopped: the answer is dropped
    respond(std::move(*a));
  }

  void respond(Answer a) {
    bool linger = a.closeAfter || inputLeft_;
    bool closeAfter = linger || !keepAlive_ || srv_.draining.load();
    frame(out_, a, version_, method_ == "HEAD", closeAfter);
    stream_.expires_at(writeBy_);
    net::async_write(stream_, net::buffer(out_),
                     [self = shared_from_this(), closeAfter, linger](error_code ec, size_t) {
                       self->onWritten(ec, closeAfter, linger);
                     });
  }

  void onWritten(error_code ec, bool closeAfter, bool linger) {
    if (ec) return close();
    if (closeAfter) {
      if (linger || buffer_.size() > 0) return lingerClose();
      error_code ignored;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
      return close();
    }
    parser_.reset();
    firstRequest_ = false;
    buffer_.ShrinkIfEmpty();  // an idle connection holds no buffer
    waitRequest();
  }

  // Sends FIN, then reads and drops what the client still sends for a short while: closing with
  // unread data would reset the connection and could destroy the answer in flight.
  void lingerClose() {
    // What is left unread is dropped: a lingering connection holds no request memory.
    buffer_.Release();
    parser_.reset();
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return close();
    lingering_ = true;
    if (srv_.draining.load()) return close();
    stream_.expires_after(kLinger);
    drain();
  }

  // Reads into a scratch area that every connection of this thread shares: what arrives is
  // dropped, and a context's reads all run on its one thread.
  void drain() {
    thread_local std::array<char, kReadChunk> scratch;
    stream_.async_read_some(net::buffer(scratch), [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->close();
      self->drain();
    });
  }

  Server::Impl& srv_;
  beast::tcp_stream stream_;
  ReadBuffer buffer_;
  std::optional<Parser> parser_;
  Clock::time_point start_;    // the request began (accept, or its first byte)
  Clock::time_point writeBy_;  // the answer must be written by then
  bool firstRequest_ = true;
  bool idle_ = false;       // waiting for a request's first byte
  bool lingering_ = false;  // answered; draining before the close
  bool inputLeft_ = false;  // part of the request was not read: close after the answer
  unsigned version_ = 11;
  bool keepAlive_ = true;
  std::string method_;
  std::string query_;
  Route route_ = Route::kNotFound;
  std::string out_;
  std::list<std::weak_ptr<Session>>::iterator reg_;
  bool enrolled_ = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// The listener and the life of the server.

Server::Impl::~Impl() {
  bool serving;
  {
    std::lock_guard lock(mu);
    serving = state == State::kServing;
  }
  if (serving) (void)shutdown(Deadline(Clock::now()));
  gate.Close();
  // Connections and checks run on the shared loop and reach this object: wait until the last has
  // ended. Every connection is closed by now, so what is left is checks finishing to their own
  // deadline.
  closeRemaining();
  std::unique_lock lock(mu);
  cv.wait(lock, [this] { return liveSessions == 0 && runningChecks == 0 && acceptOps == 0; });
}

std::list<std::weak_ptr<Session>>::iterator Server::Impl::enroll(const std::shared_ptr<Session>& s) {
  std::lock_guard lock(mu);
  ++liveSessions;
  return sessions.insert(sessions.end(), s);
}

void Server::Impl::leave(std::list<std::weak_ptr<Session>>::iterator it) {
  std::lock_guard lock(mu);
  sessions.erase(it);
  --liveSessions;
  if (acceptPaused && liveSessions < opts.MaxConnections && state == State::kServing && !draining.load()) {
    acceptPaused = false;
    ++acceptOps;
    try {
      net::post(acceptStrand, [this] {
        if (acceptor->is_open()) doAccept();
        acceptOpEnded();
      });
    } catch (...) {
      // Out of memory (this runs in a destructor): the next connection that ends tries again.
      acceptPaused = true;
      --acceptOps;
    }
  }
  if (liveSessions == 0) cv.notify_all();
}

void Server::Impl::budgetSpent() {
  if (budgetLog.Allow()) {
    Logf("httpcheck: requests being read hold {} bytes, all they may; larger ones are answered 503",
         opts.MaxBufferedBytes);
  }
}

void Server::Impl::checkStarted() {
  std::lock_guard lock(mu);
  ++runningChecks;
}

void Server::Impl::checkEnded() {
  std::lock_guard lock(mu);
  if (--runningChecks == 0) cv.notify_all();
}

namespace {

// "host:port" → the endpoint to bind. An empty host means every address (IPv6 and IPv4 when the
// system has IPv6).
Result<tcp::endpoint> resolveListen(const net::any_io_executor& ex, const std::string& addr) {
  auto hp = korvo::net::SplitListenHostPort(addr);
  if (!hp) return Fail(hp.error());
  const auto& [host, port] = *hp;
  tcp::resolver resolver(ex);
  error_code ec;
  auto flags = tcp::resolver::passive;
  auto results = host.empty() ? resolver.resolve(tcp::v6(), "", port, flags, ec) : resolver.resolve(host, port, flags, ec);
  if (ec && host.empty()) results = resolver.resolve(tcp::v4(), "", port, flags, ec);
  if (ec) return Fail(ec.message());
  if (results.empty()) return Fail("no suitable address found");
  return results.begin()->endpoint();
}

}  // namespace

Status Server::Impl::listen() {
  {
    std::lock_guard lock(mu);
    if (state == State::kStopped) return {};
    if (state != State::kNew) return Fail("httpcheck: already listening");
  }
  Logf("httpcheck: listening on {}", listenAddr);
  auto ep = resolveListen(loop.Executor(), listenAddr);
  if (!ep) return Fail(Errorf("listen tcp {}: {}", listenAddr, ep.error().Message()));
  tcp::acceptor a(acceptStrand);
  error_code ec;
  auto failed = [&](const char* op) {
    return Fail(Errorf("listen tcp {}: {}: {}", listenAddr, op,
                       ec.category() == boost::system::system_category() ? ErrnoText(ec.value()) : ec.message()));
  };
  if (a.open(ep->protocol(), ec)) return failed("socket");
  a.set_option(net::socket_base::reuse_address(true), ec);
  if (ep->protocol() == tcp::v6() && ep->address().is_unspecified()) a.set_option(net::ip::v6_only(false), ec);
  if (a.bind(*ep, ec)) return failed("bind");
  // As many waiting connections as the system allows (net.core.somaxconn): a burst beyond the
  // backlog is not refused but held back by the kernel for a second or more, which a client sees
  // as a slow answer.
  if (a.listen(kListenBacklog, ec)) return failed("listen");
  std::lock_guard lock(mu);
  if (state == State::kStopped) return {};  // Shutdown came first
  boundAddr = endpointText(a.local_endpoint(ec));
  acceptor.emplace(std::move(a));
  state = State::kListening;
  return {};
}

Status Server::Impl::serve() {
  {
    std::lock_guard lock(mu);
    if (state == State::kStopped) return {};
    if (state != State::kListening) return Fail("httpcheck: serve before listen");
    state = State::kServing;
  }
  net::dispatch(acceptStrand, [this] { doAccept(); });
  std::optional<Error> err;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return state == State::kStopped || serveError; });
    err = serveError;
    if (err) state = State::kStopped;
  }
  if (err) {
    gate.Close();
    closeRemaining();
    return Fail(*err);
  }
  return {};
}

void Server::Impl::doAccept() {
  {
    std::lock_guard lock(mu);
    ++acceptOps;
  }
  // Each connection on the next of the loop's contexts, which one thread runs: its handlers and
  // its check never run at once.
  acceptor->async_accept(loop.Next(), [this](error_code ec, tcp::socket sock) {
    onAccept(ec, std::move(sock));
    acceptOpEnded();
  });
}

void Server::Impl::acceptOpEnded() {
  std::lock_guard lock(mu);
  if (--acceptOps == 0) cv.notify_all();
}

bool Server::Impl::pauseAtLimit() {
  if (opts.MaxConnections == 0) return false;
  {
    std::lock_guard lock(mu);
    if (liveSessions < opts.MaxConnections) return false;
    acceptPaused = true;
  }
  if (connectionLimitLog.Allow()) {
    Logf("httpcheck: all {} connections in use; new connections wait", opts.MaxConnections);
  }
  return true;
}

void Server::Impl::onAccept(error_code ec, tcp::socket sock) {
  if (!acceptor->is_open() || ec == net::error::operation_aborted) return;
  if (ec) {
    if (temporaryAcceptError(ec)) {
      // Out of descriptors or memory: wait a little and try again rather than give up serving;
      // the connections already open are served meanwhile.
      if (acceptErrorLog.Allow()) {
        std::string addr;
        {
          std::lock_guard lock(mu);
          addr = boundAddr;
        }
        Logf("httpcheck: accept tcp {}: {}; retrying", addr,
             ec.category() == boost::system::system_category() ? ErrnoText(ec.value()) : ec.message());
      }
      acceptBackoff = std::min(std::max(acceptBackoff * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      acceptRetry.expires_after(acceptBackoff);
      {
        std::lock_guard lock(mu);
        ++acceptOps;
      }
      acceptRetry.async_wait([this](error_code e) {
        if (!e && acceptor->is_open()) doAccept();
        acceptOpEnded();
      });
      return;
    }
    error_code ignored;
    acceptor->close(ignored);
    std::lock_guard lock(mu);
    serveError = Errorf("accept tcp {}: {}", boundAddr, ec.message());
    cv.notify_all();
    return;
  }
  acceptBackoff = std::chrono::milliseconds(0);
  error_code ignored;
  sock.set_option(tcp::no_delay(true), ignored);
  auto s = std::make_shared<Session>(*this, std::move(sock));
  s->Enroll();
  net::dispatch(s->Executor(), [s] { s->Start(); });
  if (pauseAtLimit()) return;
  doAccept();
}

void Server::Impl::closeRemaining() {
  std::vector<std::shared_ptr<Session>> left;
  {
    std::lock_guard lock(mu);
    for (auto& w : sessions) {
      if (auto s = w.lock()) left.push_back(std::move(s));
    }
  }
  for (auto& s : left) net::post(s->Executor(), [s] { s->ForceClose(); });
  // The acceptor belongs to its strand once serving began; before that nothing else touches it.
  std::promise<void> closed;
  auto done = closed.get_future();
  net::post(acceptStrand, [this, &closed] {
    error_code ec;
    if (acceptor) acceptor->close(ec);
    acceptRetry.cancel();
    closed.set_value();
  });
  done.wait();
}

Status Server::Impl::shutdown(Deadline deadline) {
  std::lock_guard serial(shutdownMu);
  draining.store(true);
  {
    std::unique_lock lock(mu);
    if (state != State::kServing) {
      // Never served (or already stopped): nothing runs that could need closing.
      if (state == State::kListening && acceptor) {
        error_code ec;
        acceptor->close(ec);
      }
      state = State::kStopped;
      cv.notify_all();
      lock.unlock();
      gate.Close();
      return {};
    }
  }
  net::post(acceptStrand, [this] {
    error_code ec;
    acceptor->close(ec);
    acceptRetry.cancel();
  });
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(mu);
    for (auto& w : sessions) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
  }
  for (auto& s : open) net::post(s->Executor(), [s] { s->CloseIfIdle(); });
  open.clear();

  bool inTime;
  {
    std::unique_lock lock(mu);
    auto done = [this] { return liveSessions == 0; };
    if (deadline.IsSet()) inTime = cv.wait_until(lock, deadline.When(), done);
    else inTime = (cv.wait(lock, done), true);
  }
  // From here on nothing reaches the checker or the reporter any more.
  gate.Close();
  // What is left of the connections is closed now; checks still running finish to their own
  // deadline with their answers dropped.
  closeRemaining();
  {
    std::lock_guard lock(mu);
    state = State::kStopped;
    cv.notify_all();
  }
  if (!inTime) return Fail(WithCause("context deadline exceeded", ErrDeadlineExceeded()));
  return {};
}

// ---------------------------------------------------------------------------------------------

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::unique_ptr<Server> Server::New(korvo::net::Loop& loop, std::string listenAddr, checker::Checker& checker,
                                   reporter::Reporter* reporter, Options opts) {
  return std::unique_ptr<Server>(
      new Server(std::make_unique<Impl>(loop, std::move(listenAddr), checker, reporter, opts)));
}

Status Server::ListenAndServe() {
  if (auto st = impl_->listen(); !st) return st;
  return impl_->serve();
}

Status Server::Listen() { return impl_->listen(); }
Status Server::Serve() { return impl_->serve(); }

std::string Server::Addr() const {
  std::lock_guard lock(impl_->mu);
  return impl_->boundAddr;
}

Status Server::Shutdown(Deadline deadline) { return impl_->shutdown(deadline); }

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
