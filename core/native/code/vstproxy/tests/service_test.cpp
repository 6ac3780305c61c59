// The proxy with the stub service started as x86/OrveVstSvc: start, the
// launch environment, failed starts, a service that dies or stops answering,
// stop, folded restarts and reaping.
#include "ProxyTestSupport.h"

#include "testkit/Ports.h"
#include "testkit/ScratchDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using qm::testkit::FreePort;
using vstproxy_test::NewProxy;
using vstproxy_test::StubLog;
using vstproxy_test::WorkDir;

namespace {

// 1920 float samples are 7680 bytes, which is a multiple of 4 and below 0x100000, as the stub
// demands of an audio request.
constexpr int kSamples = 1920;
constexpr auto kExchangeEvery = 40ms;

// Clears the whole struct first, so unused parameter slots and padding hold zeros. The list has to
// fit into info.params, because the loop copies by params.size() alone.
VstInfo Info(std::int32_t type, std::vector<VstParam> params) {
  VstInfo info;
  std::memset(&info, 0, sizeof info);
  info.type = type;
  info.count = static_cast<std::uint32_t>(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) info.params[i] = params[i];
  return info;
}

// A parameter of kind 2 carries a float: Float(0, 1.0f) turns up in the stub's log as 00000000
// 02000000 0000803f, which is index, kind and value in little-endian order.
VstParam Float(std::int32_t index, float v) {
  VstParam p{};
  p.index = index;
  p.kind = 2;
  p.value.f = v;
  return p;
}

// A killed process that nobody has waited for keeps its /proc entry as a zombie, so true means
// ended and reaped, not merely dead.
bool Gone(pid_t pid) { return !std::ifstream("/proc/" + std::to_string(pid) + "/stat"); }

// Gives each test its own scratch directory, log, pair of ports and proxy. The stub sees this
// process's environment, so a test steers it with setenv before the launch and then reads from the
// log what the stub received.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QM_STUB_LOG", log_path_.c_str(), 1);
    // The environment outlives a test, so the mode is set again here in case an earlier test chose
    // another one.
    setenv("QM_STUB_MODE", "serve", 1);
    // A gain of -1 tells processed audio from passed-through audio and still allows an exact
    // comparison, since negating a float loses nothing.
    setenv("QM_STUB_GAIN", "-1", 1);
    // The ramp runs from -0.5 to about 0.49 and skips 0, because i % 97 would have to be 48.5. At
    // 0 a sample would equal its own negation.
    for (int i = 0; i < kSamples; ++i) in_[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    proxy_ = NewProxy();
    ASSERT_NE(proxy_, nullptr);
    ASSERT_EQ(proxy_->setServer("127.0.0.1", ctrl_, 0), 0);
    ASSERT_EQ(proxy_->setServer("127.0.0.1", data_, 1), 0);
  }
  void TearDown() override {
    if (proxy_) proxy_->release();
  }

  // One exchange: its result, and whether out is the stub's (negated) audio
  // or the input passed through.
  enum class Out { Processed, PassedThrough, Other };
  // out_ starts at 9.0, outside the input range, so a buffer the proxy left untouched counts as
  // Other. The tests expect 0 with processed audio, -1 when an exchange with a service fails, and
  // -2 after a stop or a failed start.
  std::int32_t Exchange(Out* kind = nullptr) {
    std::fill(std::begin(out_), std::end(out_), 9.0f);
    const std::int32_t r = proxy_->ProcAudioBuffer(1, kSamples, in_, out_);
    bool same = true, negated = true;
    for (int i = 0; i < kSamples; ++i) {
      same = same && out_[i] == in_[i];
      negated = negated && out_[i] == -in_[i];
    }
    if (kind) *kind = negated ? Out::Processed : same ? Out::PassedThrough : Out::Other;
    return r;
  }

  // Exchanges at the engine's pace until one is processed; false on time-out.
  // Every failed exchange must have passed the input through.
  bool ExchangeUntilProcessed(std::chrono::milliseconds timeout, std::vector<std::int32_t>* results = nullptr) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      Out kind;
      const std::int32_t r = Exchange(&kind);
      if (results) results->push_back(r);
      // A result of 0 ends the wait either way: success with audio that is not negated returns
      // false at once.
      if (r == 0) return kind == Out::Processed;
      EXPECT_EQ(kind, Out::PassedThrough) << "result " << r;
      std::this_thread::sleep_for(kExchangeEvery);
    }
    return false;
  }

  pid_t LastStub() const {
    const auto starts = log_.Starts();
    return starts.empty() ? -1 : starts.back();
  }

  // Members are built in declaration order, so dir_ has to precede log_path_, which uses it, and
  // log_path_ has to precede log_.
  WorkDir dir_;
  std::string log_path_ = dir_.File("stub.log");
  StubLog log_{log_path_};
  std::uint16_t ctrl_ = FreePort();
  std::uint16_t data_ = FreePort();
  IVstProxy* proxy_ = nullptr;
  float in_[kSamples];
  float out_[kSamples];
};

