// Builds a VoiceRecord from the typed request RealtimeVoiceRequest2.
// Control code (allocates); separate library qm_voice_request so that users
// of the record alone do not link the protocol.
#pragma once

#include <cstddef>

#include "common/EuPtr.h"
#include "common/VoiceRecord.h"

namespace rudadazo {
class RealtimeVoiceRequest2;
}

// What a request may carry: as many entries as a record holds, and at most
// kMaxRequestParams parameters (counted before equal keys merge) per entry.
inline constexpr std::size_t kMaxRequestEntries = VoiceRecord::kMaxEntries;
inline constexpr std::size_t kMaxRequestParams = 1024;
bool VoiceRequestWithinCaps(const rudadazo::RealtimeVoiceRequest2& request);

// The record, or an empty holder when it could not be allocated or the
// request is over the caps (nothing is built then). Texts are converted from
// UTF-8 and cut to 259 units; the marker byte is 1.
eu_ptr<VoiceRecord> VoiceRecordFromRequest2(const rudadazo::RealtimeVoiceRequest2& request);
