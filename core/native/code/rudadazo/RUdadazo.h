// The engine root: owns the audio objects the RPC handlers drive, builds
// them at start-up in a fixed order, says whether the engine is ready and
// tears everything down at the end.
//
// Control code only: Init on the main thread before the RPC server exists;
// Export and Reopen on RPC threads (the players' own locks serialise them);
// the destructor on whichever thread drops the last holder. The fields are
// not changed after Init except by the destructor.
#pragma once

#include <atomic>
#include <string>

#include "AuditionPlayer.h"
#include "FileChanger.h"
#include "FilePlayer.h"
#include "LameEncoder.h"
#include "VstServiceVoice.h"
#include "common/CallbackMsgQueue.h"
#include "common/EngineResult.h"
#include "common/EuPtr.h"
#include "RealtimeChanger.h"

class RUdadazo {
 public:
  // Failure lines (source file "RUdadazo").
  static constexpr std::uint32_t kLineVstCreate = 80;
  static constexpr std::uint32_t kLineVstInit = 82;
  static constexpr std::uint32_t kLineRecorder = 89;
  static constexpr std::uint32_t kLineRealtimeHolder = 92;
  static constexpr std::uint32_t kLineRealtimeInit = 99;
  static constexpr std::uint32_t kLineChangerHolder = 102;
  static constexpr std::uint32_t kLineChangerInit = 109;
  static constexpr std::uint32_t kLinePlayerHolder = 112;
  static constexpr std::uint32_t kLinePlayerInit = 119;
  static constexpr std::uint32_t kLineAuditionHolder = 122;
  static constexpr std::uint32_t kLineAuditionInit = 129;
  static constexpr std::uint32_t kLineExportPath = 163;
  static constexpr std::uint32_t kLineExportNotReady = 164;
  static constexpr std::uint32_t kLineExportRunning = 165;

  explicit RUdadazo(eu_ptr<CallbackMsgQueue> queue);
  ~RUdadazo();
  RUdadazo(const RUdadazo&) = delete;
  RUdadazo& operator=(const RUdadazo&) = delete;

  // Builds and initialises the audio objects; run once before serving.
  // Non-zero only when the VST service client could not be set up; any other
  // failure leaves the root not ready and returns 0.
  EngineResultCode Init();
  // Converts the file player's file into `target` with its voice and noise
  // reduction (the export runs on the changer's worker).
  EngineResultCode Export(const std::u16string& target);
  // Opens the players' devices again. Every player is handled; the first
  // failure's code is returned (0 when all succeeded).
  EngineResultCode Reopen();

  bool IsReady() const { return ready_.load(std::memory_order_acquire); }
  bool VstServiceOn() const { return vst_service_on_; }

  // Holders of the audio objects (empty until Init made them).
  eu_ptr<RealtimeChanger> Realtime() const { return realtime_; }
  eu_ptr<CFilePlay> FilePlayer() const { return file_player_; }
  eu_ptr<CFileChanger> FileChanger() const { return file_changer_; }
  eu_ptr<LameEncoder> Recorder() const { return recorder_; }
  eu_ptr<CAuditionPlayer> AuditionPlayer() const { return audition_; }
  eu_ptr<VstServiceVoice> VstService() const { return vst_service_; }

 private:
  // The same for every player: the VST switch, the route, the shared
  // service voice, then the player's Init.
  EngineResultCode Prepare(Sound& player);

  eu_ptr<RealtimeChanger> realtime_;
  eu_ptr<CFilePlay> file_player_;
  eu_ptr<CFileChanger> file_changer_;
  eu_ptr<LameEncoder> recorder_;
  eu_ptr<CAuditionPlayer> audition_;
  std::atomic<bool> ready_{false};
  eu_ptr<CallbackMsgQueue> queue_;
  eu_ptr<VstServiceVoice> vst_service_;
  bool vst_service_on_ = false;
};
