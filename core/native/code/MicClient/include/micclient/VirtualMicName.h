// Whether a record driver's name is this system's own virtual microphone, so
// that the engine keeps it out of its microphone list and feeds it instead.
//
// Reads the environment: a control call, not for the mixer thread.
#pragma once

namespace qm::micclient {

// `name` is UTF-8; null is never ours. When QUILLMERE_DESK_VIRTUAL_MIC_NAME
// is set and not empty (its first 259 bytes count), a name containing it,
// byte for byte, is ours. Otherwise a name is ours when, with its ASCII
// letters lower-cased, it contains "(quillmere virtual device)" or
// "(orvena virtual".
bool IsOwnVirtualMicName(const char* name);

}  // namespace qm::micclient
