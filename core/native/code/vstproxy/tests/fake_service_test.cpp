// The proxy against a scripted service inside the test: the exact bytes of
// every request, the rules the proxy applies itself, and its answers while
// the service is not there. The started stub stays idle (it listens on
// nothing); the proxy is pointed at the scripted service's ports.
#include "ProxyTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

using namespace std::chrono_literals;
using vstproxy_test::FakeService;
using vstproxy_test::NewProxy;
using vstproxy_test::WorkDir;

namespace {

VstInfo Info(std::int32_t type, const char* name, std::vector<VstParam> params) {
  VstInfo info;
  // Zeroing the struct also ends the name, since at most one byte less than the array is copied.
  // `count` takes the vector's full size, while the copy below stops at kMaxParams.
  std::memset(&info, 0, sizeof info);
  info.type = type;
  std::memcpy(info.name, name, strnlen(name, sizeof info.name - 1));
  info.count = static_cast<std::uint32_t>(params.size());
  for (std::size_t i = 0; i < params.size() && i < VstInfo::kMaxParams; ++i) info.params[i] = params[i];
  return info;
}

VstParam Bool(std::int32_t index, bool v) {
  VstParam p{};
  p.index = index;
  // Kind 0 marks a bool; the two builders below use 1 for an int and 2 for a float. The kind
  // decides how setParam stores a value.
  p.kind = 0;
  p.value.b = v ? 1 : 0;
  return p;
}
VstParam Int(std::int32_t index, std::int32_t v) {
  VstParam p{};
  p.index = index;
  p.kind = 1;
  p.value.i = v;
  return p;
}
VstParam Float(std::int32_t index, float v) {
  VstParam p{};
  p.index = index;
  p.kind = 2;
  p.value.f = v;
  return p;
}

class FakeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before start(), because the stub gets its environment when it is launched.
    setenv("QM_STUB_MODE", "idle", 1);
    proxy_ = NewProxy();
    ASSERT_NE(proxy_, nullptr);
    ASSERT_EQ(proxy_->setServer("127.0.0.1", fake_.CtrlPort(), 0), 0);
    ASSERT_EQ(proxy_->setServer("127.0.0.1", fake_.DataPort(), 1), 0);
    ASSERT_EQ(proxy_->start(), 0);
    // start() has sent requests of its own, at least the soft reboot, which would otherwise show
    // up in a test's first comparison.
    fake_.ClearRequests();
  }
  void TearDown() override {
    if (proxy_) proxy_->release();
  }

  WorkDir dir_;
  FakeService fake_;
  IVstProxy* proxy_ = nullptr;
};

}  // namespace

