// Tells the service manager how the agent stands, when one asked to be told: the notification
// protocol of systemd's Type=notify services, one datagram per message to the socket that
// $NOTIFY_SOCKET names (a path, or an abstract socket name written with a leading "@"). Without
// the variable every call does nothing, so the agent runs the same by hand, under another
// supervisor or in a test.
//
// What the agent says and when:
//   READY=1                            every listener listens: Postfix may connect
//   RELOADING=1, MONOTONIC_USEC=<now>  a reload begins (the time lets the manager tell this
//                                      reload from an earlier one)
//   READY=1                            the reload has ended, applied or refused
//   STOPPING=1                         the orderly stop begins
//
// Thread safety: the calls may be made from any thread; each opens, uses and closes a socket of
// its own.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace korvo::agent {

class Notifier {
 public:
  // For the socket $NOTIFY_SOCKET names; none when it is unset or empty.
  static Notifier FromEnvironment();
  explicit Notifier(std::string socket) : socket_(std::move(socket)) {}

  bool Enabled() const { return !socket_.empty(); }

  // Sends state, lines of "NAME=value". Errors name the socket ("notify /run/systemd/notify:
  // <cause>"); the agent ignores them, since a manager that does not listen cannot be told more.
  Status Send(std::string_view state) const;

  void Ready() const { (void)Send("READY=1"); }
  void Reloading() const;
  void Stopping() const { (void)Send("STOPPING=1"); }

 private:
  std::string socket_;
};

}  // namespace korvo::agent
