// CFileChanger: converts an audio file with the player's voice into an MP3
// or WAV file (LameEncoder decides by the name). The file plays on the
// silent output; "dsp output" at the master group's tail hands every
// 960-frame block of the final mix to the changer's own encoder. The export
// runs on a worker; position, length, result and the stop flag are atomics
// the progress request reads.
//
// Threads
//   - Control: RPC threads (CreateSound, Export, CloseSound, the progress
//     and cancel requests) and the export worker, serialised by the
//     changer's mutex where they touch the system, sound and channel.
//   - Mixer: OutputDspRead (FileChangerOutput.cpp) and Sound's input path.
//     OutputDspRead only copies the block into the encoder's ring and to
//     its output: no lock, no allocation, no I/O, no log.
#pragma once

#include "LameEncoder.h"
#include "Sound.h"
#include "common/Thread.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

struct ExportProgress {
  EngineResultCode code = 0;
  float progress = 0.0f;
  bool finished = false;
};

class CFileChanger final : public Sound, public CRunable {
 public:
  static constexpr char kOutputDspName[] = "dsp output";
  // Line of the cancelled code (kind 7) the progress request answers.
  static constexpr std::uint32_t kLineCancelled = 107;

  CFileChanger();
  ~CFileChanger() override;

  EngineResultCode Init() override;
  EngineResultCode CreateSound(const std::u16string& path) override;
  // Also ends a running export early; that export is not reported finished.
  EngineResultCode CloseSound() override;
  // Starts exporting the open file to `target`. Kind 0x01 with no sound open
  // or while an export runs.
  virtual EngineResultCode Export(const std::u16string& target);

  // The stop flag: set by the cancel request, cleared by Export.
  void Cancel() noexcept { stop.store(true); }
  bool IsExporting() const noexcept { return worker_ && worker_->IsRunning(); }
  // What the progress request answers: cancelled (kind 7, progress 0) while
  // the stop flag is set; otherwise the result and position / length (0
  // while the length is 0).
  ExportProgress GetExportProgress() const;
  std::uint32_t Position() const noexcept { return position_.load(); }
  std::uint32_t Length() const noexcept { return length_.load(); }
  EngineResultCode ExportResult() const noexcept { return result_.load(); }
  // Waits for a running export to end (tests, shutdown).
  bool WaitExportEnd(std::chrono::milliseconds timeout);

  int Run() override { return static_cast<int>(ExportWorkerRun() & 0xFFFF); }

 private:
  EngineResultCode CreateSoundLocked(const std::u16string& path);
  EngineResultCode ExportWorkerRun();
  EngineResultCode ReopenForExport();
  EngineResultCode InstallOutputDsp();
  void ClearServiceQueues();
  static qmaudio::Result OutputDspRead(qmaudio::DspState* state, float* in, float* out, unsigned length,
                                       int in_channels, int* out_channels);

  eu_ptr<CThread> worker_;
  std::atomic<std::uint32_t> length_{0};
  std::atomic<std::uint32_t> position_{0};
  std::atomic<EngineResultCode> result_{0};
  std::atomic<bool> closed_early_{false};
  std::u16string target_;  // mutex_
  std::string source_;     // mutex_
  eu_ptr<LameEncoder> encoder_;
  mutable std::recursive_mutex mutex_;
};