TEST_F(FakeServiceTest, RequestBytesOfEveryCommand) {
  struct Case {
    const char* what;
    std::function<std::int32_t(IVstProxy&)> call;
    std::string bytes;
  };
  // Each string is the command, the payload length and the payload, with numbers lowest byte
  // first. In the first case three parameters make 12 + 3 * 12 = 48 bytes, written 30000000; -3
  // reads fdffffff, and 0.5f (0x3f000000) reads 0000003f.
  const Case cases[] = {
      {"add, built-in, three kinds",
       [](IVstProxy& p) {
         const VstInfo i = Info(5, "", {Bool(1, true), Int(2, -3), Float(3, 0.5f)});
         return p.addVst(&i);
       },
       "00000000" "30000000" "05000000" "00000000" "03000000"
       "01000000" "00000000" "01000000"
       "02000000" "01000000" "fdffffff"
       "03000000" "02000000" "0000003f"},
      {"add, plug-in file",
       [](IVstProxy& p) {
         const VstInfo i = Info(40, "a.so", {});
         return p.addVst(&i);
       },
       "00000000" "10000000" "28000000" "04000000" "612e736f" "00000000"},
      {"remove", [](IVstProxy& p) { return p.removeVst(7); }, "01000000" "04000000" "07000000"},
      {"enable", [](IVstProxy& p) { return p.enableVst(7, true); }, "02000000" "05000000" "07000000" "01"},
      {"disable", [](IVstProxy& p) { return p.enableVst(7, false); }, "02000000" "05000000" "07000000" "00"},
      {"set param", [](IVstProxy& p) { return p.setParam(7, -2, 1.5f); },
       "03000000" "0c000000" "07000000" "feffffff" "0000c03f"},
      {"move to head", [](IVstProxy& p) { return p.moveVstToHead(-1); }, "04000000" "04000000" "ffffffff"},
      {"set voice, bytes as they stand", [](IVstProxy& p) { return p.setVoice("ab\0c", 4); },
       "05000000" "04000000" "61620063"},
      {"clear voice", [](IVstProxy& p) { return p.clearVoice(); }, "06000000" "00000000"},
      {"ping", [](IVstProxy& p) { return p.isAlive() ? 0 : 1; }, "09000000" "00000000"},
      {"clear buffers", [](IVstProxy& p) { return p.clearBuffers(); }, "0b000000" "00000000"},
  };
  for (const Case& c : cases) {
    // Emptied before each call, so that the comparison with a list of one also catches a command
    // that sends something extra.
    fake_.ClearRequests();
    EXPECT_EQ(c.call(*proxy_), 0) << c.what;
    EXPECT_EQ(fake_.RequestsHex(), std::vector<std::string>{c.bytes}) << c.what;
  }

  // Audio: the byte count, then the samples; the reply is the output.
  const float in[3] = {1.0f, -2.0f, 0.25f};
  float out[3] = {};
  EXPECT_EQ(proxy_->ProcAudioBuffer(1, 3, in, out), 0);
  // Three floats are 12 bytes, hence 0c000000 in front; -2.0f is 0xc0000000 and reads 000000c0.
  EXPECT_EQ(vstproxy_test::Hex(fake_.LastAudio()), "0c000000" "0000803f" "000000c0" "0000803e");
  EXPECT_EQ(std::memcmp(in, out, sizeof in), 0);
  // Output over its own input.
  float same[3] = {4.0f, 5.0f, 6.0f};
  EXPECT_EQ(proxy_->ProcAudioBuffer(2, 3, same, same), 0);
  EXPECT_EQ(same[2], 6.0f);
}

TEST_F(FakeServiceTest, StartReplaysTheCacheInTypeOrderThenSoftReboots) {
  // The effects go in as 9, 3, 5, but the cache is a map ordered by type, so the replay must run
  // 3, 5, 9. The full list below holds only if the cache was empty before: it lives as long as the
  // process, and entries left by another test in the same process would be replayed too.
  const VstInfo late = Info(9, "b.so", {Float(0, 2.0f)});
  const VstInfo early = Info(3, "", {Int(4, 1)});
  ASSERT_EQ(proxy_->addVst(&late), 0);
  ASSERT_EQ(proxy_->addVst(&early), 0);
  ASSERT_EQ(proxy_->enableVst(9, false), 0);
  ASSERT_EQ(proxy_->setParam(3, 4, 7.9f), 0);  // cached as 7
  // Replaced entries are enabled again.
  const VstInfo again = Info(5, "", {});
  ASSERT_EQ(proxy_->addVst(&again), 0);
  ASSERT_EQ(proxy_->enableVst(5, false), 0);
  ASSERT_EQ(proxy_->addVst(&again), 0);
  fake_.ClearRequests();

  ASSERT_EQ(proxy_->start(), 0);
  // Each effect gives an add with its cached values and then an enable with its cached flag: type
  // 3 carries the int 7, type 9 ends in 00 because it was disabled. The last request is command 10
  // with the 11 bytes of "softreboot" and its NUL.
  const std::vector<std::string> expected = {
      "00000000" "18000000" "03000000" "00000000" "01000000" "04000000" "01000000" "07000000",
      "02000000" "05000000" "03000000" "01",
      "00000000" "0c000000" "05000000" "00000000" "00000000",
      "02000000" "05000000" "05000000" "01",
      "00000000" "1c000000" "09000000" "04000000" "622e736f" "01000000" "00000000" "02000000" "00000040",
      "02000000" "05000000" "09000000" "00",
      "0a000000" "0b000000" "736f66747265626f6f7400",
  };
  EXPECT_EQ(fake_.RequestsHex(), expected);

  // A removed entry is not replayed.
  ASSERT_EQ(proxy_->removeVst(9), 0);
  fake_.ClearRequests();
  ASSERT_EQ(proxy_->start(), 0);
  // Types 3 and 5 are left: two requests each and the soft reboot make 5.
  EXPECT_EQ(fake_.Requests().size(), 5u);
}

