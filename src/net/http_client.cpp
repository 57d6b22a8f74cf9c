// The HTTP client on the loop: libcurl's multi interface driven by the loop's sockets and timers.
#include "net/http_client.h"

#include <curl/curl.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "base/thread_safety.h"
#include "net/address.h"
#include "net/one_shot.h"
#include "net/origin.h"
#include "net/resolver.h"

namespace korvo::net {
namespace {

using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;
constexpr size_t kMaxIdleHandles = 8;  // per set of transfers
// Idle connections kept open, shared among the first sets of the loop's contexts. The other sets
// only run transfers beyond those sets' share (a flood), and keep libcurl's default: four per
// transfer running at the moment.
constexpr long kKeptConnections = 64;
// Sets of transfers in all, shared out equally among the loop's contexts, and how many transfers
// a set takes before the next one is used: a light load stays on the first set of the caller's
// own context and reuses its kept connections.
constexpr size_t kSets = 16;
constexpr size_t kSetTransfers = 128;
// How long a name's addresses are used for new requests, as libcurl keeps its own.
constexpr auto kKeepAddresses = std::chrono::seconds(60);
constexpr size_t kMaxKeptNames = 64;  // the service's host, its proxy and the odd redirect target

struct SList {
  curl_slist* list = nullptr;
  SList() = default;
  SList(SList&& o) noexcept : list(std::exchange(o.list, nullptr)) {}
  SList& operator=(SList&& o) noexcept {
    std::swap(list, o.list);
    return *this;
  }
  ~SList() { curl_slist_free_all(list); }
  bool add(const std::string& s) {
    curl_slist* n = curl_slist_append(list, s.c_str());
    if (n == nullptr) return false;
    list = n;
    return true;
  }
};

struct Target {
  std::string host;
  long port = 0;
};

// Scheme, host and port of url (the port 0 when absent and defaultPort is false); none when
// libcurl cannot parse it.
std::optional<std::pair<std::string, Target>> partsOf(const std::string& url, unsigned flags, bool defaultPort) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<std::pair<std::string, Target>> out;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), flags) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    curl_url_get(u, CURLUPART_PORT, &port, defaultPort ? CURLU_DEFAULT_PORT : 0);
    out.emplace(text::ToLower(scheme), Target{host, port != nullptr ? std::strtol(port, nullptr, 10) : 0});
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The proxy libcurl takes from the environment for a request of this scheme (http or https),
// read as it reads it: "http_proxy"; "https_proxy" or "HTTPS_PROXY"; else "all_proxy" or
// "ALL_PROXY". Without a port, libcurl's defaults apply, not the scheme's.
std::optional<Target> proxyFor(const std::string& scheme) {
  std::string p = env((scheme + "_proxy").c_str());
  if (p.empty() && scheme == "https") p = env("HTTPS_PROXY");
  if (p.empty()) p = env("all_proxy");
  if (p.empty()) p = env("ALL_PROXY");
  if (p.empty()) return std::nullopt;
  if (p.find("://") == std::string::npos) p = "http://" + p;
  auto parts = partsOf(p, CURLU_NON_SUPPORT_SCHEME, false);
  if (!parts) return std::nullopt;
  if (parts->second.port == 0) parts->second.port = parts->first == "https" ? 443 : 1080;
  return parts->second;
}

// How one transfer ended.
struct Done {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::string location;  // the redirect target, when the answer names one
  std::string text;      // libcurl's words for a failure
  bool tooLarge = false;
  bool headEnded = false;  // the final answer's head came whole
};

// A socket of libcurl's, watched by the loop. The descriptor stays libcurl's: it is released,
// never closed, when libcurl no longer wants it watched or closes it.
struct Watch {
  Watch(asio::any_io_executor ex, int fd) : fd(fd), sd(ex, fd) {}
  int fd;
  asio::posix::stream_descriptor sd;
  bool read = false, write = false;
  bool readArmed = false, writeArmed = false;
  bool open = true;
};

// One easy handle with what a transfer on it needs; kept for reuse between transfers.
struct Easy {
  CURL* e = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // The transfer running on it.
  std::shared_ptr<OneShot<Done>> done;
  std::string* body = nullptr;
  size_t limit = 0;
  bool tooLarge = false;
  bool headEnded = false;
  SList headers, resolve;
  std::string url;
  std::string postBody;
  std::string caFile;  // the trusted certificates it was made with; empty: the system's

