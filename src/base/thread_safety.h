// Clang's thread-safety annotations, and the mutex they can see.
//
// State that threads of different loop contexts (or a thread off the loop) share is guarded by a
// korvo::Mutex, and says so: the fields it guards carry GUARDED_BY, a function that expects it
// held carries REQUIRES, one that takes it itself EXCLUDES. The clang build checks them
// (-Wthread-safety, an error there); other compilers see nothing. std::mutex carries no
// annotations in libstdc++, hence the thin wrapper.
#pragma once

#include <mutex>

#if defined(__clang__)
#define KORVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KORVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) KORVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY KORVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) KORVO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) KORVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) KORVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) KORVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KORVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) KORVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS KORVO_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace korvo {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace korvo