TEST_F(FakeServiceTest, ServiceRepliesComeBackUnchanged) {
  const VstInfo info = Info(2, "", {});
  for (std::int32_t reply : {-1, -2, -3, 1}) {
    // Commands 0 to 11 all get the same answer, so each method has to hand on exactly that number,
    // even where the proxy uses it for a result of its own, as addVst does with -2 and -3.
    for (std::uint32_t command = 0; command <= 11; ++command) fake_.Answer(command, reply);
    EXPECT_EQ(proxy_->addVst(&info), reply);
    EXPECT_EQ(proxy_->removeVst(2), reply);
    // Type 2 has just been removed, yet the command still goes out and brings the service's answer
    // back: the cache does not decide what is sent.
    EXPECT_EQ(proxy_->enableVst(2, true), reply);
    EXPECT_EQ(proxy_->setParam(2, 0, 1.0f), reply);
    EXPECT_EQ(proxy_->moveVstToHead(2), reply);
    EXPECT_EQ(proxy_->setVoice("x", 1), reply);
    EXPECT_EQ(proxy_->clearVoice(), reply);
    EXPECT_EQ(proxy_->clearBuffers(), reply);
    // isAlive needs the reply 0; an answer that arrives with another value, even 1, does not count
    // as alive.
    EXPECT_FALSE(proxy_->isAlive());
  }
}

TEST_F(FakeServiceTest, AddVstRules) {
  std::vector<VstParam> full;
  for (int i = 0; i < 64; ++i) full.push_back(Float(i, 0.0f));
  struct Case {
    const char* what;
    VstInfo info;
    std::int32_t result;
    std::size_t sent;  // payload bytes, 0: nothing sent
  };
  VstInfo over = Info(15, "", full);
  // Only the count is raised, as the vector itself holds 64 entries.
  over.count = 65;
  // Type 36 is the last one accepted without a name. A payload is 12 bytes plus the name plus 12
  // per parameter, so "x" gives 13 and 64 parameters give 780. The refused type 37 has to come
  // before the accepted one: the cache lookup below would otherwise find the entry left by the
  // other case.
  const Case cases[] = {
      {"type 36 without a name", Info(36, "", {}), 0, 12},
      {"type 37 without a name", Info(37, "", {}), -2, 0},
      {"negative type without a name", Info(-1, "", {}), -2, 0},
      {"type 37 with a name", Info(37, "x", {}), 0, 13},
      {"count 64", Info(5, "", full), 0, 12 + 64 * 12},
      {"count 65", over, -3, 0},
  };
  for (const Case& c : cases) {
    fake_.ClearRequests();
    EXPECT_EQ(proxy_->addVst(&c.info), c.result) << c.what;
    const auto requests = fake_.Requests();
    if (c.sent) {
      ASSERT_EQ(requests.size(), 1u) << c.what;
      // The recorded request includes the 8 header bytes, which `sent` leaves out.
      EXPECT_EQ(requests[0].size(), 8 + c.sent) << c.what;
    } else {
      EXPECT_TRUE(requests.empty()) << c.what;
    }
    VstInfo out;
    // An effect the proxy refuses must not enter the cache either, or the next start would replay
    // it.
    EXPECT_EQ(proxy_->getVstInfo(static_cast<std::uint32_t>(c.info.type), &out), c.result == 0 ? 0 : -1) << c.what;
  }
  EXPECT_EQ(proxy_->addVst(nullptr), -1);
}

