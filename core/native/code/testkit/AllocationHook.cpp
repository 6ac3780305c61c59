#include "testkit/AllocationHook.h"

#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Initial-exec: reading the flag must never allocate, even on a new thread.
__attribute__((tls_model("initial-exec"))) thread_local bool t_counting = false;
std::atomic<long> g_news{0};
std::atomic<long> g_deletes{0};
std::atomic<long> g_mallocs{0};
std::atomic<long> g_frees{0};
std::atomic<long> g_locks{0};

inline void Count(std::atomic<long>& counter) {
  if (t_counting) counter.fetch_add(1, std::memory_order_relaxed);
}

void* New(std::size_t n) {
  Count(g_news);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

void Delete(void* p) noexcept {
  if (p) Count(g_deletes);
  std::free(p);
}

#if !defined(__SANITIZE_THREAD__)
// The next definitions of the lock functions (the C library's, or a
// sanitizer's interceptor), looked up before main so that no lookup runs on
// a counted thread; a lock taken before that looks up on first use.
using MutexLock = int (*)(pthread_mutex_t*);
using RwLock = int (*)(pthread_rwlock_t*);
struct NextSymbol {
  const char* name;
  std::atomic<void*> fn{nullptr};
};
NextSymbol g_mutex_lock{"pthread_mutex_lock"};
NextSymbol g_rdlock{"pthread_rwlock_rdlock"};
NextSymbol g_wrlock{"pthread_rwlock_wrlock"};

template <typename Fn>
Fn Next(NextSymbol* s) {
  void* fn = s->fn.load(std::memory_order_acquire);
  if (!fn) {
    fn = dlsym(RTLD_NEXT, s->name);
    s->fn.store(fn, std::memory_order_release);
  }
  return reinterpret_cast<Fn>(fn);
}

[[maybe_unused]] const bool g_resolved = (Next<MutexLock>(&g_mutex_lock), Next<RwLock>(&g_rdlock),
                                          Next<RwLock>(&g_wrlock), true);
#endif

}  // namespace

namespace qm::testkit {

void ResetCounts() {
  g_news.store(0);
  g_deletes.store(0);
  g_mallocs.store(0);
  g_frees.store(0);
  g_locks.store(0);
}

AllocationCounts Counts() { return {g_news.load(), g_deletes.load(), g_mallocs.load(), g_frees.load(), g_locks.load()}; }

void CountOnThisThread(bool on) { t_counting = on; }
bool CountingOnThisThread() { return t_counting; }

}  // namespace qm::testkit

// GCC cannot see that the replaced new and delete pair malloc with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return New(n); }
void* operator new[](std::size_t n) { return New(n); }
void operator delete(void* p) noexcept { Delete(p); }
void operator delete[](void* p) noexcept { Delete(p); }
void operator delete(void* p, std::size_t) noexcept { Delete(p); }
void operator delete[](void* p, std::size_t) noexcept { Delete(p); }
// The nothrow forms too: a sanitizer's own would not pair with the delete above.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  Count(g_news);
  return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  Count(g_news);
  return std::malloc(n ? n : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { Delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Delete(p); }

extern "C" {

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Counted, then served by the C library's own allocator.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
  Count(g_mallocs);
  return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
  Count(g_mallocs);
  return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
  Count(g_mallocs);
  return __libc_realloc(p, n);
}
void* memalign(size_t align, size_t n) {
  Count(g_mallocs);
  return __libc_memalign(align, n);
}
void* aligned_alloc(size_t align, size_t n) {
  Count(g_mallocs);
  return __libc_memalign(align, n);
}
int posix_memalign(void** out, size_t align, size_t n) {
  Count(g_mallocs);
  void* p = __libc_memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void free(void* p) {
  if (p) Count(g_frees);
  __libc_free(p);
}
#endif

#if !defined(__SANITIZE_THREAD__)
int pthread_mutex_lock(pthread_mutex_t* m) {
  Count(g_locks);
  return Next<MutexLock>(&g_mutex_lock)(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
  Count(g_locks);
  return Next<RwLock>(&g_rdlock)(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
  Count(g_locks);
  return Next<RwLock>(&g_wrlock)(l);
}
#endif

}  // extern "C"
