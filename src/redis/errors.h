// The ways a call to Redis can fail without an answer, as sentinel errors a caller tests with
// Is(): the fleet counts them by kind, and skips the shared level rather than wait.
#pragma once

#include "base/deadline.h"
#include "base/error.h"

namespace korvo::redis {

// No connection to the primary right now (never connected, lost, or being re-established).
const Error& ErrUnavailable();
// The connection was lost, or closed, while the request waited for its reply.
const Error& ErrConnectionLost();
// The connection already has the most requests in flight it may hold.
const Error& ErrBusy();
// The breaker is open: recent calls failed, and Redis is not asked for a while.
const Error& ErrBreakerOpen();
// The request's deadline passed before its reply came (Is(ErrDeadlineExceeded()) too).
const Error& ErrTimeout();

}  // namespace korvo::redis
