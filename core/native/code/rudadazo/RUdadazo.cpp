/*
 * Builds, runs and tears down the engine's audio objects. Init creates the optional service voice,
 * then the recorder, then four players that each pass through Prepare, and marks the root ready
 * only after the last one. Export carries the file player's sound, voice and noise reduction over
 * to the file changer, which writes the target. Reopen takes the real-time chain, the file player
 * and the audition player through their opening steps again. The destructor stops the service
 * voice's users before it stops the voice itself.
 */
#include "RUdadazo.h"

#include <utility>

#include "LaunchEnv.h"
#include "common/Log.h"

namespace {

const std::string& Tag() {
  static const std::string tag = SourceTag(__FILE__);
  return tag;
}

// "B(c=0x%X, e=%d, l=%d) %S" for a failed step; the code is passed on.
EngineResultCode StepFailed(EngineResultCode code, std::uint32_t line, const std::string& tag = Tag()) {
  LogFailureLine('B', ResultLow(code), ResultOsError(code), line, tag);
  return code;
}
// Packs the line and the current OS error into a FAIL code and logs it. Init drops the returned
// code, so the log line is the trace of such a failure.
EngineResultCode HolderFailed(std::uint32_t line) {
  const EngineResultCode code = MakeEngineResult(EngineResultKind::FAIL, line, ::qm::platform::LastError());
  return StepFailed(code, line);
}

// The source tags of the players' reopen steps.
std::string PlayerTag(const char* name) { return "core\\native\\code\\rudadazo\\" + std::string(name); }

}  // namespace

RUdadazo::RUdadazo(eu_ptr<CallbackMsgQueue> queue) : queue_(std::move(queue)) {}

// The null checks matter because Init may have stopped early, leaving later holders empty. The
// recorder goes after the real-time chain, which was constructed with it, and the queue goes last,
// since the service voice and two of the players were given it.
RUdadazo::~RUdadazo() {
  // Each player drops its use of the service voice; the last one stops it.
  if (realtime_) realtime_->StopVstService();
  if (file_changer_) file_changer_->StopVstService();
  if (file_player_) file_player_->StopVstService();
  if (audition_) audition_->StopVstService();

  // Released in this order: the real-time chain, the file changer, the file
  // player, the audition player, the recorder.
  realtime_.release();
  LogMessage(u"[RUdadazo] real-time chain released");
  file_changer_.release();
  LogMessage(u"[RUdadazo] file changer released");
  file_player_.release();
  LogMessage(u"[RUdadazo] file player released");
  audition_.release();
  LogMessage(u"[RUdadazo] audition player released");
  recorder_.release();
  LogMessage(u"[RUdadazo] recorder released");

  if (vst_service_) {
    vst_service_->Stop();
    vst_service_.release();
    LogMessage(u"[RUdadazo] VstServiceVoice released");
  }
  queue_.release();
}

// Init comes last, so the switch, the route and the shared voice are already set when the player
// opens. With the service off, vst_service_ is empty and SetVstService is skipped.
EngineResultCode RUdadazo::Prepare(Sound& player) {
  player.SetVstServiceEnabled(vst_service_on_);
  player.RefreshVstServiceRoute();
  if (vst_service_) player.SetVstService(vst_service_);
  return player.Init();
}

