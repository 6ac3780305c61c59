// Virtual microphone costs, as a fraction of the 20 ms block the engine writes:
//  - IOCTL_WRITE_AUDIO of one block (3840 bytes) over the device-interface
//    socket, from the client's send to its answer (the engine's audio thread
//    waits for this);
//  - the stream's timer tick when a notification is due (moves 960 bytes from
//    the ring into the cyclic buffer, signals the event) and when none is;
//  - ring Put and Get of one block.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "Driver.h"
#include "Endpoints.h"
#include "IoControls.h"
#include "MiniportWaveRTStream.h"
#include "RingBuffer.h"
#include "port/DeviceHost.h"
#include "port/DeviceInterface.h"
#include "port/PortWaveRT.h"

using namespace qm::vmic;
using namespace qm::vmic::port;
using WallClock = std::chrono::steady_clock;

namespace {

constexpr double kBlockUs = 20000.0;

struct Stats {
  double median, p99;
};

Stats Measure(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

void Print(const char* what, Stats s) {
  std::printf("%-44s median %8.2f us  p99 %8.2f us  = %.4f%% / %.4f%% of 20 ms\n", what, s.median, s.p99,
              100.0 * s.median / kBlockUs, 100.0 * s.p99 / kBlockUs);
}

template <typename F>
double TimeUs(F&& f) {
  const auto t0 = WallClock::now();
  f();
  return std::chrono::duration<double, std::micro>(WallClock::now() - t0).count();
}

std::unique_ptr<WaveRTPin> OpenPin(DeviceHost& host, DeviceObject* device) {
  std::unique_ptr<WaveRTPin> pin;
  PortWaveRT* port = host.FindWaveFilter(device, gCaptureEndpoint.WaveName);
  if (!port) return pin;
  port->OpenPin(1, &gCaptureFormat, sizeof gCaptureFormat, &pin);
  port->Release();
  return pin;
}

void TickAndRing() {
  ManualClock clock(10000000ull, 10000000ull);
  TimerService timers(clock, false);
  SetKernelServices(&clock, &timers);
  {
    DeviceHost host;
    DeviceObject* device = nullptr;
    host.LoadDriver(DriverEntry);
    host.AddRootDevice("QuillmereVirtualMic", &device);
    auto pin = OpenPin(host, device);
    KEvent event;
    pin->AllocateBuffer(1920, 2);
    pin->RegisterNotificationEvent(&event);
    pin->SetState(KSSTATE_RUN);
    auto* stream = static_cast<MiniportWaveRTStream*>(static_cast<IMiniportWaveRTStreamNotification*>(pin->Stream()));
    RingBuffer& ring = *gRingBuffer.load();
    std::vector<std::uint8_t> block(3840, 7), out(3840);

    std::vector<double> due, idle, put, get;
    for (int i = 0; i < 20000; ++i) {
      ring.Put(block.data(), 960);
      clock.Advance(i == 0 ? 50000 : 40000);  // 5 ms after the last one: a notification is due
      due.push_back(TimeUs([&] { stream->NotificationTimerTick(); }));
      clock.Advance(10000);  // 1 ms later: none is
      idle.push_back(TimeUs([&] { stream->NotificationTimerTick(); }));
      event.Wait(0);
      ring.Clear();
      put.push_back(TimeUs([&] { ring.Put(block.data(), block.size()); }));
      std::uint64_t read = 0;
      get.push_back(TimeUs([&] { ring.Get(out.data(), out.size(), &read); }));
    }
    Print("timer tick, notification due (960 B)", Measure(due));
    Print("timer tick, nothing due", Measure(idle));
    Print("ring Put, one block (3840 B)", Measure(put));
    Print("ring Get, one block (3840 B)", Measure(get));
    pin.reset();
  }
  SetKernelServices(nullptr, nullptr);
}

void SocketWrite() {
  char tmpl[] = "/tmp/qm-vmic-bench-XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir) return;
  {
    DeviceHost host(std::string(dir) + "/devices");
    DeviceObject* device = nullptr;
    host.LoadDriver(DriverEntry);
    host.AddRootDevice("QuillmereVirtualMic", &device);
    {
      auto pin = OpenPin(host, device);  // a recorder sizes the ring once
      pin->AllocateBuffer(1920, 2);
    }
    InterfaceClient client;
    if (!client.Connect(host.InterfacePath(device, gCaptureEndpoint.WaveName))) {
      std::fprintf(stderr, "cannot connect\n");
      return;
    }
    std::vector<std::uint8_t> block(3840, 3);
    std::uint8_t answer[32];
    NTSTATUS status = 0;
    std::uint32_t info = 0;
    std::vector<double> us;
    for (int i = 0; i < 20000; ++i) {
      gRingBuffer.load()->Clear();
      us.push_back(TimeUs([&] { client.Control(IOCTL_WRITE_AUDIO, block.data(), block.size(), answer, 32, &status, &info); }));
      if (status != STATUS_SUCCESS) {
        std::fprintf(stderr, "write failed: 0x%08x\n", static_cast<unsigned>(status));
        break;
      }
    }
    Print("IOCTL_WRITE_AUDIO over the socket (3840 B)", Measure(us));
  }
  std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace

int main() {
  TickAndRing();
  SocketWrite();
  return 0;
}
