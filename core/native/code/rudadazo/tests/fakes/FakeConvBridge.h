// Test double of the AI bridge library (libConvBridge.so): a call log,
// scripted answers and delays. The tests link the library, so these
// controls and the engine's run-time load reach the same state. A process
// that only loads it (the engine) appends each logged call as a line to the
// file QM_FAKE_CONV_BRIDGE_LOG names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fake_conv {

// Back to defaults: every answer 0 (Stop -10), no delays, conversion
// out = in x 0.5, the log on, a normal factory.
void Reset();
// Calls in order, e.g. "SetModel(m.onnx,h.onnx,1,40000,2)", "SetBlockTime(0.2)".
std::vector<std::string> Calls();
void ClearCalls();
// Off: no more log lines (the benchmark).
void SetLogging(bool on);
// The answer of a slot by name (e.g. "Start", "SetModel", "ProcAudioBuffer").
void SetAnswer(const std::string& slot, std::int32_t answer);
// Milliseconds a slot sleeps before it answers.
void SetDelay(const std::string& slot, int ms);
// ProcAudioBuffer: out = in x gain, or nothing written.
void SetGain(float gain);
void SetWritesOutput(bool writes);
// While held, ProcAudioBuffer does not return.
void HoldProcess(bool hold);
// Number of ProcAudioBuffer calls returned so far, and the sample counts.
int ProcessCalls();
std::vector<std::uint32_t> ProcessSizes();
// The factory: 0 normal, 1 returns null, 2 throws.
void SetFactoryMode(int mode);
// Objects created and not yet released.
int LiveObjects();

}  // namespace fake_conv
