// VvcVoice: the engine's client of the AI bridge (libConvBridge.so). It
// loads the library on first use, drives one IConvBridge64 object (model,
// parameters, pitch, start) and converts the microphone voice chunk by chunk
// on a worker thread of its own.
//
// The mixer thread stages 960-sample blocks; every chunk (a number of blocks
// that follows the model type) goes to the worker, and the mixer plays the
// oldest converted block that is ready, or silence. Latency is at least one
// chunk; the mixer never waits for a conversion.
//
// Threads:
//   - Process: the mixer thread, once per block. Real-time safe: no
//     allocation or free, no lock, no log, no file I/O. Its failures are
//     logged later by the worker.
//   - Everything else: control threads (RPC handlers, the real-time chain).
//     Init, ClearBuffers and the setters may run while Process runs.
//   - Two workers of its own: the start thread runs the bridge's Start, the
//     process thread converts chunks. Calls into the bridge are serialised
//     by the bridge mutex, which the mixer thread never takes.
//
// Lock order: the state mutex first; under it the bridge mutex or the buffer
// mutex, never both at once.
#pragma once

#include "common/CallbackMsgQueue.h"
#include "common/EngineResult.h"
#include "common/EuPtr.h"
#include "common/ProcessingAlarm.h"
#include "RealtimeHandoff.h"
#include "common/Thread.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class IConvBridge64;

// `chunk_num` of the object `qrtvc` in the ai_config.json at `path`, as a
// 32-bit integer (a fraction is cut); 4 when the file is missing, unreadable
// or not JSON, or the member is missing or not a number.
std::int32_t ReadAiConfigChunkNum(const std::string& path);
// The same for "<executable folder>/ai_config.json".
std::int32_t ReadAiConfigChunkNum();

class VvcVoice : public CRunable {
 public:
  // Block time is capped at 5 s (250 blocks of 20 ms).
  static constexpr std::uint32_t kMaxBlockCount = 250;

  VvcVoice();
  ~VvcVoice() override;
  VvcVoice(const VvcVoice&) = delete;
  VvcVoice& operator=(const VvcVoice&) = delete;

  // Samples per block, blocks per chunk (for model types other than 3 and 4)
  // and the event queue. Clears the staged and converted audio. More than
  // kMaxBlockCount blocks of 960 samples are refused.
  EngineResultCode Init(std::uint32_t frames_per_block, std::uint32_t block_count,
                        eu_ptr<CallbackMsgQueue> queue);

  // Mixer thread. `in` and `out` hold one block each and may be the same
  // buffer. Out is the oldest converted block, or silence. A call while
  // another thread is inside fails at once (out untouched).
  EngineResultCode Process(const float* in, float* out) noexcept;

  // Model types 2, 3 and 4 select bridge backends 2, 1 and 3. The voice is
  // stored even when it fails; while paused it is only stored.
  EngineResultCode SetVoice(std::u16string_view model_path, std::u16string_view hubert_path,
                            std::uint32_t model_version, std::uint32_t sample_rate,
                            std::int32_t model_type);
  // -12..12 semitones. Never creates the bridge.
  EngineResultCode SetPitch(std::int32_t semitones);
  // Applies the config text (numbers separated by spaces become parameters
  // 0, 1, 2 ...) and starts the backend on the start thread; events 8, 9 and
  // 10 report the outcome.
  EngineResultCode Start(std::u16string_view param_text, std::u16string_view config_text);
  // Parameters 0-12 go to the bridge (0 also re-chunks the client), 13 is
  // the lag threshold in ms, 14 switches the lag check on or off.
  EngineResultCode AdjustParam(std::uint32_t index, float value);

  // Voice change off: the backend is released, the settings stay stored.
  void Pause();
  // Voice change switched on while paused with a stored voice: the start is
  // pending until Resume has run (the chain plays silence meanwhile).
  void MarkResumePending();
  // Replays the stored voice, pitch and start texts after Pause.
  EngineResultCode Resume();
  // Stops both workers and lets the bridge go; stored settings stay.
  void Release();
  // Release, and forget the stored voice, pitch and start texts.
  void ReleaseBackend();
  // Stores the AI mode and, unless paused, passes it to the bridge.
  EngineResultCode SwitchMode(std::uint8_t mode);

