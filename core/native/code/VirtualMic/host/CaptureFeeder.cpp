#include "CaptureFeeder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "Endpoints.h"
#include "port/PortWaveRT.h"

namespace qm::vmic {
namespace {

constexpr std::uint32_t kCapturePin = 1;
constexpr std::size_t kCyclicBufferBytes = 3840;  // 20 ms
constexpr std::uint32_t kNotifications = 4;       // a packet every 5 ms

std::uint64_t MulDiv(std::uint64_t a, std::uint64_t b, std::uint64_t c) noexcept {
  return c ? static_cast<std::uint64_t>(static_cast<unsigned __int128>(a) * b / c) : 0;
}

#if defined(__SANITIZE_THREAD__)
extern "C" void AnnotateIgnoreReadsBegin(const char* file, int line);
extern "C" void AnnotateIgnoreReadsEnd(const char* file, int line);
#endif

// A packet copied out of the cyclic buffer while the stream may be writing
// into it: the caller keeps the copy only when the clock, read after it,
// shows that the stream cannot have reached the packet. These reads may
// overlap the stream's writes by design, so the thread sanitizer does not
// record them.
void CopyPacket(std::uint8_t* to, const std::uint8_t* from, std::size_t bytes) noexcept {
#if defined(__SANITIZE_THREAD__)
  AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
#endif
  std::memcpy(to, from, bytes);
#if defined(__SANITIZE_THREAD__)
  AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
#endif
}

}  // namespace

CaptureFeeder::CaptureFeeder(port::DeviceHost& host, port::DeviceObject* device, std::string fifoPath,
                             std::function<bool()> recording)
    : host_(host),
      device_(device),
      path_(std::move(fifoPath)),
      recording_(std::move(recording)),
      stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

CaptureFeeder::~CaptureFeeder() {
  Stop();
  if (stopFd_ >= 0) close(stopFd_);
}

bool CaptureFeeder::Start() {
  struct stat st{};
  if (stopFd_ < 0) return false;
  // A FIFO that someone else makes later (the sound server's) may be missing yet.
  if (!recording_ && (stat(path_.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode))) return false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void CaptureFeeder::Stop() {
  if (!thread_.joinable()) return;
  const std::uint64_t one = 1;
  ssize_t r = write(stopFd_, &one, sizeof one);
  (void)r;
  thread_.join();
}

bool CaptureFeeder::WaitStop(int timeoutMs) {
  pollfd p{stopFd_, POLLIN, 0};
  return poll(&p, 1, timeoutMs) > 0;
}

void CaptureFeeder::Run() {
  while (!WaitStop(0)) {
    if (recording_ && !recording_()) {
      if (WaitStop(10)) break;
      continue;
    }
    int fifo = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo < 0) {
      // ENXIO: nobody reads the FIFO, so nobody records.
      if (WaitStop(errno == ENXIO ? 20 : 200)) break;
      continue;
    }
    Session(fifo);
    close(fifo);
  }
}

void CaptureFeeder::Session(int fifo) {
  port::PortWaveRT* port = host_.FindWaveFilter(device_, gCaptureEndpoint.WaveName);
  if (!port) {
    WaitStop(200);
    return;
  }
  std::unique_ptr<port::WaveRTPin> pin;
  port::NTSTATUS status = port->OpenPin(kCapturePin, &gCaptureFormat, sizeof gCaptureFormat, &pin);
  port->Release();
  port::KEvent event;
  if (NT_SUCCESS(status)) status = pin->AllocateBuffer(kCyclicBufferBytes, kNotifications);
  if (NT_SUCCESS(status)) status = pin->RegisterNotificationEvent(&event);
  if (NT_SUCCESS(status)) status = pin->SetState(port::KSSTATE_RUN);
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "QuillmereVirtualMic: capture pin not started (status 0x%08x)\n",
                 static_cast<unsigned>(status));
    pin.reset();
    WaitStop(500);
    return;
  }

  // The stream writes the cyclic buffer at the pace of the clock, never
  // ahead of it, and after a late tick it is already writing beyond the
  // packet it reports. A packet's bytes therefore stay whole only until the
  // clock reaches its start plus the buffer's span: a packet is copied out
  // first, and the copy counts only when the clock, read after it, is still
  // short of that deadline. Everything else the stream reported is lost and
  // counted.
  const std::uint32_t slots = pin->NotificationCount();
  const std::size_t packetBytes = pin->BufferSize() / slots;
  const WAVEFORMATEX& wave = gCaptureFormat.WaveFormatExt.Format;
  const std::uint64_t bytesPerSecond = std::uint64_t{wave.nSamplesPerSec} * wave.nBlockAlign;
  std::uint64_t frequency = 0;
  port::KeQueryPerformanceCounter(&frequency);
  const std::uint64_t bufferTicks = MulDiv(pin->BufferSize(), frequency, bytesPerSecond);
  std::vector<std::uint8_t> copy(packetBytes);
  const std::uint64_t droppedBefore = dropped_.load();
  const std::uint64_t writtenBefore = written_.load();

  bool haveLast = false;
  std::uint32_t last = 0;
  pollfd fds[2] = {{event.fd(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    int r = poll(fds, 2, 50);
    if (r < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
    if (recording_ && !recording_()) break;
    if (fds[0].revents) event.Wait(0);
    std::uint32_t packet = 0;
    std::uint32_t flags = 0;
    std::uint64_t qpc = 0;
    bool more = false;
    bool gone = false;
    while (!gone && NT_SUCCESS(pin->GetReadPacket(&packet, &flags, &qpc, &more))) {
      // Packets reported since the last one written; those a whole buffer
      // back are overwritten already.
      std::uint32_t first = haveLast ? last + 1 : packet;
      if (packet - first >= slots) {
        dropped_ += packet - first - (slots - 1);
        first = packet - (slots - 1);
      }
      last = packet;
      haveLast = true;
      for (std::uint32_t p = first; p != packet + 1; ++p) {
        const std::uint64_t start = qpc - MulDiv(packet - p, packetBytes * frequency, bytesPerSecond);
        const std::uint64_t deadline = start + bufferTicks;
        if (port::KeQueryPerformanceCounter(nullptr) >= deadline) {
          ++dropped_;
          continue;
        }
        CopyPacket(copy.data(), pin->Buffer() + (p % slots) * packetBytes, packetBytes);
        // The copy's reads are done before the clock is read again.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (port::KeQueryPerformanceCounter(nullptr) >= deadline) {
          ++dropped_;  // the stream may have written into it meanwhile
          continue;
        }
        ssize_t n = write(fifo, copy.data(), packetBytes);
        if (n == static_cast<ssize_t>(packetBytes)) {
          ++written_;
        } else if (n < 0 && errno == EAGAIN) {
          ++dropped_;  // the reader is behind; this packet is lost to it
        } else {
          gone = true;  // EPIPE: the reader closed
          break;
        }
      }
    }
    if (gone) break;
  }
  const std::uint64_t lost = dropped_.load() - droppedBefore;
  if (lost) {
    std::fprintf(stderr, "QuillmereVirtualMic: capture session lost %llu of %llu packets\n",
                 static_cast<unsigned long long>(lost),
                 static_cast<unsigned long long>(lost + written_.load() - writtenBefore));
  }
  pin.reset();
}

}  // namespace qm::vmic
