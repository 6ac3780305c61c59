// Reports which programs record from the virtual microphone: every record
// stream on our source when watching starts (on the caller's thread) and
// every new one later, or one moved onto it (on the sound-server thread).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "PulseSession.h"
#include "TopLevelWindows.h"
#include "interfaces/AudioDrive.h"

namespace qm::micclient {

class WatchVirtualMicrophoneOccupy {
 public:
  static constexpr std::size_t kMaxTitle = 511;

  static WatchVirtualMicrophoneOccupy& Instance();

  void SetOccupyCallback(OccupyCallback callback, std::uint64_t context);
  void SetWindowTitleCallback(WindowTitleCallback callback, std::uint64_t context);
  // nullptr: the X display's windows (ListX11Windows).
  void SetWindowLister(WindowLister lister);

  // Watches the source of that node name. 0 also when no such source exists
  // (then nothing is ever reported); -1 no sound server.
  std::int32_t StartWatchDevice(const std::string& sourceName);
  void StopWatch();

  // Reports one recording process (process id 0 reports nothing). A
  // callback must not start or stop the watch.
  void OnSessionCreated(std::uint32_t processId, const std::string& binary);

  // The titles, joined, of the windows of that process.
  std::u16string CollectWindowTitles(std::uint32_t processId) const;

  ~WatchVirtualMicrophoneOccupy();

 private:
  WatchVirtualMicrophoneOccupy() = default;
  struct Stream {
    std::uint32_t index;
    std::uint32_t processId;
    std::string binary;
  };
  void StopWatchLocked();  // watchMutex_ held
  static void OnEvent(struct pa_context* c, int type, std::uint32_t index, void* userdata);

  mutable std::mutex mutex_;  // callbacks, lister, the reported set
  OccupyCallback occupy_ = nullptr;
  std::uint64_t occupyContext_ = 0;
  WindowTitleCallback title_ = nullptr;
  std::uint64_t titleContext_ = 0;
  WindowLister lister_;
  std::set<std::uint32_t> reported_;
  std::uint32_t sourceIndex_ = 0xFFFFFFFFu;

  std::mutex watchMutex_;  // start and stop
  std::unique_ptr<PulseSession> session_;
};

// The executable of a process: /proc/<pid>/exe, else `binary`.
std::string ExecutableOf(std::uint32_t processId, const std::string& binary);

}  // namespace qm::micclient
