// The driver's one byte queue between IOCTL_WRITE_AUDIO and the capture
// stream. Positions are 64-bit byte counters that only grow between clears;
// the storage index is the counter modulo the storage length. Every count is
// kept in whole blocks of the byte alignment (the audio frame, 4 bytes).
//
// Real-time: Put, Get, FreeSpace and GetSize do no allocation and take only
// the ring's spin lock; they are safe in the stream's timer callback. Init
// (allocates), Clear and the destructor are control calls.
#pragma once

#include <atomic>
#include <cstdint>

#include "port/Kernel.h"
#include "port/Status.h"

namespace qm::vmic {

using port::NTSTATUS;

class RingBuffer {
 public:
  RingBuffer() = default;
  ~RingBuffer();
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // (Re)allocates bufferSize rounded down to nByteAlign bytes of zeroed
  // storage and empties the ring. STATUS_INVALID_PARAMETER when that is below
  // one block (the ring is then unsized).
  NTSTATUS Init(std::uint64_t bufferSize, std::uint64_t nByteAlign);
  // Empties the ring (storage is kept as it is).
  void Clear();
  // Appends what fits of `data`, in whole blocks. STATUS_SUCCESS when all of
  // it was stored, STATUS_BUFFER_OVERFLOW when only a part was.
  NTSTATUS Put(const std::uint8_t* data, std::uint64_t length);
  // Removes up to `length` bytes (whole blocks) into dest and zeroes the
  // storage it read; *bytesRead tells how many.
  NTSTATUS Get(std::uint8_t* dest, std::uint64_t length, std::uint64_t* bytesRead);
  std::uint64_t FreeSpace();
  std::uint64_t GetSize() const noexcept { return m_BufferLength.load(std::memory_order_relaxed); }

 private:
  std::uint64_t Align(std::uint64_t n) const noexcept { return m_ByteAlign > 1 ? n - n % m_ByteAlign : n; }
  std::uint64_t FilledLocked() const noexcept;
  std::uint64_t FreeLocked() const noexcept;

  std::atomic<port::SpinLock*> m_pSpinLock{nullptr};
  std::uint8_t* m_pBuffer = nullptr;
  std::atomic<std::uint64_t> m_BufferLength{0};
  std::uint64_t m_LinearBufferReadPosition = 0;
  std::uint64_t m_LinearBufferWritePosition = 0;
  std::uint64_t m_ByteAlign = 1;
};

}  // namespace qm::vmic
