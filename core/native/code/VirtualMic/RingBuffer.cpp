/*
 * Carries audio bytes from Put to Get through circular storage, with both counters, the storage
 * and the alignment guarded by one spin lock. Init creates that lock on its first call and must
 * run before data can flow; until then Put and Get answer STATUS_DEVICE_NOT_READY. A later Init
 * swaps the storage but keeps the lock, so callers already waiting on it stay valid. A full ring
 * refuses new bytes rather than overwriting unread ones.
 */
#include "RingBuffer.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace qm::vmic {

using namespace port;

RingBuffer::~RingBuffer() {
  SpinLock* lock = m_pSpinLock.load(std::memory_order_acquire);
  if (m_pBuffer) {
    if (lock) lock->Acquire();
    delete[] m_pBuffer;
    m_pBuffer = nullptr;
    m_BufferLength.store(0, std::memory_order_relaxed);
    if (lock) lock->Release();
  }
  // Deleted after its release, so no other call may be using the ring by now.
  delete lock;
}

std::uint64_t RingBuffer::FilledLocked() const noexcept {
  return m_LinearBufferWritePosition >= m_LinearBufferReadPosition
             ? m_LinearBufferWritePosition - m_LinearBufferReadPosition
             : 0;
}

std::uint64_t RingBuffer::FreeLocked() const noexcept {
  const std::uint64_t length = m_BufferLength.load(std::memory_order_relaxed);
  if (m_LinearBufferReadPosition > m_LinearBufferWritePosition) return 0;
  const std::uint64_t filled = FilledLocked();
  if (filled >= length) return 0;
  // Rounded down to whole blocks: 10 free bytes with 4-byte alignment count as 8.
  return Align(length - filled);
}

NTSTATUS RingBuffer::Init(std::uint64_t bufferSize, std::uint64_t nByteAlign) {
  DbgPrint("%s:%d bufferSize:%lld nByteAlign:%lld\n", "RingBuffer::Init", __LINE__,
           static_cast<long long>(bufferSize), static_cast<long long>(nByteAlign));
  SpinLock* lock = m_pSpinLock.load(std::memory_order_acquire);
  if (!lock) {
    lock = new (std::nothrow) SpinLock;
    if (!lock) return STATUS_INSUFFICIENT_RESOURCES;
    // The release store pairs with the acquire loads elsewhere, so a thread that sees the pointer
    // also sees a constructed lock.
    m_pSpinLock.store(lock, std::memory_order_release);
  }
  const std::uint64_t align = nByteAlign ? nByteAlign : 1;
  const std::uint64_t rest = bufferSize % align;
  const std::uint64_t length = bufferSize - rest;

  // The new storage is made before the lock is taken, the old one freed after.
  NTSTATUS status = STATUS_SUCCESS;
  std::uint8_t* storage = nullptr;
  if (length == 0) {
    status = STATUS_INVALID_PARAMETER;
  } else {
    storage = new (std::nothrow) std::uint8_t[length];
    if (storage) {
      std::memset(storage, 0, length);
    } else {
      status = STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  std::uint8_t* old;
  {
    SpinLockGuard guard(*lock);
    old = m_pBuffer;
    m_ByteAlign = align;
    m_pBuffer = storage;
    // After a failure the ring has no storage and size 0, so Put and Get report "not ready" and
    // the next notification buffer calls Init again.
    m_BufferLength.store(storage ? length : 0, std::memory_order_relaxed);
    m_LinearBufferReadPosition = 0;
    m_LinearBufferWritePosition = 0;
  }
  delete[] old;
  return status;
}

void RingBuffer::Clear() {
  SpinLock* lock = m_pSpinLock.load(std::memory_order_acquire);
  if (!lock) return;
  SpinLockGuard guard(*lock);
  if (!m_pBuffer) return;
  m_LinearBufferReadPosition = 0;
  m_LinearBufferWritePosition = 0;
  DbgPrint("%s:%d m_LinearBufferReadPosition:%llu m_LinearBufferWritePosition:%llu m_BufferLength:%llu "
           "m_ByteAlign:%llu\n",
           "RingBuffer::Clear", __LINE__, 0ull, 0ull,
           static_cast<unsigned long long>(m_BufferLength.load(std::memory_order_relaxed)),
           static_cast<unsigned long long>(m_ByteAlign));
}

NTSTATUS RingBuffer::Put(const std::uint8_t* data, std::uint64_t length) {
  SpinLock* lock = m_pSpinLock.load(std::memory_order_acquire);
  if (!lock) return STATUS_DEVICE_NOT_READY;
  SpinLockGuard guard(*lock);
  if (!m_pBuffer) return STATUS_DEVICE_NOT_READY;
  if (!data) return STATUS_INVALID_PARAMETER;
  if (length == 0) return STATUS_SUCCESS;

  const std::uint64_t size = m_BufferLength.load(std::memory_order_relaxed);
  // A length that is not whole blocks is cut too: 6 bytes with 4-byte alignment store 4 and return
  // STATUS_BUFFER_OVERFLOW.
  const std::uint64_t n = Align(std::min(length, FreeLocked()));
  const std::uint64_t at = m_LinearBufferWritePosition % size;
  // With size 16, write index 12 and 8 bytes to store, 4 go to the end and 4 to the start. Without
  // a wrap the second copy has length 0.
  const std::uint64_t first = std::min(n, size - at);
  std::memcpy(m_pBuffer + at, data, first);
  std::memcpy(m_pBuffer, data + first, n - first);
  m_LinearBufferWritePosition += n;
  return n == length ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS RingBuffer::Get(std::uint8_t* dest, std::uint64_t length, std::uint64_t* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  SpinLock* lock = m_pSpinLock.load(std::memory_order_acquire);
  if (!lock) return STATUS_DEVICE_NOT_READY;
  SpinLockGuard guard(*lock);
  if (!m_pBuffer) return STATUS_DEVICE_NOT_READY;
  if (!dest) return STATUS_INVALID_PARAMETER;
  if (length == 0) return STATUS_SUCCESS;

  const std::uint64_t size = m_BufferLength.load(std::memory_order_relaxed);
  const std::uint64_t available = Align(std::min(FilledLocked(), size));
  // A short or empty read still returns STATUS_SUCCESS, so the caller must look at *bytesRead, as
  // UpdatePosition does to add silence.
  const std::uint64_t n = Align(std::min(length, available));
  std::uint64_t at = m_LinearBufferReadPosition % size;
  std::uint64_t done = 0;
  while (done < n) {
    const std::uint64_t piece = std::min(n - done, size - at);
    std::memcpy(dest + done, m_pBuffer + at, piece);
    std::memset(m_pBuffer + at, 0, piece);
    done += piece;
    // A second piece exists only after reaching the storage's end, so it starts at index 0.
    at = 0;
  }
  m_LinearBufferReadPosition += n;
  if (bytesRead) *bytesRead = n;
  return STATUS_SUCCESS;
}

std::uint64_t RingBuffer::FreeSpace() {
  SpinLock* lock = m_pSpinLock.load(std::memory_order_acquire);
  if (!lock) return 0;
  SpinLockGuard guard(*lock);
  if (!m_pBuffer) return 0;
  // The answer may be outdated once the lock is released; Put measures the space again itself.
  return FreeLocked();
}

}  // namespace qm::vmic