// Each step returns at its first failure, so later objects are never made. If the file changer's
// Prepare fails, for example, the recorder, the real-time chain and the changer itself stay held,
// the file player and audition player stay empty, and ready_ stays false.
EngineResultCode RUdadazo::Init() {
  vst_service_on_ = engine::VstServiceEnabledFromEnv();
  if (vst_service_on_) {
    vst_service_ = eu_make<VstServiceVoice>();
    if (!vst_service_) {
      const EngineResultCode code = MakeEngineResult(EngineResultKind::FAIL, kLineVstCreate,
                                                     ::qm::platform::LastError());
      LogFailureVar(1, ResultOsError(code), kLineVstCreate, 0, Tag());
      return code;
    }
    if (const EngineResultCode code = vst_service_->Init(queue_)) return StepFailed(code, kLineVstInit);
    LogMessage(u"[RUdadazo] Shared VstServiceVoice initialized successfully");
  } else {
    LogMessage(u"[RUdadazo] VstService disabled for Desk runtime");
  }

  recorder_ = eu_make<LameEncoder>();
  if (!recorder_) {
    HolderFailed(kLineRecorder);
    return 0;
  }

  realtime_ = eu_make<RealtimeChanger>(recorder_, queue_);
  if (!realtime_) {
    HolderFailed(kLineRealtimeHolder);
    return 0;
  }
  if (const EngineResultCode code = Prepare(*realtime_)) {
    StepFailed(code, kLineRealtimeInit);
    return 0;
  }

  file_changer_ = eu_make<CFileChanger>();
  if (!file_changer_) {
    HolderFailed(kLineChangerHolder);
    return 0;
  }
  if (const EngineResultCode code = Prepare(*file_changer_)) {
    StepFailed(code, kLineChangerInit);
    return 0;
  }

  file_player_ = eu_make<CFilePlay>();
  if (!file_player_) {
    HolderFailed(kLinePlayerHolder);
    return 0;
  }
  if (const EngineResultCode code = Prepare(*file_player_)) {
    StepFailed(code, kLinePlayerInit);
    return 0;
  }

  audition_ = eu_make<CAuditionPlayer>(queue_);
  if (!audition_) {
    HolderFailed(kLineAuditionHolder);
    return 0;
  }
  if (const EngineResultCode code = Prepare(*audition_)) {
    StepFailed(code, kLineAuditionInit);
    return 0;
  }

  // The release store pairs with the acquire load in IsReady: a thread that reads true also sees
  // the holders written above. It must therefore stay after the last Prepare.
  ready_.store(true, std::memory_order_release);
  LogMessage(u"[RUdadazo] ready");
  return 0;
}

// All refusals come before the first change to either player, so a refused call leaves playback
// and a running export as they were.
EngineResultCode RUdadazo::Export(const std::u16string& target) {
  const auto refuse = [](std::uint32_t line) {
    const EngineResultCode code = MakeEngineResult(EngineResultKind::FAIL, line, ::qm::platform::LastError());
    LogFailureVar(1, ResultOsError(code), line, 0, Tag());
    return code;
  };
  // A string that is not empty but starts with a NUL is refused as well.
  if (target.empty() || target[0] == u'\0') return refuse(kLineExportPath);
  if (!IsReady() || !file_player_ || !file_changer_) return refuse(kLineExportNotReady);
  // A running export keeps its sound and its file.
  if (file_changer_->IsExporting()) return refuse(kLineExportRunning);

  // The file player is paused here and not resumed by this function.
  file_player_->SetPaused(true);
  const std::int32_t level = file_player_->NoiseReductionLevel();
  file_changer_->SetNoiseReduction(level);
  file_changer_->CreateSound(file_player_->Path());
  file_changer_->SetVoice(file_player_->Voice());
  if (vst_service_) file_changer_->StartVstService();
  return file_changer_->Export(target);
}

EngineResultCode RUdadazo::Reopen() {
  EngineResultCode first = 0;
  // Logs every failure it is given but keeps only the first code. If the file player's SetVoice
  // fails and then the audition player's Init fails, both are logged and the first one is
  // returned.
  const auto failed = [&](EngineResultCode code, std::uint32_t line, const char* file) {
    LogFailureLine('B', ResultLow(code), ResultOsError(code), line, PlayerTag(file));
    if (!first) first = code;
  };

  if (realtime_) {
    // This failure is only recorded here, without a log line of its own.
    if (EngineResultCode code = realtime_->Reopen()) {
      if (!first) first = code;
    }
  }

  if (file_player_) {
    // The steps sit in a lambda called on the spot, so a return ends this player's steps while the
    // audition player still gets its turn. Without a path, the work ends after Init and counts as
    // success.
    [&] {
      if (EngineResultCode code = file_player_->Init()) return failed(code, 87, "FilePlayer");
      if (file_player_->Path().empty()) return;
      if (EngineResultCode code = file_player_->CreateSound(file_player_->Path())) return failed(code, 91, "FilePlayer");
      if (auto voice = file_player_->Voice())
        if (EngineResultCode code = file_player_->SetVoice(voice)) return failed(code, 94, "FilePlayer");
    }();
  }

  if (audition_) {
    [&] {
      // Read before CloseSound, because it decides whether a sound has to be created again
      // afterwards. A player that had none open still goes through Init.
      const bool had_sound = audition_->IsOpen();
      audition_->CloseSound();
      if (EngineResultCode code = audition_->Init()) return failed(code, 161, "AuditionPlayer");
      if (!had_sound) return;
      if (EngineResultCode code = audition_->CreateSound(audition_->Path())) return failed(code, 165, "AuditionPlayer");
      if (auto voice = audition_->Voice())
        if (EngineResultCode code = audition_->SetVoice(voice)) return failed(code, 168, "AuditionPlayer");
    }();
  }
  // The file changer opens a new system at each export; it is not reopened.
  return first;
}