  ~Easy() {
    if (e != nullptr) curl_easy_cleanup(e);
  }

  // libcurl hands over an answer's head line by line: its status line first, the empty line that
  // ends it last. An interim (1xx) answer or a proxy's answer to CONNECT is followed by another.
  static size_t header(char* data, size_t size, size_t n, void* self) noexcept {
    auto* h = static_cast<Easy*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      h->headEnded = false;
    } else if (line == "\r\n" || line == "\n") {
      h->headEnded = true;
    }
    return size * n;
  }

  // Called by libcurl, which is C: nothing may be thrown through it (memory running out would
  // end the process there). So every callback the set gives libcurl catches everything and
  // reports a failure in libcurl's own terms: here the transfer ends with a write error.
  static size_t write(char* data, size_t size, size_t n, void* self) noexcept {
    try {
      return writeSome(data, size, n, static_cast<Easy*>(self));
    } catch (...) {
      return 0;
    }
  }

  static size_t writeSome(char* data, size_t size, size_t n, Easy* h) {
    if (h->body == nullptr) return size * n;
    long status = 0;
    curl_easy_getinfo(h->e, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) return size * n;
    if (h->body->size() + size * n > h->limit) {
      h->tooLarge = true;
      return 0;  // aborts the transfer
    }
    h->body->append(data, size * n);
    return size * n;
  }
};

// What one hop hands to its set of transfers.
struct Hop {
  std::string url;
  bool post = false;
  std::string body;
  SList headers;
  SList resolve;
  long timeoutMs = 0;
  std::string* body200 = nullptr;
  size_t limit = 0;
  std::string caFile;
};

}  // namespace

