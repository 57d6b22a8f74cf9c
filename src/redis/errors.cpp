// The client's sentinel errors.
#include "redis/errors.h"

namespace korvo::redis {

const Error& ErrUnavailable() {
  static const Error e = Error::Sentinel("redis: not connected");
  return e;
}
const Error& ErrConnectionLost() {
  static const Error e = Error::Sentinel("redis: connection lost");
  return e;
}
const Error& ErrBusy() {
  static const Error e = Error::Sentinel("redis: too many requests in flight");
  return e;
}
const Error& ErrBreakerOpen() {
  static const Error e = Error::Sentinel("redis: skipped while the breaker is open");
  return e;
}
const Error& ErrTimeout() {
  static const Error e = WithCause("redis: timeout", ErrDeadlineExceeded());
  return e;
}

}  // namespace korvo::redis
