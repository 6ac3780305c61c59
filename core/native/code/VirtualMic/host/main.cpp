// QuillmereVirtualMic: the virtual microphone's driver host. Loads the
// driver, starts its one root device (which publishes the capture filter's
// device interface socket under <runtime>/quillmere/devices/), optionally
// plays the audio engine for a FIFO reader (--capture-fifo), and stops
// cleanly on SIGTERM, SIGINT or SIGHUP.
//
// Exit codes: 0 stopped by a signal; 1 the driver or its device did not
// start; 2 bad arguments; 3 another driver host of this user is running.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "CaptureFeeder.h"
#include "Driver.h"
#include "Endpoints.h"
#include "port/DeviceHost.h"
#include "port/DeviceInterface.h"
#include "platform/Paths.h"

namespace {

void Usage() { std::fprintf(stderr, "usage: QuillmereVirtualMic [--capture-fifo PATH]\n"); }

}  // namespace

int main(int argc, char** argv) {
  std::string fifo;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--capture-fifo" && i + 1 < argc) {
      fifo = argv[++i];
    } else {
      Usage();
      return 2;
    }
  }

  // Signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const std::string dir = qm::vmic::port::DefaultInterfaceDir();
  if (dir.empty()) {
    std::fprintf(stderr, "QuillmereVirtualMic: no private runtime folder for the device interfaces\n");
    return 1;
  }
  const std::string lockPath = qm::platform::JoinPath(dir, "QuillmereVirtualMic.lock");
  int lockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) {
    std::fprintf(stderr, "QuillmereVirtualMic: cannot open %s: %s\n", lockPath.c_str(), std::strerror(errno));
    return 1;
  }
  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "QuillmereVirtualMic: another driver host is running\n");
    return 3;
  }

  int exitCode = 0;
  {
    qm::vmic::port::DeviceHost host(dir);
    qm::vmic::port::NTSTATUS status = host.LoadDriver(qm::vmic::DriverEntry);
    qm::vmic::port::DeviceObject* device = nullptr;
    if (qm::vmic::port::NT_SUCCESS(status)) status = host.AddRootDevice("QuillmereVirtualMic", &device);
    if (!qm::vmic::port::NT_SUCCESS(status)) {
      std::fprintf(stderr, "QuillmereVirtualMic: driver did not start (status 0x%08x)\n",
                   static_cast<unsigned>(status));
      return 1;
    }
    std::unique_ptr<qm::vmic::CaptureFeeder> feeder;
    if (!fifo.empty()) {
      feeder = std::make_unique<qm::vmic::CaptureFeeder>(host, device, fifo);
      if (!feeder->Start()) {
        std::fprintf(stderr, "QuillmereVirtualMic: %s is not a FIFO\n", fifo.c_str());
        return 2;
      }
    }
    std::printf("ready %s\n", host.InterfacePath(device, qm::vmic::gCaptureEndpoint.WaveName).c_str());
    std::fflush(stdout);

    int sig = 0;
    while (sigwait(&stopSignals, &sig) != 0) {
    }
    feeder.reset();
    host.UnloadDriver();
  }
  close(lockFd);
  return exitCode;
}
