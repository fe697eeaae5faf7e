#pragma once
// One object per thread, kept between calls and destroyed when its thread ends: the reuse a
// function-local thread_local gives, without its storage. The Windows build's toolchain keeps
// a thread_local in emulated TLS, which it frees before running the object's destructor at
// thread exit, so a thread_local with a destructor frees through freed memory: a crash at the
// end of random threads. Here the object lives on the heap and the threads library's own key
// holds it; nothing runs in freed storage.

#include <pthread.h>

#include <memory>
#include <utility>

namespace brisvane {

template <class T, class Deleter = std::default_delete<T>>
class PerThread {
 public:
  PerThread() : ready_(pthread_key_create(&key_, &destroy) == 0) {}
  // The key itself is never deleted: a thread still running at exit may use it. The calling
  // thread's object goes, so a static's last thread leaves nothing behind.
  ~PerThread() { Reset(); }
  PerThread(const PerThread&) = delete;
  PerThread& operator=(const PerThread&) = delete;

  // This thread's object, made by make() (which returns a pointer the Deleter can free, or
  // null) on the first call; null when make() gave none or no key could be had.
  template <class Make>
  T* Get(Make&& make) {
    if (!ready_) return nullptr;
    if (void* kept = pthread_getspecific(key_)) return static_cast<T*>(kept);
    T* made = std::forward<Make>(make)();
    if (made != nullptr && pthread_setspecific(key_, made) != 0) {
      Deleter{}(made);
      return nullptr;
    }
    return made;
  }

  // Destroys this thread's object now; the next Get() makes a new one.
  void Reset() {
    if (!ready_) return;
    void* kept = pthread_getspecific(key_);
    if (kept == nullptr) return;
    pthread_setspecific(key_, nullptr);
    destroy(kept);
  }

 private:
  static void destroy(void* p) { Deleter{}(static_cast<T*>(p)); }

  pthread_key_t key_{};
  bool ready_;
};

}  // namespace brisvane
