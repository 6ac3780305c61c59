// Test double of the VST proxy library (libQuillmereVstProxy.so): a service
// that lives or dies as scripted, a call log, scripted answers and delays.
// The tests link the library, so these controls and the engine's run-time
// load reach the same state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fake_vst {

// Back to defaults: the service alive, every answer 0, no delays, exchange
// out = in x 0.5, start revives a dead service, the log on.
void Reset();
// Calls in order, e.g. "setServer(127.0.0.1,11034,0)", "start()",
// "addVst(40,Reverb.dll,[1:0.5])", "enableVst(40,1)", "setVoice(3793)".
std::vector<std::string> Calls();
void ClearCalls();
void SetLogging(bool on);
void SetAnswer(const std::string& slot, std::int32_t answer);
void SetDelay(const std::string& slot, int ms);
// Dead: isAlive false and every exchange fails (-2, input copied).
void SetAlive(bool alive);
bool Alive();
// Whether start() brings a dead service back.
void SetStartRevives(bool revives);
void SetGain(float gain);
// While held, ProcAudioBuffer does not return.
void HoldProcess(bool hold);
int ProcessCalls();
// The bytes of the last setVoice.
std::vector<char> LastVoice();
// The factory: 0 normal, 1 returns null.
void SetFactoryMode(int mode);
int LiveObjects();

}  // namespace fake_vst
