// The agent's HTTP client on the event loop: libcurl's multi interface, its sockets and timer
// watched by the loop, so a request waiting for an answer costs a socket and a few hundred bytes,
// never a thread. Both of the agent's outgoing exchanges use it: the reputation lookups and the
// bulk reports.
//
// The rules every exchange follows:
//   - TLS is verified against the system's trusted certificates, or only against those of the
//     file a request names (a connection verified against one is never reused for the other);
//   - connections are kept alive and reused by later requests to the same origin;
//   - proxies come from the usual environment variables, as libcurl reads them;
//   - redirects are followed here, at most 10 in a row, and the credential header goes only to the
//     scheme, host and port of the first URL, never to another origin a redirect points at;
//   - host names (of the URL, or of the proxy) are resolved by the agent's Resolver within the
//     deadline, never by libcurl, so the whole exchange ends by its deadline whatever DNS does.
//
// Thread safety: Exchange may be awaited from any number of coroutines at once, on any thread. A
// set of transfers (a libcurl multi handle, its sockets and timer) lives on one of the loop's
// contexts and is touched only by that context's thread; an exchange hands its transfer to the
// set by posting to it. The client must be destroyed after its loop has stopped and before the
// loop's contexts and the Resolver.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/expected.h"
#include "base/headers.h"
#include "base/thread_safety.h"
#include "net/asio.h"
#include "net/per_context.h"

namespace korvo::net {

class Resolver;

struct Request {
  std::string_view url;
  bool post = false;  // POST with body, else GET
  std::string_view body{};
  const Headers* headers = nullptr;
  // The header that only the origin of url may see.
  std::string_view credentialHeader = "X-API-Key";
  // The body of a final 200 answer goes here (emptied first), at most bodyLimit bytes; a longer
  // one fails the exchange. Other answers' bodies, and every body when this is null, are dropped.
  std::string* body200 = nullptr;
  size_t bodyLimit = 0;
  // A file of trusted certificates (PEM) that replaces the system's store for this request;
  // empty: the system's.
  std::string_view caFile{};
};

struct Failure {
  enum class Kind {
    kDeadline,   // no time was left to send the next request
    kHeader,     // a header value would forge further headers; nothing was sent
    kTransport,  // resolving, connecting, sending or reading an answer's head failed
    kBody,       // a final 200 answer's head came, then reading its body failed
    kTooLarge,   // a final 200 answer's body was longer than the capture limit
    kRedirects,  // more than 10 redirects in a row
    kNotSent,    // the caller chose not to send it after all (a breaker opened); never Exchange's
  };
  Kind kind;
  std::string url;        // the request that failed (the first URL for kRedirects)
  std::string text;       // what went wrong, in libcurl's words where it says it
  bool timedOut = false;  // the deadline passed during the request

  // The failure as an error value: its text, with ErrDeadlineExceeded behind it when the deadline
  // passed, so that a caller's Is() tells a timeout whatever words the text uses.
  Error ToError() const { return timedOut ? WithCause(text, ErrDeadlineExceeded()) : Error(text); }
};

class HTTPClient {
 public:
  // The client's sets of transfers are shared out among these executors (the loop's contexts).
  HTTPClient(const std::vector<asio::any_io_executor>& executors, Resolver& resolver);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends req and follows redirects: 301, 302 and 303 continue as a GET without body (and
  // without a Content-Type header), 307 and 308 repeat the request. The final status code, or
  // what failed. Everything req points at must stay valid until the exchange has ended.
  awaitable<expected<long, Failure>> Exchange(Request req, Deadline deadline);

  // Transfers libcurl is running now, for tests.
  size_t Running() const { return running_->load(); }

  struct Impl;

 private:
  // Which set of transfers a new exchange of a coroutine running on caller joins.
  Impl& pick(const asio::any_io_executor& caller);

  // Transfers are spread over a few sets, each with its own libcurl multi handle, a few on each
  // of the loop's contexts: the cost of starting and ending a transfer grows with the transfers
  // its handle runs, so thousands at once (a service that hangs under load) must not share one,
  // and the sets of every context share the work, so that no one thread runs all of it.
  using Sets = std::vector<std::unique_ptr<Impl>>;
  std::shared_ptr<std::atomic<size_t>> running_;
  PerContext<Sets> sets_;
};

// At most a fixed number of transfers at once among the exchanges that share one (the lookups of
// one client of a service), so that a service that hangs is not opened a connection by every
// caller that waits for it: Acquire waits in line, first come first served, until a slot is
// free or its deadline passes. A caller in line holds its place and a timer, a few hundred
// bytes, and no transfer, handle or connection.
//
// Thread safety: Acquire may be awaited on any thread, and a Slot given back on any; one small
// mutex guards the count and the line, held only to take, hand over or leave a place. The slots
// must outlive every Slot and every Acquire.
class TransferSlots {
 public:
  explicit TransferSlots(size_t limit);
  TransferSlots(const TransferSlots&) = delete;
  TransferSlots& operator=(const TransferSlots&) = delete;

  // A slot held; given back, to the first caller in line, when it is destroyed.
  class Slot {
   public:
    Slot(Slot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot() {
      if (owner_ != nullptr) owner_->release();
    }

   private:
    friend class TransferSlots;
    explicit Slot(TransferSlots* owner) : owner_(owner) {}
    TransferSlots* owner_;
  };

  // A slot at once when one is free, else once one is given back to this caller; none when the
  // deadline passes first (at once when it has passed). An unset deadline waits as long as it
  // takes.
  awaitable<std::optional<Slot>> Acquire(Deadline deadline) EXCLUDES(mu_);

  size_t Held() const EXCLUDES(mu_);
  size_t Waiting() const EXCLUDES(mu_);

 private:
  struct Waiter;
  void release() EXCLUDES(mu_);

  const size_t limit_;
  mutable Mutex mu_;
  size_t held_ GUARDED_BY(mu_) = 0;
  std::list<std::shared_ptr<Waiter>> line_ GUARDED_BY(mu_);
};

}  // namespace korvo::net
