// Plays the operating system's audio engine for the capture endpoint: while
// a recorder is there, it keeps a capture pin open and running (20 ms cyclic
// buffer, four notifications: a 5 ms packet each) and writes every packet the
// stream reports to the FIFO, in order. When the recorder goes away the pin
// is closed again, so the driver sees a recorder come and go.
//
// A packet is written only whole: one that the stream may have begun to
// overwrite before the feeder copied it out (the feeder ran late), or that
// the FIFO's reader had no room for, is dropped and counted, never written
// in part or mixed with later audio.
//
// A recorder is there while some process holds the FIFO open for reading;
// with a `recording` check (the sound server keeps the FIFO open all the
// time), while that check also says so. The check is asked before each FIFO
// open and after every wake-up of a running pin, before its packets are read.
//
// Runs on its own thread; Start, Stop and the counters are control calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "port/DeviceHost.h"

namespace qm::vmic {

class CaptureFeeder {
 public:
  CaptureFeeder(port::DeviceHost& host, port::DeviceObject* device, std::string fifoPath,
                std::function<bool()> recording = {});
  ~CaptureFeeder();
  CaptureFeeder(const CaptureFeeder&) = delete;
  CaptureFeeder& operator=(const CaptureFeeder&) = delete;

  // False when the path is not a FIFO.
  bool Start();
  void Stop();

  // Packets written to the FIFO, and packets the stream reported that never
  // reached it (each 5 ms of lost audio), over every session.
  std::uint64_t PacketsWritten() const noexcept { return written_.load(); }
  std::uint64_t PacketsDropped() const noexcept { return dropped_.load(); }

 private:
  void Run();
  void Session(int fifo);
  bool WaitStop(int timeoutMs);

  port::DeviceHost& host_;
  port::DeviceObject* device_;
  const std::string path_;
  const std::function<bool()> recording_;
  int stopFd_ = -1;
  std::thread thread_;
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace qm::vmic