  void SetVoiceSelected(bool selected) noexcept { voice_selected_.store(selected); }
  bool IsVoiceSelected() const noexcept { return voice_selected_.load(); }
  bool IsRunning() const noexcept { return running_.load(); }
  bool IsPaused() const noexcept { return paused_.load(); }
  bool IsStartPending() const noexcept { return start_pending_.load(); }
  bool IsSwitching() const noexcept { return switching_.load(); }
  // The model type of the stored voice (2, 3 or 4; 0 before any).
  std::int32_t ModelType() const noexcept { return model_type_.load(); }
  // Converted blocks waiting for the mixer (control threads).
  std::size_t QueuedBlocks();

  int Run() override;

 private:
  struct Buffers;
  struct Note {
    std::uint32_t line;
    std::uint32_t os_error;
  };

  EngineResultCode TaskProcessPcm();
  EngineResultCode StartBackend();
  void RunLagRule(std::int64_t t0_ns);
  void PostStartEvent(std::int32_t code);
  void PostEvent(std::uint32_t event, EngineResultCode code = 0);
  eu_ptr<CallbackMsgQueue> Queue();
  bool EnsureBackendLocked();
  void ClearBuffers();
  // Builds empty buffers for the current block size and chunk; the caller
  // holds the buffer mutex. 0, or the failing site.
  EngineResultCode RebuildLocked();
  std::uint32_t ChunkBlocks() const noexcept;
  void ApplyConfigText(const std::string& text);
  void ClearStartInfo();
  void WriteNotes();

  std::shared_ptr<IConvBridge64> bridge_;  // bridge mutex
  std::mutex bridge_mutex_;
  std::recursive_mutex state_mutex_;
  std::mutex buffer_mutex_;  // control threads and the worker; never the mixer

  CThread process_thread_;
  CThread start_thread_;
  WorkerWake wake_;

  // The buffers the mixer uses, replaced whole by control threads.
  std::atomic<Buffers*> buffers_{nullptr};
  std::atomic<bool> mixer_busy_{false};
  std::uint64_t generation_ = 0;  // buffer mutex

  std::atomic<bool> running_{false};
  std::atomic<bool> switching_{false};
  std::atomic<bool> voice_selected_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<bool> bridge_enabled_{true};
  std::atomic<bool> paused_{false};
  std::atomic<bool> start_pending_{false};
  std::atomic<bool> start_event_owed_{false};
  std::atomic<std::int32_t> last_start_code_{0};
  std::atomic<std::int32_t> model_type_{0};
  std::atomic<std::int32_t> mode_{-1};

  // Block geometry (buffer mutex for writes; read anywhere).
  std::atomic<std::uint32_t> frames_per_block_{0};
  std::atomic<std::uint32_t> block_count_{0};
  std::atomic<std::int32_t> type3_chunk_{1};
  std::atomic<std::int32_t> type4_chunk_{1};
  std::atomic<std::uint32_t> chunk_duration_ms_{0};

  std::mutex queue_mutex_;
  eu_ptr<CallbackMsgQueue> queue_;
  ProcessingAlarm alarm_;  // process thread only

  // Lag rule (lag mutex).
  std::mutex lag_mutex_;
  float lag_threshold_ = 0;
  float lag_total_ = 0;
  float in_time_total_ = 0;
  bool lag_check_ = false;
  std::uint32_t previous_state_ = 0;

  // What GetModelInfo reported after the last start (info mutex).
  std::mutex info_mutex_;
  char info_model_[512] = {};
  char info_hubert_[512] = {};
  std::uint32_t info_model_len_ = 0;
  std::uint32_t info_hubert_len_ = 0;
  std::int32_t info_version_ = 0;
  std::int32_t info_rate_ = 0;

  // Stored settings (state mutex).
  std::string param_text_;
  std::string config_text_;
  bool voice_stored_ = false;
  std::u16string stored_model_;
  std::u16string stored_hubert_;
  std::uint32_t stored_version_ = 0;
  std::uint32_t stored_rate_ = 0;
  std::int32_t stored_type_ = 0;
  bool pitch_stored_ = false;
  std::int32_t pitch_ = 0;
  bool start_stored_ = false;
  std::u16string stored_param_;
  std::u16string stored_config_;

  // Failures of Process, written out by the worker.
  NoteRing<Note, 16> notes_;
  std::mutex notes_mutex_;
};
