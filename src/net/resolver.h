// Host name lookups on the event loop: the hosts file (one cached copy, see hosts_file.h), then
// DNS through c-ares, whose sockets and timers are watched by the loop. One resolver serves the
// whole agent: the DNSBL queries and the names of the reputation service (and of a proxy).
//
// A channel reads the system's configuration (resolv.conf) when it is made and is made again,
// for new queries, once it is older than the configured life, so that a changed configuration is
// in use within that time. Its sockets stay open between queries. A retired channel goes once its
// last question is answered; a handler of its timer or sockets that is still queued then (or when
// the resolver goes) cannot reach it and does nothing.
//
// The resolver keeps a channel for each of the loop's contexts (a PerContext lane), touched only
// by that context's thread, and a question is asked on the channel of the context that asks it:
// the DNS work of every connection is then done on its own thread, and no one thread does all of
// it. A question from off the loop goes to the first context's lane.
//
// Thread safety: Lookup may be awaited from any number of coroutines at once. The Resolver must be
// destroyed after its loop has stopped (no handler runs any more) and before the loop's contexts.
#pragma once

#include <chrono>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/deadline.h"
#include "net/asio.h"
#include "net/one_shot.h"
#include "net/per_context.h"
#include "urlutil/ipaddr.h"

namespace korvo::net {

struct ResolverOptions {
  // "host:port,..." of the DNS servers to ask instead of the system's configuration (tests).
  std::string servers{};
  // One try of a question, and how many tries: a lost datagram is asked again in time.
  std::chrono::milliseconds tryTimeout{666};
  int tries = 3;
  // How long a channel is used for new queries before it is made again.
  std::chrono::seconds channelLife{30};
};

struct HostAnswer {
  enum class Outcome {
    kFound,       // addresses holds at least one address
    kNoSuchName,  // the name does not exist, or has no addresses (of the family asked)
    kFailed,      // any other failure of the resolver; status says which
    kTimedOut,    // the deadline passed first
  };
  Outcome outcome = Outcome::kFailed;
  int status = 0;  // the resolver's status code (kFailed)
  std::vector<urlutil::IPAddr> addresses;
};

class Resolver {
 public:
  // One channel for each executor (the loop's contexts); at least one.
  explicit Resolver(const std::vector<asio::any_io_executor>& executors, ResolverOptions opts = {});
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // Which addresses a lookup asks for.
  enum class Family {
    kAny,   // IPv4 and IPv6: an A and an AAAA question
    kIPv4,  // IPv4 only: one A question (a blocklist answers with A records)
  };

  // The addresses of name of the family asked: from the hosts file when it gives the name an
  // address of that family, else from DNS. With absolute set, DNS is asked for the name exactly
  // as it is, never with a search domain appended; otherwise the configured search rules apply.
  // Ends by the deadline whatever DNS does: a question still open then is left to the resolver's
  // own time-outs (tries times the try timeout at most) and its answer is dropped.
  awaitable<HostAnswer> Lookup(std::string name, Deadline deadline, bool absolute, Family family = Family::kAny);

  // The resolver's words for a kFailed status.
  static std::string StatusText(int status);

  // Questions the resolver still holds (answered or not), for tests: none once every question
  // has been answered or has run out of tries.
  size_t Open() const;

  struct Channel;
  struct Lane;

 private:
  void start(Lane& lane, std::shared_ptr<OneShot<HostAnswer>> done, const std::string& name, Family family);
  Channel* channel(Lane& lane);
  void drop(Lane& lane, const std::weak_ptr<Channel>& c);
  void processed(Channel* c);
  void watch(Channel* c, int fd, bool read, bool write);

  const ResolverOptions opts_;
  PerContext<Lane> lanes_;
  std::shared_ptr<std::atomic<size_t>> open_;
};

}  // namespace korvo::net
