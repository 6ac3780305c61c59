// Every method of the engine service, in declaration order.
//   QM_RPC_LEGACY(Name)                 Request -> Reply
//   QM_RPC_TYPED(Name, Request, Reply)  typed unary method
// The two event streams (GetEvent, GetEvent2) are not listed.
#pragma once

// Expands to one macro call per listed RPC method, so declarations or handlers for the whole
// service can be generated from a single list. The user passes two macros, and each row calls the
// first with a name or the second with a name, request type and reply type; SetMode2, for example,
// arrives with ModeRequest2 and CommandReply2. Nothing separates the rows, so the macros passed in
// must supply any semicolon or comma themselves. A user that needs just one kind can pass a macro
// that expands to nothing for the other. Each row but the last must end in a backslash, or the
// list is cut there.
#define QM_RPC_METHODS(QM_RPC_LEGACY, QM_RPC_TYPED) \
  QM_RPC_LEGACY(SetMode) \
  QM_RPC_TYPED(SetMode2, ModeRequest2, CommandReply2) \
  QM_RPC_LEGACY(ReopenSystem) \
  QM_RPC_TYPED(ReopenSystem2, EmptyRequest2, CommandReply2) \
  QM_RPC_LEGACY(SetVoice) \
  QM_RPC_TYPED(SetVoice2, RealtimeVoiceRequest2, CommandReply2) \
  QM_RPC_LEGACY(SetVoiceVolume) \
  QM_RPC_TYPED(SetVoiceVolume2, FloatValueRequest2, CommandReply2) \
  QM_RPC_LEGACY(SetScene) \
  QM_RPC_TYPED(SetScene2, SceneRequest2, CommandReply2) \
  QM_RPC_LEGACY(SetSceneVolume) \
  QM_RPC_TYPED(SetSceneVolume2, FloatValueRequest2, CommandReply2) \
  QM_RPC_LEGACY(AdjustParamValue) \
  QM_RPC_TYPED(AdjustParamValue2, AdjustParamRequest2, CommandReply2) \
  QM_RPC_LEGACY(GetSpeakers) \
  QM_RPC_LEGACY(GetMicphones) \
  QM_RPC_LEGACY(GetVirtualMicphone) \
  QM_RPC_TYPED(GetSpeakers2, DeviceQuery2, DeviceList2) \
  QM_RPC_TYPED(GetMicphones2, DeviceQuery2, DeviceList2) \
  QM_RPC_TYPED(GetVirtualMicphone2, DeviceQuery2, DeviceList2) \
  QM_RPC_LEGACY(SetEnableHearSelf) \
  QM_RPC_TYPED(SetEnableHearSelf2, BoolValueRequest2, CommandReply2) \
  QM_RPC_LEGACY(GetEnableHearSelf) \
  QM_RPC_TYPED(GetEnableHearSelf2, EmptyRequest2, BoolValueReply2) \
  QM_RPC_LEGACY(SetEnableVoiceChange) \
  QM_RPC_TYPED(SetEnableVoiceChange2, BoolValueRequest2, CommandReply2) \
  QM_RPC_LEGACY(GetEnableVoiceChange) \
  QM_RPC_TYPED(GetEnableVoiceChange2, EmptyRequest2, BoolValueReply2) \
  QM_RPC_LEGACY(SetEnableMicphone) \
  QM_RPC_TYPED(SetEnableMicphone2, BoolValueRequest2, CommandReply2) \
  QM_RPC_LEGACY(GetEnableMicphone) \
  QM_RPC_TYPED(GetEnableMicphone2, EmptyRequest2, BoolValueReply2) \
  QM_RPC_LEGACY(SetMuteMichone) \
  QM_RPC_TYPED(SetMuteMichone2, BoolValueRequest2, CommandReply2) \
  QM_RPC_LEGACY(SetMicphone) \
  QM_RPC_LEGACY(SetSpeaker) \
  QM_RPC_TYPED(SetMicphone2, DeviceSelectRequest2, CommandReply2) \
  QM_RPC_TYPED(SetSpeaker2, DeviceSelectRequest2, CommandReply2) \
  QM_RPC_LEGACY(GetDevice) \
  QM_RPC_TYPED(GetDevice2, DeviceRoleRequest2, DeviceIdReply2) \
  QM_RPC_LEGACY(SetNoiseReduction) \
  QM_RPC_TYPED(SetNoiseReduction2, NoiseReductionRequest2, CommandReply2) \
  QM_RPC_LEGACY(GetFmodErrors) \
  QM_RPC_TYPED(GetFmodErrors2, EmptyRequest2, FmodErrorsReply2) \
  QM_RPC_LEGACY(FileCreateSound) \
  QM_RPC_TYPED(FileCreateSound2, FilePathRequest2, CommandReply2) \
  QM_RPC_LEGACY(FileExport) \
  QM_RPC_TYPED(FileExport2, FilePathRequest2, CommandReply2) \
  QM_RPC_LEGACY(FileFileClose) \
  QM_RPC_TYPED(FileFileClose2, EmptyRequest2, CommandReply2) \
  QM_RPC_LEGACY(FileGetExportProgress) \
  QM_RPC_TYPED(FileGetExportProgress2, EmptyRequest2, FileExportProgressReply2) \
  QM_RPC_LEGACY(FileExportCancel) \
  QM_RPC_TYPED(FileExportCancel2, EmptyRequest2, CommandReply2) \
  QM_RPC_LEGACY(FileSetVoice) \
  QM_RPC_TYPED(FileSetVoice2, RealtimeVoiceRequest2, CommandReply2) \
  QM_RPC_LEGACY(FileSetNoiseReduction) \
  QM_RPC_TYPED(FileSetNoiseReduction2, NoiseReductionRequest2, CommandReply2) \
  QM_RPC_LEGACY(FilePlayPaused) \
  QM_RPC_TYPED(FilePlayPaused2, BoolValueRequest2, CommandReply2) \
  QM_RPC_LEGACY(FilePlaySeek) \
  QM_RPC_TYPED(FilePlaySeek2, U32ValueRequest2, CommandReply2) \
  QM_RPC_LEGACY(RecordStart) \
  QM_RPC_TYPED(RecordStart2, FilePathRequest2, CommandReply2) \
  QM_RPC_LEGACY(RecordStop) \
  QM_RPC_TYPED(RecordStop2, EmptyRequest2, CommandReply2) \
  QM_RPC_LEGACY(SetEnableDsp) \
  QM_RPC_TYPED(SetEnableDsp2, DspEnableRequest2, CommandReply2) \
  QM_RPC_LEGACY(AdjustStudioParam) \
  QM_RPC_TYPED(AdjustStudioParam2, AdjustParamRequest2, CommandReply2) \
  QM_RPC_LEGACY(SoundBoardPlay) \
  QM_RPC_TYPED(SoundBoardPlay2, SoundBoardPlayRequest2, CommandReply2) \
  QM_RPC_LEGACY(SoundBoardPause) \
  QM_RPC_TYPED(SoundBoardPause2, SoundBoardIdBoolRequest2, CommandReply2) \
  QM_RPC_LEGACY(SoundBoardStop) \
  QM_RPC_TYPED(SoundBoardStop2, SoundBoardIdRequest2, CommandReply2) \
  QM_RPC_LEGACY(SoundBoardRange) \
  QM_RPC_TYPED(SoundBoardRange2, SoundBoardRangeRequest2, CommandReply2) \
  QM_RPC_LEGACY(SoundBoardSeek) \
  QM_RPC_TYPED(SoundBoardSeek2, SoundBoardIdU32Request2, CommandReply2) \
  QM_RPC_LEGACY(SoundBoardVolume) \
  QM_RPC_TYPED(SoundBoardVolume2, SoundBoardVolumeRequest2, CommandReply2) \
  QM_RPC_LEGACY(SoundBoardGroupVolume) \
  QM_RPC_TYPED(SoundBoardGroupVolume2, FloatValueRequest2, CommandReply2) \
  QM_RPC_LEGACY(SoundBoardLoop) \
  QM_RPC_TYPED(SoundBoardLoop2, SoundBoardIdBoolRequest2, CommandReply2) \
  QM_RPC_LEGACY(SoundBoardMuteMicphone) \
  QM_RPC_TYPED(SoundBoardMuteMicphone2, SoundBoardIdBoolRequest2, CommandReply2) \
  QM_RPC_LEGACY(SoundBoardStopOthers) \
  QM_RPC_TYPED(SoundBoardStopOthers2, SoundBoardIdRequest2, CommandReply2) \
  QM_RPC_LEGACY(SoundBoardStopAll) \
  QM_RPC_TYPED(SoundBoardStopAll2, EmptyRequest2, CommandReply2) \
  QM_RPC_LEGACY(SoundBoardGetDot) \
  QM_RPC_TYPED(SoundBoardGetDot2, SoundBoardIdRequest2, SoundBoardDotReply2) \
  QM_RPC_LEGACY(AiAudition) \
  QM_RPC_LEGACY(AiStart) \
  QM_RPC_TYPED(AiStart2, AiStartRequest2, CommandReply2) \
  QM_RPC_LEGACY(AiSetVoice) \
  QM_RPC_TYPED(AiSetVoice2, AiVoiceRequest2, CommandReply2) \
  QM_RPC_LEGACY(AiSwitchMode) \
  QM_RPC_TYPED(AiSwitchMode2, BoolValueRequest2, CommandReply2) \
  QM_RPC_LEGACY(AiSetPitch) \
  QM_RPC_TYPED(AiSetPitch2, I32ValueRequest2, CommandReply2) \
  QM_RPC_TYPED(AiAudition2, AiAuditionRequest2, CommandReply2)

