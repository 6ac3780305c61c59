// Handlers of the engine service whose operations are not built yet: each
// answers NOT_SUPPORT through the frame.
#include "HandlerFrame.h"

grpc::Status RUdadazoServer::SetMode(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::SetMode2(grpc::ServerContext* context,
                                   const rudadazo::ModeRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

grpc::Status RUdadazoServer::ReopenSystem(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::ReopenSystem2(grpc::ServerContext* context,
                                   const rudadazo::EmptyRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

grpc::Status RUdadazoServer::SetVoice(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::SetVoice2(grpc::ServerContext* context,
                                   const rudadazo::RealtimeVoiceRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

grpc::Status RUdadazoServer::SetVoiceVolume(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::SetVoiceVolume2(grpc::ServerContext* context,
                                   const rudadazo::FloatValueRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

grpc::Status RUdadazoServer::SetScene(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::SetScene2(grpc::ServerContext* context,
                                   const rudadazo::SceneRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

grpc::Status RUdadazoServer::SetSceneVolume(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::SetSceneVolume2(grpc::ServerContext* context,
                                   const rudadazo::FloatValueRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

grpc::Status RUdadazoServer::AdjustParamValue(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::AdjustParamValue2(grpc::ServerContext* context,
                                   const rudadazo::AdjustParamRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

grpc::Status RUdadazoServer::GetSpeakers(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::GetMicphones(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::GetVirtualMicphone(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::GetSpeakers2(grpc::ServerContext* context,
                                   const rudadazo::DeviceQuery2* request,
                                   rudadazo::DeviceList2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

grpc::Status RUdadazoServer::GetMicphones2(grpc::ServerContext* context,
                                   const rudadazo::DeviceQuery2* request,
                                   rudadazo::DeviceList2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

grpc::Status RUdadazoServer::GetVirtualMicphone2(grpc::ServerContext* context,
                                   const rudadazo::DeviceQuery2* request,
                                   rudadazo::DeviceList2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

grpc::Status RUdadazoServer::SetEnableHearSelf(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::SetEnableHearSelf2(grpc::ServerContext* context,
                                   const rudadazo::BoolValueRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

grpc::Status RUdadazoServer::GetEnableHearSelf(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::GetEnableHearSelf2(grpc::ServerContext* context,
                                   const rudadazo::EmptyRequest2* request,
                                   rudadazo::BoolValueReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

grpc::Status RUdadazoServer::SetEnableVoiceChange(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::SetEnableVoiceChange2(grpc::ServerContext* context,
                                   const rudadazo::BoolValueRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

grpc::Status RUdadazoServer::GetEnableVoiceChange(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::GetEnableVoiceChange2(grpc::ServerContext* context,
                                   const rudadazo::EmptyRequest2* request,
                                   rudadazo::BoolValueReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

grpc::Status RUdadazoServer::SetEnableMicphone(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::SetEnableMicphone2(grpc::ServerContext* context,
                                   const rudadazo::BoolValueRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

grpc::Status RUdadazoServer::GetEnableMicphone(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::GetEnableMicphone2(grpc::ServerContext* context,
                                   const rudadazo::EmptyRequest2* request,
                                   rudadazo::BoolValueReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

grpc::Status RUdadazoServer::SetMuteMichone(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::SetMuteMichone2(grpc::ServerContext* context,
                                   const rudadazo::BoolValueRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

grpc::Status RUdadazoServer::SetMicphone(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::SetSpeaker(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::SetMicphone2(grpc::ServerContext* context,
                                   const rudadazo::DeviceSelectRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

grpc::Status RUdadazoServer::SetSpeaker2(grpc::ServerContext* context,
                                   const rudadazo::DeviceSelectRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

grpc::Status RUdadazoServer::GetDevice(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::GetDevice2(grpc::ServerContext* context,
                                   const rudadazo::DeviceRoleRequest2* request,
                                   rudadazo::DeviceIdReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

grpc::Status RUdadazoServer::SetNoiseReduction(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::SetNoiseReduction2(grpc::ServerContext* context,
                                   const rudadazo::NoiseReductionRequest2* request,
                                   rudadazo::CommandReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}

grpc::Status RUdadazoServer::GetFmodErrors(grpc::ServerContext* context, const rudadazo::Request* request,
                                   rudadazo::Reply* reply) {
  return Legacy(context, request, reply, QM_SITE,
                NotBuiltLegacy);
}

grpc::Status RUdadazoServer::GetFmodErrors2(grpc::ServerContext* context,
                                   const rudadazo::EmptyRequest2* request,
                                   rudadazo::FmodErrorsReply2* reply) {
  return Typed(context, request, reply, QM_SITE, NotBuilt);
}
