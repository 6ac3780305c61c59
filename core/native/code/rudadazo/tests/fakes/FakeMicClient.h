// Test double of the virtual-microphone client (libMicClient.so): counts
// references, keeps the last format and every float written, and answers
// WritePcm without a lock or an allocation, as the real client must on the
// mixer thread. The tests link the library, so these controls and the
// engine's run-time load reach the same state.
#pragma once

#include <cstdint>
#include <vector>

namespace fake_mic {

// Back to defaults: nothing written, no format, the device open.
void Reset();
// Objects alive and the reference count of the last one made.
int LiveObjects();
std::int32_t References();
// The last SetFormat (0, 0 before any, and after ResetFormat).
std::int32_t FormatChannels();
std::int32_t FormatRate();
int ResetFormatCalls();
// WritePcm calls, the count of the first and last of them, and the floats
// kept (the first 60 s of stereo at 48 kHz).
long Writes();
std::int32_t FirstCount();
std::int32_t LastCount();
std::vector<float> Samples();
// Drops what was written so far (the counts too).
void ClearSamples();
// The factory: 0 normal, 1 returns null.
void SetFactoryMode(int mode);

}  // namespace fake_mic