TEST_F(FakeServiceTest, SetParamStoresByKindAndGetVstParamReadsBack) {
  VstParam odd{};
  odd.index = 3;
  odd.kind = 7;
  // As an int this would read 256, and as a whole it is not zero; the 0 expected below fits a read
  // of the low byte alone.
  odd.value.i = 0x100;  // low byte 0
  const VstInfo info = Info(6, "", {Bool(0, false), Int(1, 0), Float(2, 0.0f), odd, Float(2, 9.0f)});
  ASSERT_EQ(proxy_->addVst(&info), 0);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::int32_t index;
    float value;
    float read;
  };
  // A bool becomes 0 for both zeros and 1 for everything else, NaN included, since NaN differs
  // from zero. An int drops its fraction towards zero: -2.7 gives -2, 3.9 gives 3. The bool rows
  // go up to 1 and back to 0, so that a store which does nothing would be noticed.
  const Case cases[] = {
      {0, -0.0f, 0.0f}, {0, nan, 1.0f},  {0, 0.25f, 1.0f}, {0, 0.0f, 0.0f},  {1, -2.7f, -2.0f},
      {1, 3.9f, 3.0f},  {2, 0.125f, 0.125f}, {3, 5.0f, 0.0f},  // other kinds store nothing
  };
  for (const Case& c : cases) {
    fake_.ClearRequests();
    EXPECT_EQ(proxy_->setParam(6, c.index, c.value), 0);
    EXPECT_EQ(fake_.Requests().size(), 1u);
    // No row expects -100, so an output that was never written can't pass.
    float out = -100.0f;
    EXPECT_EQ(proxy_->getVstParam(6, c.index, &out), 0);
    EXPECT_EQ(out, c.read) << c.index << " <- " << c.value;
  }
  // A bool writes only its low byte; the first parameter of an index changes.
  VstInfo read;
  ASSERT_EQ(proxy_->getVstInfo(6, &read), 0);
  EXPECT_EQ(read.count, 5u);
  EXPECT_EQ(read.params[4].value.f, 9.0f);

  float untouched = -100.0f;
  // An index the effect lacks still returns 0; only the untouched output tells the caller. An
  // unknown type is the case that returns -1.
  EXPECT_EQ(proxy_->getVstParam(6, 42, &untouched), 0);
  EXPECT_EQ(untouched, -100.0f);
  EXPECT_EQ(proxy_->getVstParam(99, 0, &untouched), -1);
  fake_.ClearRequests();
  EXPECT_EQ(proxy_->setParam(99, 0, 1.0f), 0);  // sent though not cached
  EXPECT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(proxy_->getVstInfo(99, &read), -1);
}

TEST_F(FakeServiceTest, GetVstInfoTruncatesTheName) {
  VstInfo info = Info(50, "", {Int(1, 2)});
  // Without a terminator the proxy has to stop at the end of the array by itself and cut the name
  // to 511 characters and a NUL on the way back.
  std::memset(info.name, 'n', sizeof info.name);  // no terminator
  fake_.Answer(0, -2);
  // The refusal comes from the service, not from the proxy's own checks, so the entry is cached
  // all the same and can be read below.
  EXPECT_EQ(proxy_->addVst(&info), -2);  // the service refuses a 512-byte name
  VstInfo out;
  // The filler is not zero, so a name returned without its terminator would make strlen run past
  // 511.
  std::memset(&out, 0x55, sizeof out);
  ASSERT_EQ(proxy_->getVstInfo(50, &out), 0);
  EXPECT_EQ(out.type, 50);
  EXPECT_EQ(std::strlen(out.name), 511u);
  EXPECT_EQ(out.count, 1u);
  EXPECT_EQ(out.params[0].index, 1);
  EXPECT_EQ(out.params[0].value.i, 2);
}