const char* kSoftReboot = "10 11 736f66747265626f6f7400";

}  // namespace

TEST_F(ServiceTest, StartsTheServiceBesideTheLibrary) {
  ASSERT_EQ(proxy_->start(), 0);
  ASSERT_EQ(log_.Starts().size(), 1u);
  const pid_t stub = LastStub();
  EXPECT_EQ(log_.Ports(stub), std::to_string(ctrl_) + " " + std::to_string(data_));
  EXPECT_EQ(getpgid(stub), stub);  // a group of its own
  // With no effects added, this is the one command a new service receives.
  EXPECT_EQ(log_.Commands(stub), std::vector<std::string>{kSoftReboot});
  EXPECT_TRUE(proxy_->isAlive());
  Out kind;
  EXPECT_EQ(Exchange(&kind), 0);
  EXPECT_EQ(kind, Out::Processed);
  EXPECT_EQ(qm::testkit::ReadFile(dir_.File("vst_boot_para.ini")),
            "[ser]\nctrl_ip=127.0.0.1\nctrl_port=" + std::to_string(ctrl_) + "\ndata_ip=127.0.0.1\ndata_port=" +
                std::to_string(data_) + "\n");
}

TEST_F(ServiceTest, LaunchEnvironmentPortsOneTo65535Replace) {
  const std::uint16_t env_port = FreePort();
  struct Case {
    std::string value;
    std::uint16_t ctrl;
  };
  // 0 and 70000 lie outside 1 to 65535 and abc is no number, so the configured port stays. The
  // variable changes while the proxy exists, so each start() has to read it afresh.
  const Case cases[] = {{"0", ctrl_}, {"70000", ctrl_}, {"abc", ctrl_}, {std::to_string(env_port), env_port}};
  for (const Case& c : cases) {
    setenv("QUILLMERE_DESK_VST_CTRL_PORT", c.value.c_str(), 1);
    ASSERT_EQ(proxy_->start(), 0) << c.value;
    EXPECT_EQ(log_.Ports(LastStub()), std::to_string(c.ctrl) + " " + std::to_string(data_)) << c.value;
    EXPECT_TRUE(proxy_->isAlive()) << c.value;
  }
}

TEST_F(ServiceTest, ServiceThatNeverAcceptsTimesOutThenAudioRetriesAfterThreeSeconds) {
  // In this mode the stub logs its start but opens no port, so connecting fails although the
  // process lives.
  setenv("QM_STUB_MODE", "idle", 1);
  const auto t0 = Clock::now();
  EXPECT_EQ(proxy_->start(), -3);
  // 11 attempts per socket with 9 pauses of 500 ms each, after 300 ms.
  EXPECT_GE(Clock::now() - t0, 9000ms);
  EXPECT_FALSE(proxy_->isAlive());
  const auto failed = Clock::now();
  // Ends 500 ms short of the 3 s interval, so that a late exchange does not cross it and trigger
  // the restart.
  while (Clock::now() - failed < 2500ms) {
    Out kind;
    EXPECT_EQ(Exchange(&kind), -2);
    EXPECT_EQ(kind, Out::PassedThrough);
    std::this_thread::sleep_for(kExchangeEvery);
  }
  EXPECT_EQ(log_.Starts().size(), 1u) << "restarted within 3 s of the failed start";
  while (log_.Starts().size() < 2 && Clock::now() - failed < 5000ms) {
    EXPECT_EQ(Exchange(), -2);
    std::this_thread::sleep_for(kExchangeEvery);
  }
  EXPECT_EQ(log_.Starts().size(), 2u) << "the audio path did not ask again";
}

TEST_F(ServiceTest, KilledServiceIsRestartedFromTheAudioPathAndGetsItsEffectsBack) {
  ASSERT_EQ(proxy_->start(), 0);
  const VstInfo seven = Info(7, {Float(0, 1.0f)});
  const VstInfo three = Info(3, {});
  // Effect 7 is added before 3, yet the replay expected below sends 3 first. Each effect comes
  // back as an add followed by its enabled state, so 7 returns disabled.
  ASSERT_EQ(proxy_->addVst(&seven), 0);
  ASSERT_EQ(proxy_->addVst(&three), 0);
  ASSERT_EQ(proxy_->enableVst(7, false), 0);
  ASSERT_TRUE(ExchangeUntilProcessed(1s));

  const pid_t first = LastStub();
  ASSERT_EQ(kill(first, SIGKILL), 0);
  std::vector<std::int32_t> results;
  ASSERT_TRUE(ExchangeUntilProcessed(10s, &results));
  // At least one failed exchange and the final successful one.
  ASSERT_GE(results.size(), 2u);
  EXPECT_EQ(results[0], -1);  // the exchange with the dead service
  const pid_t second = LastStub();
  EXPECT_NE(second, first);
  EXPECT_EQ(log_.Starts().size(), 2u);
  EXPECT_TRUE(Gone(first)) << "the dead service was not reaped";
  // Audio may flow again while the effects are still being sent.
  EXPECT_TRUE(log_.WaitCommands(second, 5, 5s));
  EXPECT_EQ(log_.Commands(second), (std::vector<std::string>{
                                       "0 12 030000000000000000000000",
                                       "2 5 0300000001",
                                       "0 24 07000000000000000100000000000000020000000000803f",
                                       "2 5 0700000000",
                                       kSoftReboot,
                                   }));
}

