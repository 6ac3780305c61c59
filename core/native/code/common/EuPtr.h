// eu_ptr: the shared, reference-counted holder through which the engine's
// long-lived objects are owned and shared between RPC handlers and audio
// threads.
//
// A holder itself is not thread-safe: each thread works on its own copy,
// taken under whatever lock guards the holder it copies from. Copying and
// releasing change the counter atomically and allocate nothing (except the
// counter for a holder made from a plain pointer); releasing the last copy
// destroys the object, so do not let an audio thread drop the last copy.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

template <typename T>
class eu_ptr {
 public:
  using Counter = std::atomic<std::int32_t>;

  eu_ptr() noexcept = default;

  // Takes ownership of a new object. When the counter cannot be allocated
  // the object is destroyed at once and the holder stays empty.
  explicit eu_ptr(T* object) noexcept {
    if (!object) return;
    counter_ = new (std::nothrow) Counter(1);
    if (!counter_) {
      delete object;
      return;
    }
    object_ = object;
  }

  // A holder of a plain pointer that owns nothing; its first copy becomes
  // the owner.
  static eu_ptr borrow(T* object) noexcept {
    eu_ptr p;
    p.object_ = object;
    return p;
  }

  eu_ptr(const eu_ptr& other) noexcept { CopyFrom(other.object_, other.counter_); }

  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  eu_ptr(const eu_ptr<U>& other) noexcept {  // NOLINT: implicit like a pointer
    CopyFrom(other.object_, other.counter_);
  }

  eu_ptr(eu_ptr&& other) noexcept { swap(other); }

  template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  eu_ptr(eu_ptr<U>&& other) noexcept
      : object_(std::exchange(other.object_, nullptr)),
        counter_(std::exchange(other.counter_, nullptr)) {}

  eu_ptr& operator=(const eu_ptr& other) noexcept {
    if (this != &other) {
      eu_ptr copy(other);
      swap(copy);
    }
    return *this;
  }

  eu_ptr& operator=(eu_ptr&& other) noexcept {
    if (this != &other) {
      eu_ptr moved(std::move(other));
      swap(moved);
    }
    return *this;
  }

  ~eu_ptr() { release(); }

  // Drops this holder's share; the last share destroys the object.
  void release() noexcept {
    if (counter_) {
      if (counter_->fetch_sub(1) == 1) {
        delete object_;
        delete counter_;
      }
    }
    object_ = nullptr;
    counter_ = nullptr;
  }

  void swap(eu_ptr& other) noexcept {
    std::swap(object_, other.object_);
    std::swap(counter_, other.counter_);
  }

  // Whether an object is held: the counter exists and is above 0.
  bool valid() const noexcept { return counter_ && counter_->load() > 0; }
  explicit operator bool() const noexcept { return valid(); }

  T* get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  T& operator*() const noexcept { return *object_; }
  std::int32_t use_count() const noexcept { return counter_ ? counter_->load() : 0; }

 private:
  template <typename U>
  friend class eu_ptr;

  template <typename U>
  void CopyFrom(U* object, Counter* counter) noexcept {
    if (counter) {
      counter->fetch_add(1);
      object_ = object;
      counter_ = counter;
    } else if (object) {
      counter_ = new (std::nothrow) Counter(1);
      if (!counter_) {
        delete object;
        return;
      }
      object_ = object;
    }
  }

  T* object_ = nullptr;
  Counter* counter_ = nullptr;
};

// Allocates and constructs a T without throwing on lack of memory; test the
// result with valid().
template <typename T, typename... Args>
eu_ptr<T> eu_make(Args&&... args) {
  return eu_ptr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}
