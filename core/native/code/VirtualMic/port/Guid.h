// GUID values as the driver interfaces use them (interface, format and
// property-set identifiers), and the reference-counted object base.
//
// Pure data and atomics; GUID comparison and AddRef/Release are safe on
// every thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>

#include "Status.h"

namespace qm::vmic::port {

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);

using REFIID = const GUID&;
using REFCLSID = const GUID&;

inline bool IsEqualGUID(const GUID& a, const GUID& b) noexcept {
  return std::memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator==(const GUID& a, const GUID& b) noexcept { return IsEqualGUID(a, b); }

inline constexpr GUID GUID_NULL{0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
inline constexpr GUID IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// The unknown of every driver object. QueryInterface answers a counted
// reference or STATUS_INVALID_PARAMETER with a null pointer.
class IUnknown {
 public:
  virtual NTSTATUS QueryInterface(REFIID iid, void** out) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Reference count for objects that are deleted when the last reference goes.
// A class derives from this and from its interfaces and forwards AddRef and
// Release here.
class RefCount {
 public:
  RefCount() = default;
  RefCount(const RefCount&) = delete;
  RefCount& operator=(const RefCount&) = delete;

 protected:
  virtual ~RefCount() = default;
  std::uint32_t AddRefImpl() noexcept { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  std::uint32_t ReleaseImpl() noexcept {
    std::uint32_t left = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<std::uint32_t> refs_{0};
};

// Releases *p and sets it to null.
template <typename T>
inline void SafeRelease(T*& p) {
  if (p) {
    p->Release();
    p = nullptr;
  }
}

}  // namespace qm::vmic::port