struct HTTPClient::Impl {
  Impl(asio::any_io_executor ex, Resolver& r, std::shared_ptr<std::atomic<size_t>> running, long keptConnections)
      : ex(ex), resolver(r), timer(ex), running(std::move(running)) {
    GlobalInit();
    idle.reserve(kMaxIdleHandles + 1);  // taking a handle back never allocates
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::onSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::onTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    // By default a set keeps four connections per transfer it runs at the moment, so the ebb after
    // each wave of lookups closed connections the next wave had to open again.
    if (keptConnections > 0) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, keptConnections);
  }

  ~Impl() {
    destroying = true;
    timer.cancel();
    for (auto& [e, easy] : active) {
      curl_multi_remove_handle(multi, e);
      // The waiting coroutine is resumed (or, with the loop stopped, destroyed with its queue).
      easy->done->Set(Done{CURLE_ABORTED_BY_CALLBACK, 0, {}, "client closed", false});
    }
    active.clear();
    idle.clear();
    if (multi != nullptr) curl_multi_cleanup(multi);  // closes the kept connections
    for (auto& [fd, w] : watches) {
      w->open = false;
      w->sd.release();
    }
  }

  // ---- on the set's context ----------------------------------------------------------------

  void start(std::shared_ptr<Hop> hop, std::shared_ptr<OneShot<Done>> done) {
    std::unique_ptr<Easy> easy;
    // A handle trusts what it was made with; the agent's requests all name the same file (or
    // none), so one of another kind is rare (a reload that changed it) and just made anew.
    auto fit = std::find_if(idle.rbegin(), idle.rend(), [&](const auto& e) { return e->caFile == hop->caFile; });
    if (fit != idle.rend()) {
      easy = std::move(*fit);
      idle.erase(std::next(fit).base());
    } else {
      easy = makeEasy(hop->caFile);
      if (!easy) {
        done->Set(Done{CURLE_OUT_OF_MEMORY, 0, {}, "cannot create HTTP handle", false});
        return;
      }
    }
    Easy& h = *easy;
    CURL* e = h.e;
    h.done = std::move(done);
    h.errbuf[0] = 0;
    h.tooLarge = false;
    h.headEnded = false;
    h.body = hop->body200;
    h.limit = hop->limit;
    if (h.body != nullptr) h.body->clear();
    h.url = std::move(hop->url);
    h.postBody = std::move(hop->body);
    h.headers = std::move(hop->headers);
    h.resolve = std::move(hop->resolve);
    curl_easy_setopt(e, CURLOPT_URL, h.url.c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers.list);
    curl_easy_setopt(e, CURLOPT_RESOLVE, h.resolve.list);  // read at the start of the transfer
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, hop->timeoutMs);
    if (hop->post) {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, h.postBody.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(h.postBody.size()));
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    // The handle's place among the active ones is made before libcurl takes it: should memory
    // run out here, nothing has started, rather than a transfer running whose handle is freed.
    auto slot = active.emplace(e, nullptr).first;
    if (curl_multi_add_handle(multi, e) != CURLM_OK) {
      active.erase(slot);
      h.done->Set(Done{CURLE_OUT_OF_MEMORY, 0, {}, "cannot start the transfer", false});
      h.done.reset();
      idle.push_back(std::move(easy));
      return;
    }
    running->fetch_add(1);
    slot->second = std::move(easy);
  }

  std::unique_ptr<Easy> makeEasy(const std::string& caFile) {
    auto h = std::make_unique<Easy>();
    h->caFile = caFile;
    h->e = curl_easy_init();
    if (h->e == nullptr) return nullptr;
    CURL* e = h->e;
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Easy::write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, h.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Easy::header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, h.get());
    curl_easy_setopt(e, CURLOPT_PRIVATE, h.get());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed by Exchange itself, so it can decide per hop where the key may go.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    // Answers are a few hundred bytes; libcurl's default of 16 KiB per transfer (and still 4 KiB)
    // adds up when thousands wait at once. A longer answer only takes more reads.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 1024L);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::onClose);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    if (!caFile.empty()) {
      // Only these: the system's directory of certificates, which libcurl also trusts by
      // default, is left out too. libcurl matches kept connections by them, so a connection
      // verified against one file is never reused for a request that trusts another.
      curl_easy_setopt(e, CURLOPT_CAINFO, caFile.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
    return h;
  }

  // Hands every finished transfer its outcome and takes its handle back.
  void reap() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      CURL* e = m->easy_handle;
      CURLcode rc = m->data.result;
      auto it = active.find(e);
      if (it == active.end()) continue;
      std::unique_ptr<Easy> easy = std::move(it->second);
      active.erase(it);
      curl_multi_remove_handle(multi, e);
      running->fetch_sub(1);
      Done d;
      d.rc = rc;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &d.status);
      d.tooLarge = easy->tooLarge;
      try {
        char* location = nullptr;
        if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) d.location = location;
        d.headEnded = easy->headEnded;
        if (rc != CURLE_OK) d.text = easy->errbuf[0] != 0 ? easy->errbuf : curl_easy_strerror(rc);
        // libcurl refuses a head line longer than its limit (100 KiB) as "Out of memory".
        if (rc == CURLE_OUT_OF_MEMORY && d.status != 0 && !d.headEnded) d.text = "answer head too large";
      } catch (const std::bad_alloc&) {
        // The transfer is over whatever happens here; its waiter must still hear of it.
        d.rc = CURLE_OUT_OF_MEMORY;
        d.text = "out of memory";  // short enough to need no heap
      }
      auto done = std::move(easy->done);
      easy->body = nullptr;
      curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);  // the lists die with this transfer
      curl_easy_setopt(e, CURLOPT_RESOLVE, nullptr);
      easy->headers = SList();
      easy->resolve = SList();
      if (easy->postBody.capacity() > 65536) std::string().swap(easy->postBody);
      if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(easy));
      done->Set(std::move(d));
    }
  }

  void act(curl_socket_t fd, int events) {
    int still = 0;
    curl_multi_socket_action(multi, fd, events, &still);
    reap();
  }

  // libcurl's callbacks (see Easy::write): a failure to watch a socket or to arm the timer
  // (memory exhausted) is reported with -1, which ends the transfers concerned.
  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) noexcept {
    try {
      static_cast<Impl*>(self)->watch(fd, what);
      return 0;
    } catch (...) {
      return -1;
    }
  }

  static int onTimer(CURLM*, long ms, void* self) noexcept {
    try {
      return static_cast<Impl*>(self)->setTimer(ms);
    } catch (...) {
      return -1;
    }
  }

  int setTimer(long ms) {
    auto* impl = this;
    if (impl->destroying) return 0;
    if (ms <= 0) {
      impl->timer.cancel();
      // "At once" comes with nearly every transfer's start and step; a handler posted for it
      // costs no timer, where a timer that is the earliest costs the loop a system call to re-arm.
      // A run with nothing due is harmless to libcurl.
      if (ms == 0) asio::post(impl->ex, [impl] { impl->act(CURL_SOCKET_TIMEOUT, 0); });
      return 0;
    }
    impl->timer.expires_after(std::chrono::milliseconds(ms));
    impl->timer.async_wait([impl](error_code ec) {
      if (!ec) impl->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static int onClose(void* self, curl_socket_t fd) noexcept {
    static_cast<Impl*>(self)->unwatch(fd);
    return ::close(fd);
  }

  void unwatch(int fd) {
    auto it = watches.find(fd);
    if (it == watches.end()) return;
    it->second->open = false;
    it->second->sd.release();  // pending waits end with operation_aborted
    watches.erase(it);
  }

  void watch(int fd, int what) {
    if (what == CURL_POLL_REMOVE) return unwatch(fd);
    std::shared_ptr<Watch> w;
    if (auto it = watches.find(fd); it != watches.end()) {
      w = it->second;
    } else {
      w = std::make_shared<Watch>(ex, fd);
      watches.emplace(fd, w);
    }
    w->read = what == CURL_POLL_IN || what == CURL_POLL_INOUT;
    w->write = what == CURL_POLL_OUT || what == CURL_POLL_INOUT;
    arm(w);
  }

  void arm(const std::shared_ptr<Watch>& w) {
    if (destroying || !w->open) return;
    for (bool forRead : {true, false}) {
      bool wanted = forRead ? w->read : w->write;
      bool& armed = forRead ? w->readArmed : w->writeArmed;
      if (!wanted || armed) continue;
      armed = true;
      w->sd.async_wait(
          forRead ? asio::posix::stream_descriptor::wait_read : asio::posix::stream_descriptor::wait_write,
          [this, w, forRead](error_code ec) {
            (forRead ? w->readArmed : w->writeArmed) = false;
            if (ec || !w->open) return;
            if (forRead ? !w->read : !w->write) return;
            act(w->fd, forRead ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
            arm(w);  // again, while libcurl still wants it
          });
    }
  }

  // ---- from any thread ----------------------------------------------------------------------

  // The resolve entry for a host, when one is kept and still young.
  std::optional<std::string> keptEntry(const std::string& key) EXCLUDES(namesMu) {
    MutexLock lock(namesMu);
    auto it = names.find(key);
    if (it == names.end() || Clock::now() >= it->second.second) return std::nullopt;
    return it->second.first;
  }
  void keepEntry(const std::string& key, const std::string& entry) EXCLUDES(namesMu) {
    MutexLock lock(namesMu);
    auto now = Clock::now();
    if (names.size() >= kMaxKeptNames) std::erase_if(names, [&](const auto& e) { return now >= e.second.second; });
    if (names.size() >= kMaxKeptNames) names.clear();
    names[key] = {entry, now + kKeepAddresses};
  }

  asio::any_io_executor ex;  // the context the set runs on
  Resolver& resolver;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::shared_ptr<std::atomic<size_t>> running;
  std::atomic<size_t> exchanges{0};  // exchanges using this set now
  bool destroying = false;
  std::unordered_map<CURL*, std::unique_ptr<Easy>> active;
  std::vector<std::unique_ptr<Easy>> idle;
  std::unordered_map<int, std::shared_ptr<Watch>> watches;
  // The kept names are read and kept by exchanges on any context (a flood spills over to another
  // context's set): the one part of a set that is shared, held for a map lookup and no more.
  Mutex namesMu;
  std::unordered_map<std::string, std::pair<std::string, Clock::time_point>> names GUARDED_BY(namesMu);  // host:port -> (entry, expiry)
};

HTTPClient::HTTPClient(const std::vector<asio::any_io_executor>& executors, Resolver& resolver)
    : running_(std::make_shared<std::atomic<size_t>>(0)),
      sets_(executors, [&, contexts = executors.size()](const asio::any_io_executor& ex, size_t) {
        const long kept = std::max<long>(1, kKeptConnections / static_cast<long>(contexts));
        auto sets = std::make_unique<Sets>();
        for (size_t i = 0; i < std::max<size_t>(1, kSets / contexts); ++i)
          sets->push_back(std::make_unique<Impl>(ex, resolver, running_, i == 0 ? kept : 0));
        return sets;
      }) {}

HTTPClient::Impl& HTTPClient::pick(const asio::any_io_executor& caller) {
  // The caller's own context first: its transfers then run on the thread that awaits them, and
  // the cold path of one connection never waits for another thread, nor loads one for all.
  for (auto& s : sets_.Mine(caller)) {
    if (s->exchanges.load(std::memory_order_relaxed) < kSetTransfers) return *s;
  }
  // A flood: the first set of any context with room, else the least loaded.
  Impl* least = sets_.Mine(caller).front().get();
  for (size_t i = 0; i < sets_.Size(); ++i) {
    for (auto& s : sets_[i]) {
      size_t n = s->exchanges.load(std::memory_order_relaxed);
      if (n < kSetTransfers) return *s;
      if (n < least->exchanges.load(std::memory_order_relaxed)) least = s.get();
    }
  }
  return *least;
}

HTTPClient::~HTTPClient() = default;

namespace {

// Makes sure libcurl will not resolve the name it connects to (the URL's host, or the proxy's):
// resolved here within the deadline and handed over as a resolve entry.
awaitable<expected<std::optional<std::string>, Failure>> resolveFor(HTTPClient::Impl& impl, const std::string& url,
                                                                    Deadline deadline) {
  using R = expected<std::optional<std::string>, Failure>;
  auto parts = partsOf(url, 0, true);
  if (!parts) co_return R(std::nullopt);  // libcurl reports the URL
  Target t = parts->second;
  const bool viaProxy = [&] {
    if (auto proxy = proxyFor(parts->first)) {
      t = *proxy;
      return true;
    }
    return false;
  }();
  if (t.host.empty() || IsAddressLiteral(t.host)) co_return R(std::nullopt);
  const std::string key = fmt::format("{}:{}", text::ToLower(t.host), t.port);
  if (auto kept = impl.keptEntry(key)) co_return R(std::move(*kept));

  const auto start = Clock::now();
  HostAnswer a = co_await impl.resolver.Lookup(t.host, deadline, false);
  if (a.outcome == HostAnswer::Outcome::kTimedOut) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    co_return R(unexpected<Failure>(Failure{Failure::Kind::kTransport, Redacted(url),
                                            fmt::format("Resolving timed out after {} milliseconds", ms), true}));
  }
  if (a.outcome != HostAnswer::Outcome::kFound)
    co_return R(unexpected<Failure>(Failure{Failure::Kind::kTransport, Redacted(url),
                                            fmt::format("Could not resolve {}: {}", viaProxy ? "proxy" : "host", t.host)}));
  std::string list;
  for (const auto& addr : a.addresses) {
    if (!list.empty()) list += ',';
    list += addr.IsV4Mapped() ? urlutil::FormatIP(addr) : fmt::format("[{}]", urlutil::FormatIP(addr));
  }
  std::string entry = fmt::format("{}:{}:{}", t.host, t.port, list);
  impl.keepEntry(key, entry);
  co_return R(std::move(entry));
}

}  // namespace

awaitable<expected<long, Failure>> HTTPClient::Exchange(Request req, Deadline deadline) {
  using R = expected<long, Failure>;
  // A password in a URL never reaches a message: the failure names the URL redacted.
  auto fail = [](Failure::Kind kind, std::string_view url, std::string text, bool timedOut = false) {
    return R(unexpected<Failure>(Failure{kind, Redacted(url), std::move(text), timedOut}));
  };
  Impl& impl = pick(co_await asio::this_coro::executor);
  impl.exchanges.fetch_add(1, std::memory_order_relaxed);
  struct Leave {
    std::atomic<size_t>& n;
    ~Leave() { n.fetch_sub(1, std::memory_order_relaxed); }
  } leave{impl.exchanges};
  const std::string first(req.url);
  const std::optional<Origin> home = OriginOf(first);
  std::string current = first;
  bool post = req.post;
  for (int hop = 0;; ++hop) {
    if (deadline.Expired()) co_return fail(Failure::Kind::kDeadline, current, "deadline exceeded", true);

    auto h = std::make_shared<Hop>();
    const bool sameOrigin = home && OriginOf(current) == home;
    if (req.headers != nullptr) {
      for (const auto& [name, value] : *req.headers) {
        // A line break in a value (the configured key) would let it forge further headers.
        if (!ValidHeaderValue(value))
          co_return fail(Failure::Kind::kHeader, current, "invalid " + name + " header: not a valid header value");
        if (!sameOrigin && text::EqualFoldASCII(name, req.credentialHeader)) continue;
        if (!post && text::EqualFoldASCII(name, "Content-Type")) continue;
        // libcurl leaves out a header whose value is blank; "Name;" sends it with an empty
        // value, which is what a receiver reads for a value of only spaces anyway.
        if (!h->headers.add(text::TrimOWS(value).empty() ? name + ";" : name + ": " + value))
          co_return fail(Failure::Kind::kTransport, current, "out of memory");
      }
    }
    if (post && !h->headers.add("Expect:")) co_return fail(Failure::Kind::kTransport, current, "out of memory");  // no 100-continue round trip

    auto entry = co_await resolveFor(impl, current, deadline);
    if (!entry) co_return R(unexpected<Failure>(std::move(entry.error())));
    if (*entry && !h->resolve.add(**entry)) co_return fail(Failure::Kind::kTransport, current, "out of memory");
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline.Remaining()).count();
    if (left <= 0) co_return fail(Failure::Kind::kDeadline, current, "deadline exceeded", true);

    h->url = current;
    h->post = post;
    if (post) h->body.assign(req.body);
    h->timeoutMs = deadline.IsSet() ? long(std::min<long long>(left, LONG_MAX)) : 0;
    h->body200 = req.body200;
    h->limit = req.bodyLimit;
    h->caFile.assign(req.caFile);
    auto done = std::make_shared<OneShot<Done>>();
    asio::post(impl.ex, [&impl, h, done] {
      try {
        impl.start(h, done);
      } catch (const std::bad_alloc&) {
        done->Set(Done{CURLE_OUT_OF_MEMORY, 0, {}, "out of memory", false});
      }
    });
    Done d = co_await done->Wait();

    if (d.rc == CURLE_WRITE_ERROR && d.tooLarge) co_return fail(Failure::Kind::kTooLarge, current, "answer too large");
    if (d.rc != CURLE_OK)
      co_return fail(d.status == 200 && d.headEnded ? Failure::Kind::kBody : Failure::Kind::kTransport, current,
                     std::move(d.text), d.rc == CURLE_OPERATION_TIMEDOUT);
    bool redirect = d.status == 301 || d.status == 302 || d.status == 303 || d.status == 307 || d.status == 308;
    if (!redirect || d.location.empty()) co_return R(d.status);
    if (hop + 1 > kMaxRedirects)
      co_return fail(Failure::Kind::kRedirects, first, fmt::format("stopped after {} redirects", kMaxRedirects));
    if (d.status != 307 && d.status != 308) post = false;
    current = std::move(d.location);
  }
}

// ---------------------------------------------------------------------------------------------
// TransferSlots

// A caller in line. Whoever sets its shot first decides: the slot handed over (true) or its
// deadline (false). A slot handed to a caller whose deadline has just won goes to the next one.
struct TransferSlots::Waiter {
  OneShot<bool> shot;
  std::list<std::shared_ptr<Waiter>>::iterator place;
  bool inLine = false;  // guarded by the slots' mutex
};

TransferSlots::TransferSlots(size_t limit) : limit_(std::max<size_t>(1, limit)) {}

awaitable<std::optional<TransferSlots::Slot>> TransferSlots::Acquire(Deadline deadline) {
  auto w = std::make_shared<Waiter>();
  {
    MutexLock lock(mu_);
    if (held_ < limit_) {
      ++held_;
      co_return Slot(this);
    }
    if (deadline.Expired()) co_return std::nullopt;
    w->place = line_.insert(line_.end(), w);
    w->inLine = true;
  }
  std::optional<asio::steady_timer> timer;
  if (deadline.IsSet()) {
    timer.emplace(co_await asio::this_coro::executor, deadline.When());
    timer->async_wait([w](error_code ec) {
      if (!ec) w->shot.Set(false);
    });
  }
  const bool handed = co_await w->shot.Wait();
  if (timer) timer->cancel();
  if (handed) co_return Slot(this);
  MutexLock lock(mu_);
  if (w->inLine) line_.erase(w->place);
  w->inLine = false;
  co_return std::nullopt;
}

void TransferSlots::release() {
  MutexLock lock(mu_);
  while (!line_.empty()) {
    std::shared_ptr<Waiter> w = std::move(line_.front());
    line_.pop_front();
    w->inLine = false;
    if (w->shot.Set(true)) return;  // the slot is the waiter's now
  }
  --held_;
}

size_t TransferSlots::Held() const {
  MutexLock lock(mu_);
  return held_;
}

size_t TransferSlots::Waiting() const {
  MutexLock lock(mu_);
  return line_.size();
}

}  // namespace korvo::net
