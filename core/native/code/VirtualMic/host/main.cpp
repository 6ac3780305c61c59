// QuillmereVirtualMic: the virtual microphone's driver host. Loads the
// driver, starts its one root device (which publishes the capture filter's
// device interface socket under <runtime>/quillmere/devices/), and stops
// cleanly on SIGTERM, SIGINT or SIGHUP.
//
//   --sound-server       publish the capture endpoint on the sound server as
//                        the source "Microphone (Quillmere Virtual Device)",
//                        fed by the capture stream through
//                        <runtime>/quillmere/QuillmereVirtualMic.fifo
//   --capture-fifo PATH  feed the capture stream to whoever reads the FIFO
//                        at PATH (a recorder without a sound server)
//
// Every capture session that lost audio, and the host's exit, log the
// packets written and dropped (5 ms each) on standard error.
//
// Exit codes: 0 stopped by a signal; 1 the driver or its device did not
// start; 2 bad arguments; 3 another driver host of this user is running.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "CaptureFeeder.h"
#include "Driver.h"
#include "Endpoints.h"
#include "Package.h"
#include "SoundServerSource.h"
#include "platform/Paths.h"
#include "platform/Text.h"
#include "port/DeviceHost.h"
#include "port/DeviceInterface.h"

namespace {

void Usage() { std::fprintf(stderr, "usage: QuillmereVirtualMic [--sound-server | --capture-fifo PATH]\n"); }

// The sound server's pipe source makes its FIFO itself and refuses an
// existing file: one left by an earlier host is removed first.
bool ClearStaleFifo(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
  return S_ISFIFO(st.st_mode) && unlink(path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string fifo;
  bool soundServer = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--capture-fifo" && i + 1 < argc && !soundServer) {
      fifo = argv[++i];
    } else if (a == "--sound-server" && fifo.empty()) {
      soundServer = true;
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
    if (qm::vmic::port::NT_SUCCESS(status)) {
      status = host.AddRootDevice("QuillmereVirtualMic", &device, &qm::vmic::DriverPackage());
    }
    if (!qm::vmic::port::NT_SUCCESS(status)) {
      std::fprintf(stderr, "QuillmereVirtualMic: driver did not start (status 0x%08x)\n",
                   static_cast<unsigned>(status));
      return 1;
    }
    std::unique_ptr<qm::vmic::SoundServerSource> source;
    if (soundServer) {
      fifo = qm::platform::JoinPath(qm::platform::RuntimeDir(), "QuillmereVirtualMic.fifo");
      if (!ClearStaleFifo(fifo)) {
        std::fprintf(stderr, "QuillmereVirtualMic: cannot use %s\n", fifo.c_str());
        return 1;
      }
      // The source is named as the endpoint's interface settings say.
      const std::string description = qm::platform::WideToUtf8(
          qm::vmic::EndpointFriendlyName(host, device, qm::vmic::gCaptureEndpoint.WaveName));
      if (qm::vmic::SoundServerSource::ModuleArguments(fifo, description).empty()) {
        std::fprintf(stderr, "QuillmereVirtualMic: no usable endpoint name or FIFO path for the sound server\n");
        return 1;
      }
      source = std::make_unique<qm::vmic::SoundServerSource>(fifo, description);
      source->Start();
    }
    std::unique_ptr<qm::vmic::CaptureFeeder> feeder;
    if (!fifo.empty()) {
      std::function<bool()> recording;
      if (source) recording = [s = source.get()] { return s->Recording(); };
      feeder = std::make_unique<qm::vmic::CaptureFeeder>(host, device, fifo, std::move(recording));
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
    if (feeder) {
      feeder->Stop();
      std::fprintf(stderr, "QuillmereVirtualMic: capture packets written %llu, dropped %llu\n",
                   static_cast<unsigned long long>(feeder->PacketsWritten()),
                   static_cast<unsigned long long>(feeder->PacketsDropped()));
    }
    feeder.reset();
    // The server removes its FIFO with the source. A server that no longer
    // answers is not waited for: its thread ends with the process.
    if (source && !source->Stop()) {
      std::fprintf(stderr, "QuillmereVirtualMic: the sound server did not answer; leaving\n");
      (void)source.release();
    }
    source.reset();
    host.UnloadDriver();
  }
  close(lockFd);
  return exitCode;
}
