// A listening socket of one of the agent's services: a Unix-domain socket or TCP, as the
// configuration writes it (address.h's ParseListenAddr: "unix://PATH", a path with a "/",
// "tcp://HOST:PORT", "HOST:PORT", ":PORT" for every address).
//
// The socket is non-blocking and close-on-exec. A Unix socket gets mode 0666 (every local
// process may connect: the policy service's clients are Postfix's processes, which run as other
// users); a stale socket at the path is removed before binding (nothing else at the path ever
// is), and the socket file this listener made is removed when it closes, unless something else
// has taken the path since. TCP: SO_REUSEADDR, so a restarted agent listens again while old
// connections linger in TIME_WAIT; an empty host listens on every address, IPv6 and IPv4 on one
// socket where the system has IPv6.
//
// Thread safety: a Listener is a value owned by one party; its descriptor may be waited on by
// the loop while the owner holds it (the accept loop holds it while it accepts).
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo::net {

class Listener {
 public:
  // Binds and listens. Errors: "listen <network> <address>: <cause>", the cause naming the step
  // ("bind: address already in use", "lookup host: ...", "missing port in address", "invalid
  // port"); nothing is left open or created then. A Unix socket whose mode cannot be set is
  // kept, with "<service>: warning: chmod socket: <cause>" logged.
  static StatusOr<Listener> Open(std::string_view listen, int backlog, std::string_view service);
  // As Open, for a TCP address alone ("host:port"): a "/" in it does not make it a path.
  static StatusOr<Listener> OpenTCP(std::string_view address, int backlog);

  Listener() = default;
  ~Listener() { Close(); }
  Listener(Listener&& o) noexcept;
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  // "unix" or "tcp", and the address as configured ("127.0.0.1:10045", the socket path).
  const std::string& Network() const { return network_; }
  const std::string& Address() const { return address_; }
  // What the socket is bound to: "127.0.0.1:41234" (useful with port 0), "[::]:10045", the path.
  const std::string& Bound() const { return bound_; }
  // AF_UNIX, AF_INET or AF_INET6.
  int Family() const { return family_; }

  // Closes the socket (and removes its file, see above). Safe to call more than once.
  void Close();

 private:
  static StatusOr<Listener> open(std::string network, std::string address, int backlog, std::string_view service);

  int fd_ = -1;
  int family_ = 0;
  std::string network_, address_, bound_;
  std::string path_;  // the socket file this listener made
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

}  // namespace korvo::net
