// Builds a VoiceRecord from the typed request RealtimeVoiceRequest2.
// Control code (allocates); separate library qm_voice_request so that users
// of the record alone do not link the protocol.
#pragma once

#include "common/EuPtr.h"
#include "common/VoiceRecord.h"

namespace rudadazo {
class RealtimeVoiceRequest2;
}

// The record, or an empty holder when it could not be allocated. Texts are
// converted from UTF-8 and cut to 259 units; the marker byte is 1.
eu_ptr<VoiceRecord> VoiceRecordFromRequest2(const rudadazo::RealtimeVoiceRequest2& request);
