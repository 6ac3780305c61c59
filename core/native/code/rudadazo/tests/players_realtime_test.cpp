// The file changer's "dsp output" on the mixer thread: between two probes
// that mark the mixer thread around it, an export allocates nothing, frees
// nothing and takes no lock.
#include "FileChanger.h"
#include "players_test_support.h"

#include "platform/Text.h"
#include "testkit/AllocationHook.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace std::chrono_literals;
using qmaudio::Result;

namespace {

std::atomic<long> g_marked_blocks{0};

Result MarkOn(qmaudio::DspState*, float* in, float* out, unsigned length, int channels, int* out_channels) {
  std::memcpy(out, in, sizeof(float) * length * unsigned(channels));
  if (out_channels) *out_channels = channels;
  qm::testkit::CountOnThisThread(true);
  return Result::Ok;
}
Result MarkOff(qmaudio::DspState*, float* in, float* out, unsigned length, int channels, int* out_channels) {
  qm::testkit::CountOnThisThread(false);
  std::memcpy(out, in, sizeof(float) * length * unsigned(channels));
  if (out_channels) *out_channels = channels;
  g_marked_blocks.fetch_add(1);
  return Result::Ok;
}

qmaudio::DSP* Probe(qmaudio::System* system, qmaudio::DspReadCallback read) {
  qmaudio::DspDescription desc{};
  std::strncpy(desc.name, "mark", sizeof(desc.name) - 1);
  desc.read = read;
  qmaudio::DSP* dsp = nullptr;
  EXPECT_EQ(system->createDSP(&desc, &dsp), Result::Ok);
  return dsp;
}

TEST(PlayersRealtime, ExportOutputAllocatesNothingAndTakesNoLock) {
  qm::testkit::ScratchDir scratch;
  players_test::UseEngineFolders(scratch);
  ASSERT_TRUE(qmtest::WriteWav(scratch.File("in.wav"), qmtest::Sine(440, 0.3, 48000, 1.0), 48000, 1));
  eu_ptr<CFileChanger> changer = eu_make<CFileChanger>();
  changer->SetVstServiceEnabled(false);
  ASSERT_EQ(changer->Init(), 0u);
  ASSERT_EQ(changer->CreateSound(qm::platform::WideFromUtf8(scratch.File("in.wav"))), 0u);

  // The export opens a new system: mark the one it plays on. The worker
  // holds the changer's mutex while it reopens, so wait for the position.
  ASSERT_EQ(changer->Export(qm::platform::WideFromUtf8(scratch.File("out.mp3"))), 0u);
  ASSERT_TRUE(players_test::WaitFor([&] { return changer->Position() > 0; }, 3s));
  qmaudio::System* system = changer->GetSystem();
  ASSERT_NE(system, nullptr);
  qmaudio::ChannelGroup* master = nullptr;
  ASSERT_EQ(system->getMasterChannelGroup(&master), Result::Ok);
  int count = 0;
  ASSERT_EQ(master->getNumDSPs(&count), Result::Ok);
  int output = -1;
  for (int i = 0; i < count; ++i) {
    qmaudio::DSP* dsp = nullptr;
    char name[32] = {};
    ASSERT_EQ(master->getDSP(i, &dsp), Result::Ok);
    dsp->getInfo(name, nullptr, nullptr);
    if (std::strcmp(name, CFileChanger::kOutputDspName) == 0) output = i;
  }
  ASSERT_GE(output, 0);
  // Processing runs from the tail to the head: on, "dsp output", off.
  ASSERT_EQ(master->addDSP(qmaudio::DspTail, Probe(system, &MarkOn)), Result::Ok);
  ASSERT_EQ(master->addDSP(output, Probe(system, &MarkOff)), Result::Ok);

  std::this_thread::sleep_for(50ms);
  qm::testkit::ResetCounts();
  const long before = g_marked_blocks.load();
  ASSERT_TRUE(players_test::WaitFor([&] { return g_marked_blocks.load() >= before + 20; }, 3s));
  const qm::testkit::AllocationCounts c = qm::testkit::Counts();
  EXPECT_EQ(c.news, 0);
  EXPECT_EQ(c.deletes, 0);
  if (qm::testkit::kCountsMalloc) {
    EXPECT_EQ(c.mallocs, 0);
    EXPECT_EQ(c.frees, 0);
  }
  if (qm::testkit::kCountsLocks) {
    EXPECT_EQ(c.locks, 0);
  }
  changer->Cancel();
  ASSERT_TRUE(changer->WaitExportEnd(3s));
}

}  // namespace
