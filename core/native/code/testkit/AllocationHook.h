// Counting allocation and lock hook for tests of real-time code. A binary
// that links testkit_alloc gets a replaced operator new / delete, C
// allocator (malloc, calloc, realloc, the aligned forms, free) and
// pthread mutex / rwlock lock; each counts only on threads that opted in.
//
// operator new is counted in every build. The C allocator is replaced only
// where no sanitizer brings its own (the address and thread sanitizers'
// allocators must not be bypassed), the locks only without the thread
// sanitizer (its interceptor must see every lock).
#pragma once

namespace qm::testkit {

inline constexpr bool kCountsNew = true;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kCountsMalloc = false;
#else
inline constexpr bool kCountsMalloc = true;
#endif
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kCountsLocks = false;
#else
inline constexpr bool kCountsLocks = true;
#endif

// Totals over the opted-in threads since the last ResetCounts. An operator
// new is counted in `news` and, through the malloc it calls, in `mallocs`;
// an operator delete in `deletes` and `frees`.
struct AllocationCounts {
  long news = 0;
  long deletes = 0;  // operator delete of a non-null pointer
  long mallocs = 0;  // the C allocator's allocating calls
  long frees = 0;    // free of a non-null pointer
  long locks = 0;    // mutex and rwlock locks
};

void ResetCounts();
AllocationCounts Counts();

// Opts this thread in (or out).
void CountOnThisThread(bool on);
bool CountingOnThisThread();

// Counts on this thread while in scope.
class CountingScope {
 public:
  CountingScope() : was_(CountingOnThisThread()) { CountOnThisThread(true); }
  ~CountingScope() { CountOnThisThread(was_); }
  CountingScope(const CountingScope&) = delete;
  CountingScope& operator=(const CountingScope&) = delete;

 private:
  bool was_;
};

}  // namespace qm::testkit
