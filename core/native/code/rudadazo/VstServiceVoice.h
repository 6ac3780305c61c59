// VstServiceVoice: the engine's client of the VST host service, reached
// through the proxy library (libQuillmereVstProxy.so, or the file named by
// QUILLMERE_DESK_VST_PROXY_DLL). It points the proxy at the service's two
// loopback ports, starts the service, keeps the service's effect chain equal
// to the players' voice, sends the microphone through the service in
// exchanges of two 960-sample blocks, and restarts the service and restores
// its effects when it died.
//
// Audio: the mixer stages two blocks and hands the exchange to the worker;
// it plays the oldest processed block, else repeats the last one up to four
// times, else passes the input. Before the first exchange the input passes
// unchanged; while a voice switch is pending the output is silence.
//
// Threads:
//   - Process: the mixer thread, once per block. Real-time safe: no
//     allocation or free, no lock, no log, no network. Its log lines are
//     counted there and written by the worker.
//   - Everything else: control threads (the root, the players on RPC
//     threads).
//   - Three workers of its own: the start thread starts the service, the
//     process thread runs the exchanges (one network round trip each), the
//     sync thread switches voices.
//
// Lock order: send mutex before voice mutex before cache mutex. EnsureAlive
// is never called with the voice or send mutex held.
#pragma once

#include "common/CallbackMsgQueue.h"
#include "common/EngineResult.h"
#include "common/EuPtr.h"
#include "common/ProcessingAlarm.h"
#include "RealtimeHandoff.h"
#include "common/Thread.h"
#include "common/VoiceRecord.h"
#include "dsp/StreamFormat.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class IVstProxy;

namespace qm::dsp {
class SpscRing;
}

class VstServiceVoice : public CRunable {
 public:
  static constexpr std::uint32_t kBlockFrames = qm::dsp::kBlockFrames;
  static constexpr std::uint32_t kBlocksPerExchange = 2;
  static constexpr std::uint32_t kExchangeSamples = kBlockFrames * kBlocksPerExchange;
  static constexpr std::uint32_t kExpectedMs = 1000u * kExchangeSamples / qm::dsp::kSampleRate;
  // Processed blocks kept at most; beyond them the oldest are dropped.
  static constexpr std::uint32_t kMaxQueuedBlocks = 50;
  // Calls on which an empty queue repeats the last block.
  static constexpr std::uint32_t kMaxRepeats = 2 * kBlocksPerExchange;
  static constexpr std::uint16_t kDefaultCtrlPort = 11034;
  static constexpr std::uint16_t kDefaultDataPort = 11035;

  // One parameter of an effect: key and value.
  struct ParamItem {
    std::uint32_t key;
    float value;
  };

  VstServiceVoice();
  ~VstServiceVoice() override;
  VstServiceVoice(const VstServiceVoice&) = delete;
  VstServiceVoice& operator=(const VstServiceVoice&) = delete;

  // Loads the proxy (once), sets both endpoints and the buffers. A second
  // call after success answers 0 and changes nothing.
  EngineResultCode Init(eu_ptr<CallbackMsgQueue> queue);
  // Starts the service on the start thread; events 11, 12 and 13 report it.
  EngineResultCode Start();
  // Ends the worker and the service.
  EngineResultCode Stop();

  // Mixer thread: one 960-sample block in and out (may be the same buffer).
  // A call while another thread is inside fails at once (out untouched).
  EngineResultCode Process(const float* in, float* out) noexcept;

  // The players' voice; `voice_change_active` false keeps heavy plug-ins out
  // of the service.
  EngineResultCode SetVoice(eu_ptr<VoiceRecord> voice, bool voice_change_active);
  void SetVoiceChangeActive(bool active);
  // Single effects; the cache replayed after a restart changes only after
  // the service accepted the change. `file` may be null for built-in types.
  EngineResultCode AddVst(std::uint32_t type, const char16_t* file, const std::vector<ParamItem>& items);
  EngineResultCode EnableVst(std::uint32_t type, bool enabled);
  EngineResultCode SetParam(std::uint32_t type, std::uint32_t key, float value);
  // Restarts a service that does not answer and restores its voice and
  // effects; waits up to 3 s for it.
  EngineResultCode EnsureAlive();
  // Empties the processed queue and the staged block (applied by the mixer
  // on its next block).
  void ClearBuffers();
  // Asks the service to empty its own queues.
  EngineResultCode ClearServiceBuffers();

