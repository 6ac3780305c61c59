// AddRef and Release over an atomic count that is 1 after construction. At
// zero the object deletes itself through the interface's virtual destructor.
// Neither takes a lock; both are safe on any thread (but the last Release
// runs the destructor on the caller's thread).
#pragma once

#include <atomic>
#include <cstdint>

namespace qm::micclient {

template <typename Interface>
class CEUObject : public Interface {
 public:
  std::uint32_t AddRef() override { return static_cast<std::uint32_t>(refs_.fetch_add(1) + 1); }
  std::uint32_t Release() override {
    const std::int32_t left = refs_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return static_cast<std::uint32_t>(left);
  }

 protected:
  CEUObject() = default;

 private:
  std::atomic<std::int32_t> refs_{1};
};

}  // namespace qm::micclient
