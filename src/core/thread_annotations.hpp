#pragma once
// Thread-safety annotations: clang checks them (-Wthread-safety), other compilers see nothing.
// A member that a mutex guards says so with BV_GUARDED_BY(mu); a function that must be called
// with it held says BV_REQUIRES(mu). Mutex and MutexLock are std::mutex and std::lock_guard
// as the analysis knows them; a mutex used with a condition variable stays a std::mutex and
// carries the annotations as documentation.

#include <mutex>

#if defined(__clang__)
#define BV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BV_THREAD_ANNOTATION(x)
#endif

#define BV_CAPABILITY(x) BV_THREAD_ANNOTATION(capability(x))
#define BV_SCOPED_CAPABILITY BV_THREAD_ANNOTATION(scoped_lockable)
#define BV_GUARDED_BY(x) BV_THREAD_ANNOTATION(guarded_by(x))
#define BV_PT_GUARDED_BY(x) BV_THREAD_ANNOTATION(pt_guarded_by(x))
#define BV_REQUIRES(...) BV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define BV_EXCLUDES(...) BV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define BV_ACQUIRE(...) BV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define BV_RELEASE(...) BV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define BV_NO_THREAD_SAFETY_ANALYSIS BV_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace brisvane {

class BV_CAPABILITY("mutex") Mutex {
 public:
  void lock() BV_ACQUIRE() { mu_.lock(); }
  void unlock() BV_RELEASE() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

class BV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) BV_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() BV_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace brisvane