TEST_F(ServiceTest, StopEndsTheServiceAndNothingRestartsUntilStart) {
  ASSERT_EQ(proxy_->start(), 0);
  const pid_t first = LastStub();
  EXPECT_EQ(proxy_->stop(), 0);
  EXPECT_TRUE(Gone(first)) << "stopped service not ended and reaped";
  EXPECT_FALSE(proxy_->isAlive());
  const VstInfo late = Info(12, {});
  EXPECT_EQ(proxy_->addVst(&late), 0);  // reaches the service at the next start
  const auto stopped = Clock::now();
  // 3500 ms outlasts the 3 s after which the audio path asks again following a failed start, so an
  // unwanted restart would show in the log.
  while (Clock::now() - stopped < 3500ms) {
    Out kind;
    EXPECT_EQ(Exchange(&kind), -2);
    EXPECT_EQ(kind, Out::PassedThrough);
    std::this_thread::sleep_for(kExchangeEvery);
  }
  EXPECT_EQ(log_.Starts().size(), 1u);
  ASSERT_EQ(proxy_->start(), 0);
  EXPECT_EQ(log_.Commands(LastStub()),
            (std::vector<std::string>{"0 12 0c0000000000000000000000", "2 5 0c00000001", kSoftReboot}));
}

// Two starts asked for while a restart runs are served by one more launch,
// and neither returns the outcome of the restart that was already running.
TEST_F(ServiceTest, StartsAskedTogetherFoldIntoOneLaunch) {
  // Starting from 1 makes a result that was not written differ from the expected 0.
  std::int32_t a = 1, b = 1, c = 1;
  std::thread first([&] { a = proxy_->start(); });
  ASSERT_TRUE(log_.WaitStarts(1, 5s));  // the first restart is in its settling pause
  std::thread second([&] { b = proxy_->start(); });
  std::thread third([&] { c = proxy_->start(); });
  first.join();
  second.join();
  third.join();
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(c, 0);
  // One launch for the first call and one shared by the other two.
  EXPECT_EQ(log_.Starts().size(), 2u);
  EXPECT_TRUE(proxy_->isAlive());
}

TEST_F(ServiceTest, NoZombiesAfterTenRestarts) {
  ASSERT_EQ(proxy_->start(), 0);
  // Even rounds kill the stub and let the audio path restart it, odd rounds restart it through
  // start(). With the first start that makes 1 + 10 = 11 launches.
  for (int i = 0; i < 10; ++i) {
    if (i % 2 == 0) {
      ASSERT_EQ(kill(LastStub(), SIGKILL), 0);
      ASSERT_TRUE(ExchangeUntilProcessed(10s)) << "restart " << i;
    } else {
      ASSERT_EQ(proxy_->start(), 0) << "restart " << i;
    }
    EXPECT_EQ(vstproxy_test::OwnZombies(), 0) << "after restart " << i;
  }
  const auto starts = log_.Starts();
  EXPECT_EQ(starts.size(), 11u);
  // The last start is left out, because that stub is still running.
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) EXPECT_TRUE(Gone(starts[i])) << starts[i];
}

TEST_F(ServiceTest, ServiceThatNeverAnswersAudioCannotStallTheExchange) {
  setenv("QM_STUB_MODE", "mute", 1);
  ASSERT_EQ(proxy_->start(), 0);
  auto t0 = Clock::now();
  Out kind;
  EXPECT_EQ(Exchange(&kind), -1);
  EXPECT_LT(Clock::now() - t0, 1000ms) << "the 20 ms receive time-out did not hold";
  EXPECT_EQ(kind, Out::PassedThrough);
  // The service still runs: the next call waits for it up to 1 s, reconnects
  // and still passes through.
  t0 = Clock::now();
  EXPECT_EQ(Exchange(&kind), -1);
  // The lower bound proves that the call did wait for the service; 900 ms leaves some tolerance
  // below 1 s.
  EXPECT_GE(Clock::now() - t0, 900ms);
  EXPECT_EQ(kind, Out::PassedThrough);
  EXPECT_EQ(log_.Starts().size(), 1u);
  EXPECT_TRUE(proxy_->isAlive());  // control is unaffected
}