  // What the players read and mark.
  bool IsRunning() const noexcept { return running_.load(); }
  bool IsActive() const noexcept { return active_.load(); }
  void SetActive(bool active) noexcept { active_.store(active); }
  bool IsSwitchPending() const noexcept { return switch_pending_.load(); }
  std::int32_t AddAttached() noexcept { return attached_.fetch_add(1) + 1; }
  std::int32_t ReleaseAttached() noexcept { return attached_.fetch_sub(1) - 1; }
  std::int32_t Attached() const noexcept { return attached_.load(); }
  std::shared_ptr<IVstProxy> Proxy();
  // Processed blocks waiting for the mixer.
  std::size_t QueuedBlocks() const noexcept;

  int Run() override;

 private:
  struct CachedEffect {
    std::u16string file;
    std::vector<ParamItem> items;
    bool enabled = true;
  };
  struct Note {
    std::uint32_t what;
    std::uint32_t os_error;
    std::uint64_t a;
    std::uint64_t b;
  };

  EngineResultCode TaskProcessPcm();
  EngineResultCode ServiceStart();
  void TaskSync();
  EngineResultCode SendVoice(const eu_ptr<VoiceRecord>& voice);
  EngineResultCode RestoreVstPlugins();
  // Voice mutex held.
  eu_ptr<VoiceRecord> EffectiveVoiceLocked() const;
  bool NeedsRecycleLocked() const;
  void RequestSwitchLocked();
  void StopWorker();
  bool StartWorkerLocked();
  void WriteNotes();
  void PostEvent(std::uint32_t event, EngineResultCode code = 0);
  eu_ptr<CallbackMsgQueue> Queue();

  mutable std::mutex proxy_mutex_;
  std::shared_ptr<IVstProxy> proxy_;

  CThread process_thread_;
  CThread start_thread_;
  CThread sync_thread_;
  WorkerWake wake_;

  // Starting and ending the worker, the running flag's changes.
  std::mutex run_mutex_;
  std::atomic<bool> running_{false};
  std::atomic<bool> active_{false};
  std::atomic<bool> initialized_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<std::int32_t> attached_{0};

  // Audio side, allocated once by Init.
  ChunkMailbox mailbox_;
  std::unique_ptr<qm::dsp::SpscRing> processed_;
  std::unique_ptr<float[]> output_;  // the worker's exchange result
  float last_[kBlockFrames] = {};    // mixer only
  bool has_last_ = false;            // mixer only
  std::uint32_t repeat_ = 0;         // mixer only
  std::uint32_t staged_ = 0;         // mixer only
  std::atomic<bool> in_process_{false};
  std::atomic<bool> clear_request_{false};
  std::atomic<bool> flush_request_{false};

  std::mutex queue_mutex_;
  eu_ptr<CallbackMsgQueue> queue_;
  ProcessingAlarm alarm_;  // process thread only
  std::atomic<bool> service_down_{false};
  std::atomic<bool> switch_pending_{false};

  std::mutex restart_time_mutex_;
  std::chrono::steady_clock::time_point last_restart_attempt_;

  // Voice switching (voice mutex).
  std::mutex voice_mutex_;
  std::condition_variable sync_cv_;
  eu_ptr<VoiceRecord> pending_voice_;
  eu_ptr<VoiceRecord> last_sent_voice_;
  bool voice_change_active_ = true;
  bool sync_request_ = false;
  bool sync_started_ = false;
  bool sync_stop_ = false;
  bool heavy_loaded_ = false;
  bool last_send_ok_ = false;
  std::mutex send_mutex_;

  std::mutex cache_mutex_;
  std::map<std::uint32_t, CachedEffect> cache_;

  NoteRing<Note, 64> notes_;
  std::mutex notes_mutex_;
};