TEST_F(FakeServiceTest, ArgumentChecksLeaveTheOutputUntouched) {
  const float in[4] = {1, 2, 3, 4};
  struct Case {
    std::uint32_t channels;
    int samples;
    bool null_in, null_out;
  };
  // Each row breaks one rule: 1 to 8 channels, a positive sample count, and both pointers set.
  const Case cases[] = {{0, 4, false, false}, {9, 4, false, false}, {1, 0, false, false},
                        {1, -4, false, false}, {1, 4, true, false},  {1, 4, false, true}};
  for (const Case& c : cases) {
    float out[4] = {-7, -7, -7, -7};
    EXPECT_EQ(proxy_->ProcAudioBuffer(c.channels, c.samples, c.null_in ? nullptr : in, c.null_out ? nullptr : out),
              -1);
    // A lost exchange also returns -1 but copies the input to the output; with bad arguments the
    // output must stay as it was.
    for (float v : out) EXPECT_EQ(v, -7.0f);
  }
  EXPECT_EQ(fake_.AudioRequests(), 0);
  float out[4];
  // Eight channels is the highest accepted count, the counterpart to the 9 refused above.
  EXPECT_EQ(proxy_->ProcAudioBuffer(8, 4, in, out), 0);

  EXPECT_EQ(proxy_->setServer("127.0.0.1", 11034, 2), -2);
  EXPECT_EQ(proxy_->setServer(nullptr, 11034, 0), -1);
  EXPECT_EQ(proxy_->setServer("127.0.0.1", 0, 0), -1);
  // 0x10000 is one past the highest port; cut to 16 bits it would become 0, so the check has to
  // look at the full value.
  EXPECT_EQ(proxy_->setServer("127.0.0.1", 0x10000, 0), -1);
  // Those changed nothing: the next start reaches the same service.
  EXPECT_EQ(proxy_->start(), 0);
  EXPECT_TRUE(proxy_->isAlive());
}

TEST_F(FakeServiceTest, WhileStoppedCachedOperationsWaitAndTheOthersReportFailure) {
  EXPECT_EQ(proxy_->stop(), 0);
  EXPECT_FALSE(proxy_->isAlive());
  const VstInfo info = Info(4, "", {Float(0, 1.0f)});
  // The cached operations return 0 while nothing is connected, because the next start carries
  // their effect to the service; removeVst does so even for type 8, which was not added here.
  EXPECT_EQ(proxy_->addVst(&info), 0);
  EXPECT_EQ(proxy_->enableVst(4, false), 0);
  EXPECT_EQ(proxy_->setParam(4, 0, 0.5f), 0);
  EXPECT_EQ(proxy_->removeVst(8), 0);
  // These four leave nothing in the cache to replay, so -1 is the caller's only sign that the
  // command was not delivered.
  EXPECT_EQ(proxy_->moveVstToHead(4), -1);
  EXPECT_EQ(proxy_->setVoice("v", 1), -1);
  EXPECT_EQ(proxy_->clearVoice(), -1);
  EXPECT_EQ(proxy_->clearBuffers(), -1);
  const float in[2] = {0.5f, -0.5f};
  float out[2] = {};
  // Without a data connection the result is -2, and the output still carries the input, so the
  // sound goes on.
  EXPECT_EQ(proxy_->ProcAudioBuffer(1, 2, in, out), -2);
  EXPECT_EQ(out[0], 0.5f);
  EXPECT_EQ(out[1], -0.5f);
  EXPECT_TRUE(fake_.Requests().empty());
  EXPECT_EQ(fake_.AudioRequests(), 0);

  ASSERT_EQ(proxy_->start(), 0);
  // The replay sends the final state, not the history: one add that already holds 0.5 (0000003f),
  // then the enable with 00. Nothing is sent for the removed type 8.
  EXPECT_EQ(fake_.RequestsHex(),
            (std::vector<std::string>{"00000000" "18000000" "04000000" "00000000" "01000000" "00000000" "02000000"
                                      "0000003f",
                                      "02000000" "05000000" "04000000" "00",
                                      "0a000000" "0b000000" "736f66747265626f6f7400"}));
}

