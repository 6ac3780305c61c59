// Voice clients per 960-sample block, as a fraction of the 20 ms block:
//  - VvcVoice::Process (stage the block, hand a chunk over, pop a converted
//    block) with 9-block chunks and with 1-block chunks;
//  - VstServiceVoice::Process (stage, hand an exchange of two blocks over,
//    pop a processed block);
//  - the hand-off through each worker: from the call that completes a chunk
//    or exchange until the double has processed it (wake, copy, the call),
//    per block of it.
// The doubles convert by a gain and log nothing, so the figures are the
// clients' own cost.
#include "FakeConvBridge.h"
#include "FakeVstProxy.h"
#include "VstServiceVoice.h"
#include "VvcVoice.h"
#include "dsp/StreamFormat.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr double kBlockUs = 1e6 * qm::dsp::kBlockFrames / qm::dsp::kSampleRate;

struct Stats {
  double median, p99;
};

Stats Measure(std::vector<double>& us) {
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

// The figures go to a copy of the standard output taken at start.
FILE* g_report = stdout;

void Print(const char* what, Stats s, double blocks = 1.0) {
  std::fprintf(g_report, "%-58s median %8.2f us  p99 %8.2f us  = %.5f / %.5f of the block\n", what, s.median / blocks,
              s.p99 / blocks, s.median / blocks / kBlockUs, s.p99 / blocks / kBlockUs);
}

double Us(Clock::time_point t0, Clock::time_point t1) {
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

bool WaitFor(const std::function<bool()>& done) {
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (Clock::now() > until) return false;
  }
  return true;
}

void AiVoice(std::int32_t model_type, const char* label, const char* handoff_label) {
  fake_conv::Reset();
  fake_conv::SetLogging(false);
  auto queue = eu_make<CallbackMsgQueue>();
  VvcVoice voice;
  voice.Init(qm::dsp::kBlockFrames, 9, queue);
  voice.SetVoice(u"model.onnx", u"hubert.onnx", 1, 40000, model_type);
  voice.Start(u"param", u"");
  if (!WaitFor([&] { return voice.IsRunning(); })) {
    std::fprintf(stderr, "the AI voice did not start\n");
    return;
  }
  const std::uint32_t chunk = model_type == 2 ? 9 : 1;
  std::vector<float> in(qm::dsp::kBlockFrames, 0.25f), out(qm::dsp::kBlockFrames);
  std::vector<double> process, handoff;
  for (int round = 0; round < 4000; ++round) {
    for (std::uint32_t b = 0; b < chunk; ++b) {
      const bool last = b + 1 == chunk;  // hands the chunk over
      const int calls = fake_conv::ProcessCalls();
      const auto t0 = Clock::now();
      voice.Process(in.data(), out.data());
      process.push_back(Us(t0, Clock::now()));
      if (last) {
        if (!WaitFor([&] { return fake_conv::ProcessCalls() > calls; })) {
          std::fprintf(stderr, "%s: no converted chunk\n", label);
          return;
        }
        handoff.push_back(Us(t0, Clock::now()));
      }
    }
  }
  Print(label, Measure(process));
  Print(handoff_label, Measure(handoff), chunk);
}

void VstVoice() {
  fake_vst::Reset();
  fake_vst::SetLogging(false);
  auto queue = eu_make<CallbackMsgQueue>();
  VstServiceVoice voice;
  voice.Init(queue);
  voice.Start();
  if (!WaitFor([&] { return voice.IsRunning(); })) {
    std::fprintf(stderr, "the VST service voice did not start\n");
    return;
  }
  voice.SetActive(true);
  std::vector<float> in(qm::dsp::kBlockFrames, 0.25f), out(qm::dsp::kBlockFrames);
  std::vector<double> process, exchange;
  for (int round = 0; round < 20000; ++round) {
    const bool completes = round % 2 == 1;  // hands the exchange over
    const int calls = fake_vst::ProcessCalls();
    const auto t0 = Clock::now();
    voice.Process(in.data(), out.data());
    process.push_back(Us(t0, Clock::now()));
    if (completes) {
      if (!WaitFor([&] { return fake_vst::ProcessCalls() > calls; })) {
        std::fprintf(stderr, "no processed exchange\n");
        return;
      }
      exchange.push_back(Us(t0, Clock::now()));
    }
  }
  Print("VstServiceVoice::Process", Measure(process));
  Print("VST exchange of 2 blocks, hand-off to processed, per block", Measure(exchange), 2.0);
}

// The AI worker prints a progress line per chunk: discarded while it runs.
template <typename F>
void WithoutStdout(F&& f) {
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) ::dup2(null, 1);
  f();
  std::fflush(stdout);
  if (saved >= 0) {
    ::dup2(saved, 1);
    ::close(saved);
  }
  if (null >= 0) ::close(null);
}

}  // namespace

int main() {
  if (FILE* report = ::fdopen(::dup(1), "w")) g_report = report;
  WithoutStdout([] {
    AiVoice(2, "VvcVoice::Process, 9-block chunks", "AI chunk of 9 blocks, hand-off to converted, per block");
    AiVoice(4, "VvcVoice::Process, 1-block chunks", "AI chunk of 1 block, hand-off to converted");
  });
  VstVoice();
  std::fflush(g_report);
  return 0;
}
