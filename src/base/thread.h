// Starting the agent's threads.
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace korvo {

// Starts a thread (std::thread or std::jthread) that never takes SIGINT, SIGTERM or SIGHUP: those belong
// to the one place in the entry point that waits for them. The thread starts with them blocked,
// and so does every thread it starts in turn; the calling thread's own mask is left as it was.
// Every thread that may be started before the entry point registers the stop signals (the cache's
// sweep, the loop's I/O threads, the serving tasks) is started this way, so that until then a stop
// signal has its default effect and, after, none is lost to a thread that does not wait for it.
template <class Thread = std::thread, class... Args>
Thread StartThread(Args&&... args) {
  sigset_t stop, old;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);  // the reload signal, taken the same way
  pthread_sigmask(SIG_BLOCK, &stop, &old);
  struct Restore {
    sigset_t* old;
    ~Restore() { pthread_sigmask(SIG_SETMASK, old, nullptr); }
  } restore{&old};
  return Thread(std::forward<Args>(args)...);
}

}  // namespace korvo