TEST_F(FakeServiceTest, ALostControlConnectionIsMarkedDown) {
  fake_.DropControlOnNext();
  EXPECT_EQ(proxy_->setVoice("abc", 3), -1);  // nothing came back: the engine sends it again
  EXPECT_FALSE(proxy_->isAlive());
  const VstInfo info = Info(3, "", {});
  EXPECT_EQ(proxy_->addVst(&info), 0);  // cached for the next start
  // Only the voice request arrived. The failed exchange marked the control connection down, so
  // isAlive and addVst after it sent nothing.
  EXPECT_EQ(fake_.Requests().size(), 1u);
  // Audio goes on over its own connection.
  const float in[1] = {0.5f};
  float out[1] = {};
  EXPECT_EQ(proxy_->ProcAudioBuffer(1, 1, in, out), 0);
  fake_.ClearRequests();
  ASSERT_EQ(proxy_->start(), 0);
  EXPECT_TRUE(proxy_->isAlive());
  EXPECT_EQ(fake_.Requests().size(), 4u);  // add, enable, soft reboot, ping
}

TEST_F(FakeServiceTest, ProxiesShareOneConnectionThatOutlivesThem) {
  IVstProxy* second = NewProxy();
  ASSERT_NE(second, nullptr);
  const VstInfo info = Info(11, "", {});
  ASSERT_EQ(second->addVst(&info), 0);
  VstInfo out;
  EXPECT_EQ(proxy_->getVstInfo(11, &out), 0);
  second->release();
  proxy_->release();
  // Both proxies are released by now, and a new one is alive without a start() and still knows
  // type 11: connection and cache belong to the process. The assignment also keeps TearDown from
  // releasing the old pointer a second time.
  proxy_ = NewProxy();
  fake_.ClearRequests();
  EXPECT_TRUE(proxy_->isAlive());
  EXPECT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(proxy_->getVstInfo(11, &out), 0);
}

// The data connection breaks while the service runs: the call after the
// failed one waits for the process, reconnects and still passes through;
// the one after that is processed again, with no restart in between.
TEST_F(FakeServiceTest, BrokenDataConnectionOfARunningServiceIsReconnected) {
  const float in[2] = {0.25f, -0.75f};
  float out[2] = {};
  fake_.DropAudioOnNext();
  EXPECT_EQ(proxy_->ProcAudioBuffer(1, 2, in, out), -1);
  EXPECT_EQ(out[1], -0.75f);
  // Cleared so that the next check sees a fresh copy of the input, not the one the first call
  // left.
  out[1] = 0;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(proxy_->ProcAudioBuffer(1, 2, in, out), -1);
  // The stub is still running, so the wait for its exit runs its full time; the lower bound shows
  // that the call did wait and did not fail at once.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms);
  EXPECT_EQ(out[1], -0.75f);
  EXPECT_EQ(proxy_->ProcAudioBuffer(1, 2, in, out), 0);
  // Two, not three: the dropped request and the last one. The call in between only reconnected and
  // sent no audio.
  EXPECT_EQ(fake_.AudioRequests(), 2);
  fake_.ClearRequests();
  EXPECT_TRUE(proxy_->isAlive());
  EXPECT_EQ(fake_.Requests().size(), 1u);  // a ping only: no restart replayed anything
}
