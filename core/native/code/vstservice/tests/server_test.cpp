// The TCP server from a raw loopback client, in front of the real audio
// engine (in real time) with the test plug-ins: every command's reply and
// log line, the audio frames' bounds, the voice and effect readers seen
// through the audio, and the mends: control length cap, stalled clients,
// peers of another user.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ServiceFixture.h"
#include "WireClient.h"
#include "common/BufferSetter.h"
#include "testkit/ScratchDir.h"
#include "vstservice/FmodVstService.h"
#include "vstservice/VstServiceLog.h"
#include "vstservice/VstTcpServer.h"

using namespace servicetest;
using namespace qm::vstwire;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Samples per block, 960. As floats that is 3,840 bytes, so the two-block exchanges below carry
// 7,680 bytes.
constexpr int kBlock = PcmBlockQueue::kBlock;

// Payload builder: each value is appended as four bytes, low byte first, so U32s({99}) is the
// bytes 99, 0, 0, 0. Rows that need a single flag byte after the type add it by hand instead.
std::vector<std::uint8_t> U32s(std::initializer_list<std::uint32_t> values) {
  std::vector<std::uint8_t> out;
  for (std::uint32_t v : values) PutU32(out, v);
  return out;
}

// The float stands in for whichever value the kind needs: kind 2 keeps it, kind 1 truncates it
// (-7.0f becomes -7), and any other kind stores whether it is non-zero. An unknown kind such as 3
// is kept in the record as given, which the conversion test relies on.
VstParam Param(std::int32_t index, std::int32_t kind, float f) {
  VstParam p{};
  p.index = index;
  p.kind = kind;
  if (kind == 2) {
    p.value.f = f;
  } else if (kind == 1) {
    p.value.i = static_cast<std::int32_t>(f);
  } else {
    p.value.b = f != 0.0f;
  }
  return p;
}

// Encodes an effect description as the add command takes it: type, name length, name, parameter
// count, then the parameters. With no parameters the count is 0, and the plug-in runs at its
// defaults.
std::vector<std::uint8_t> Effect(std::uint32_t type, const std::string& name, std::vector<VstParam> params = {}) {
  std::vector<std::uint8_t> out;
  AppendEffect(out, type, name, params.data(), params.size());
  return out;
}

// The bytes are copied out because the buffer is gone when the function returns. EXPECT is used
// since gtest's ASSERT needs a function returning void.
std::vector<std::uint8_t> VoiceBytes(const VoiceRecord& v) {
  eu_buffer_setter b;
  EXPECT_TRUE(SerializeVoice(v, b));
  return std::vector<std::uint8_t>(b.data(), b.data() + b.length());
}

// Two equal 960-sample halves, so a whole block of delay does not change what
// comes back.
std::vector<float> Exchange() {
  std::vector<float> in(2 * kBlock);
  // The phase restarts at each block, so samples 0 and 960 are equal. The peak of 0.2 grows to 0.4
  // at the largest gain the tests expect, 2, and so stays well inside the range of -1 to 1.
  for (int i = 0; i < 2 * kBlock; ++i) in[i] = 0.2f * std::sin(0.05f * float(i % kBlock));
  return in;
}

// Gives each test its own scratch folder, log, effect chain and running server. Tests act as
// clients through real sockets and judge the server by replies, closed connections, returned audio
// and the log text.
class Server : public ::testing::Test {
 protected:
  // The log is running before the chain and the server come up, so what they write during start-up
  // is already captured.
  void SetUp() override {
    ASSERT_TRUE(VstServiceLog::Instance().Start(log_));
    ASSERT_EQ(chain_.Init(), 0u);
    Start({});
  }
  // The server is destroyed while the log is still running, so lines written during its shutdown
  // have somewhere to go.
  void TearDown() override {
    server_.reset();
    VstServiceLog::Instance().Stop();
  }
  // Also used by tests that need other options. The old server is destroyed before the new one is
  // built, so two servers never share chain_. Port 0 lets the system choose, so clients must read
  // CtrlPort() and DataPort() again after a restart.
  void Start(VstTcpServer::Options options) {
    server_.reset();
    server_ = std::make_unique<VstTcpServer>(&chain_, std::move(options));
    ASSERT_TRUE(server_->Init(0, 0));
    ASSERT_EQ(server_->Run(), 0);
  }
  std::string Log() const { return qm::testkit::ReadFile(log_); }
  // Polls because the server accepts and drops connections in its own time, after the client's
  // call has returned. The count includes the two sockets that are there with no client at all.
  bool WaitSockets(std::size_t n) {
    for (auto end = Clock::now() + 3s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
      if (server_->SocketCount() == n) return true;
    }
    return false;
  }
  // Exchanges the test block until it comes back times `gain`; false after 3 s.
  bool ComesBackTimes(WireClient& data, float gain) {
    const std::vector<float> in = Exchange();
    std::vector<float> out;
    auto next = Clock::now();
    // The limit is fixed once, before `next` starts to move. Sleeping until an absolute time keeps
    // the pace at 40 ms however long an exchange took.
    for (const auto end = next + 3s; Clock::now() < end; std::this_thread::sleep_until(next)) {
      next += 40ms;  // the engine's pace: two blocks per exchange
      if (!data.Audio(in, out)) return false;
      bool match = true;
      // Stops at the first sample that is off by 1e-5 or more. It reads as many samples from `out`
      // as were sent, so it relies on a reply of equal length.
      for (std::size_t i = 0; i < in.size() && match; ++i) match = std::fabs(out[i] - gain * in[i]) < 1e-5f;
      if (match) return true;
    }
    return false;
  }

  // Declared first because log_ takes its path from it during construction.
  Folders folders_;
  std::string log_ = folders_.Scratch().File("service.log");
  // Must stay above server_: members are destroyed in reverse order, and the server holds a
  // pointer to this chain.
  FmodVstService chain_;
  std::unique_ptr<VstTcpServer> server_;
};

// Runs the table over one connection, so the rows build on each other: the gain added by the first
// row is what the enable, parameter and head rows act on, until "remove" takes it out. Moving a
// row can change the replies after it. In these rows -2 answers a payload that is too short or
// malformed, -3 a name too long to convert, and -1 a failed operation, an absent effect or an
// unknown command.
TEST_F(Server, RepliesToEveryCommand) {
  WireClient ctrl(server_->CtrlPort());
  ASSERT_TRUE(ctrl.Open());
  const std::string gain = "vst\\gain.dll";
  std::vector<std::uint8_t> add = Effect(kGain, gain, {Param(0, 2, 0.25f)});
  std::vector<std::uint8_t> cut = add;
  // One byte is missing from the last parameter, so the announced count no longer fits the
  // payload.
  cut.pop_back();
  std::vector<std::uint8_t> longName = U32s({kGain, kMaxNameBytes});
  // The 512 name bytes and the four-byte count are really there, so the refusal comes from the
  // name limit and not from missing data.
  longName.resize(longName.size() + kMaxNameBytes + 4, 'a');
  std::vector<std::uint8_t> enable6 = U32s({kGain});
  // After the four-byte type comes the flag 1 for enable, then a sixth byte that must not matter.
  enable6.insert(enable6.end(), {1, 7});
  std::vector<std::uint8_t> setParam = U32s({kGain, 0});
  // Type, index and value make 12 bytes; the short row drops the last one and sends 11.
  PutF32(setParam, 0.125f);
  const std::vector<std::uint8_t> soft(kSoftRebootPayload, kSoftRebootPayload + sizeof kSoftRebootPayload);
  const std::vector<std::uint8_t> voice = VoiceBytes(*Voice({Entry(kGain, kGainFile, {{0, 0.25f}})}));

  struct Case {
    const char* what;
    std::uint32_t command;
    std::vector<std::uint8_t> payload;
    std::int32_t reply;
  };
  // Absent effects are not treated alike: remove, info, get and set parameter answer -1, while
  // disable and move to head answer 0 because there is nothing to do. The names of 259 and 258
  // characters sit on either side of the conversion limit: the first gives -3, the second converts
  // and then fails to load with -1.
  const Case cases[] = {
      {"add the gain", VST_PT_ADD, add, 0},
      {"add one byte short", VST_PT_ADD, cut, -2},
      {"add without payload", VST_PT_ADD, {}, -2},
      {"add with name length 512", VST_PT_ADD, longName, -2},
      {"add a name of 259 characters", VST_PT_ADD, Effect(kGain, std::string(259, 'n')), -3},
      {"add a file that is not there", VST_PT_ADD, Effect(kDelay + 10, std::string(258, 'n')), -1},
      {"add type 37", VST_PT_ADD, Effect(37, ""), -1},
      {"remove short", VST_PT_REMOVE, {1, 2, 3}, -2},
      {"remove absent", VST_PT_REMOVE, U32s({99}), -1},
      {"enable short", VST_PT_ENABLE, U32s({kGain}), -2},
      {"enable, sixth byte ignored", VST_PT_ENABLE, enable6, 0},
      {"disable absent", VST_PT_ENABLE, {99, 0, 0, 0, 0}, 0},
      {"disable", VST_PT_ENABLE, {kGain, 0, 0, 0, 0}, 0},
      {"enable again", VST_PT_ENABLE, {kGain, 0, 0, 0, 1}, 0},
      {"set param short", VST_PT_SET_PARAM, std::vector<std::uint8_t>(setParam.begin(), setParam.end() - 1), -2},
      {"set param", VST_PT_SET_PARAM, setParam, 0},
      {"set param absent", VST_PT_SET_PARAM, U32s({99, 0, 0}), -1},
      {"head short", VST_PT_MOVE_TO_HEAD, {}, -2},
      {"head", VST_PT_MOVE_TO_HEAD, U32s({kGain}), 0},
      {"head absent: nothing to move", VST_PT_MOVE_TO_HEAD, U32s({99}), 0},
      {"info short", VST_PT_GET_INFO, {1, 2, 3}, -2},
      {"info absent", VST_PT_GET_INFO, U32s({99}), -1},
      {"param short", VST_PT_GET_PARAM, U32s({kGain}), -2},
      {"param absent", VST_PT_GET_PARAM, U32s({99, 0}), -1},
      {"remove", VST_PT_REMOVE, U32s({kGain}), 0},
      {"ping with a payload", VST_PT_PING, U32s({1, 2}), 0},
      {"set voice", VST_PT_SET_VOICE, voice, 0},
      {"clear buffers", VST_PT_CLEAR_BUFFERS, {}, 0},
      {"clear voice", VST_PT_CLEAR_VOICE, {}, 0},
      {"soft reboot", VST_PT_SOFT_REBOOT, soft, 0},
      {"command 12", 12, {}, -1},
      {"command 0xFFFFFFFF", 0xFFFFFFFFu, U32s({1}), -1},
  };
  for (const Case& c : cases) {
    const std::optional<std::int32_t> r = ctrl.Command(c.command, c.payload);
    // Without a reply the connection is lost, and the remaining rows would say nothing.
    ASSERT_TRUE(r.has_value()) << c.what;
    EXPECT_EQ(*r, c.reply) << c.what;
  }
  const std::string log = Log();
  // Searched for anywhere in the log, in no particular order. Strings that end in "error code: "
  // leave the number itself open.
  for (const char* line : {"[VstTcpServer::ProcessCommand] starting, cmd_no=0, cmd_len=", "DeserializeVstInfo failed",
                           "ConvertVstInfoToVCVST failed, type: 40", "AddDsp failed, type: 37, error code: ",
                           "VST_PT_REMOVE command parameter invalid, cmd_len: 3",
                           "VST plugin removal failed, type: 99, error code: ",
                           "VstTcpServer: VST_PT_ENABLE invalid cmd_len=4",
                           "VstTcpServer: EnableDsp skipped, type=99 not found (already disabled)"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(Server, QueriesAnswerAfterTheirResult) {
  // The chain names the file of its voice's entries.
  WireClient ctrl(server_->CtrlPort());
  ASSERT_EQ(ctrl.Command(VST_PT_SET_VOICE, VoiceBytes(*Voice({Entry(kGain, kGainFile, {{0, 0.25f}})}))), 0);
  std::vector<std::uint8_t> answer;
  // The last argument is the number of answer bytes expected after the result, here one float. A
  // refused query sends the result alone, as the absent rows of the command table show.
  ASSERT_EQ(ctrl.Command(VST_PT_GET_PARAM, U32s({kGain, 0}), &answer, 4), 0);
  EXPECT_EQ(GetF32(answer.data()), 0.25f);

  // The description: 12 fixed bytes, the name, one parameter.
  const std::string name = "vst\\gain.dll";
  // The size is 12 fixed bytes (type, name length, parameter count), 12 for the name and 12 for
  // the parameter: 36 in total.
  ASSERT_EQ(ctrl.Command(VST_PT_GET_INFO, U32s({kGain}), &answer, 12 + name.size() + 12), 0);
  VstInfo info;
  ASSERT_TRUE(DecodeEffect(answer.data(), static_cast<std::uint32_t>(answer.size()), info));
  EXPECT_EQ(info.type, std::int32_t(kGain));
  EXPECT_EQ(std::string(info.name), name);
  ASSERT_EQ(info.count, 1u);
  EXPECT_EQ(info.params[0].index, 0);
  EXPECT_EQ(info.params[0].kind, 2);
  EXPECT_EQ(info.params[0].value.f, 0.25f);
  // Nothing else follows: the next exchange lines up.
  EXPECT_EQ(ctrl.Command(VST_PT_PING, {}), 0);
}

TEST_F(Server, ARepeatedIndexKeepsTheLastValue) {
  WireClient ctrl(server_->CtrlPort()), data(server_->DataPort());
  // The value 0.125 for index 0 comes back as a gain of 0.5, as in the voice records below, so the
  // match means the second value replaced the first.
  ASSERT_EQ(ctrl.Command(VST_PT_ADD, Effect(kGain, "vst\\gain.dll", {Param(0, 2, 0.5f), Param(0, 2, 0.125f)})), 0);
  EXPECT_TRUE(ComesBackTimes(data, 0.5f));
}

TEST_F(Server, VoiceRecordsAreReadLeniently) {
  // The fixed part; then entries of the gain.
  const VoiceRecord empty;
  const std::vector<std::uint8_t> fixed = VoiceBytes(empty);
  // With no entries the record is just its fixed part, 3,709 bytes. Everything appended below
  // starts at that offset.
  ASSERT_EQ(fixed.size(), VoiceRecord::kFixedBytes);
  const std::vector<std::uint8_t> full = VoiceBytes(*Voice({Entry(kGain, kGainFile, {{0, 0.125f}})}));
  // Skips the fixed part and the entry's four-byte length, leaving the bare entry: 1,044 fixed
  // bytes and one parameter of 20, or 1,064.
  const std::vector<std::uint8_t> entry(full.begin() + long(fixed.size()) + 4, full.end());
  ASSERT_EQ(entry.size(), VCVST::kFixedLength + VCVST::kParamBytes);
  // `announced` is written as the entry's length, and `length` is how many of its bytes follow.
  // `length` must not exceed the 1,064 bytes of `entry`.
  auto withEntry = [&](std::uint32_t length, std::uint32_t announced) {
    std::vector<std::uint8_t> v = fixed;
    PutU32(v, announced);
    v.insert(v.end(), entry.begin(), entry.begin() + length);
    return v;
  };
  std::vector<std::uint8_t> oversize = fixed;
  PutU32(oversize, 0xFFFFFFF0u);  // past the end: an empty entry, then the next length
  // The reader goes on right after the bad length, so this is taken as the length of a second,
  // valid entry.
  PutU32(oversize, std::uint32_t(entry.size()));
  oversize.insert(oversize.end(), entry.begin(), entry.end());
  std::vector<std::uint8_t> trailing = fixed;
  // Three bytes cannot hold a four-byte length, so they must be ignored: 3,709 + 3 = 3,712.
  trailing.insert(trailing.end(), {1, 2, 3});

  struct Case {
    const char* what;
    std::vector<std::uint8_t> record;
    float gain;  // what comes back: 1 without the effect, 2 at its default, 0.5 with the parameter
  };
  // At 1,063 bytes the parameter has 19 of its 20 bytes and is dropped, but the effect itself
  // still loads and runs at its default gain of 2.
  const Case cases[] = {
      {"3,709 bytes: no entries", fixed, 1.0f},
      {"3,712 bytes: no entries", trailing, 1.0f},
      {"entry of 1,044 bytes: no parameters", withEntry(1044, 1044), 2.0f},
      {"entry of 1,063 bytes: no parameters", withEntry(1063, 1063), 2.0f},
      {"entry of 1,064 bytes: one parameter", withEntry(1064, 1064), 0.5f},
      {"an oversize entry, then the real one", oversize, 0.5f},
  };
  WireClient ctrl(server_->CtrlPort()), data(server_->DataPort());
  for (const Case& c : cases) {
    ASSERT_EQ(ctrl.Command(VST_PT_CLEAR_VOICE, {}), 0);
    // Each case starts without the voice and the gain; otherwise the third case's gain of 2 could
    // pass for the fourth's. The reply only has to arrive, as -1 is normal when no gain is loaded.
    ASSERT_EQ(ctrl.Command(VST_PT_REMOVE, U32s({kGain})).has_value(), true);
    ASSERT_EQ(ctrl.Command(VST_PT_SET_VOICE, c.record), 0) << c.what;
    EXPECT_TRUE(ComesBackTimes(data, c.gain)) << c.what;
  }
}

TEST_F(Server, AudioFramesWithinTheirBounds) {
  // 7,680 bytes are two blocks, through the chain (a gain of 2 at its default).
  WireClient ctrl(server_->CtrlPort());
  ASSERT_EQ(ctrl.Command(VST_PT_ADD, Effect(kGain, "vst\\gain.dll")), 0);
  {
    WireClient data(server_->DataPort());
    EXPECT_TRUE(ComesBackTimes(data, 2.0f));
    std::vector<float> one(kBlock, 0.25f), out;
    // A single block is a valid frame too, not just the two that the helper sends.
    EXPECT_TRUE(data.Audio(one, out));
  }
  struct Case {
    const char* what;
    std::uint32_t count;
    std::size_t sent;  // payload bytes sent before the service must close
    bool logged;       // the invalid-size line
  };
  // The cap of 1,048,576 bytes passes the length check and is read in full, yet it is not a whole
  // number of blocks: 273 × 3,840 is 1,048,320, which leaves 256 over. One byte more is refused
  // from the count alone, so no payload is sent and the size line is not logged.
  const Case cases[] = {
      {"0 bytes", 0, 0, false},
      {"1,048,577 bytes: refused before reading", kMaxAudioBytes + 1, 0, false},
      {"3,841 bytes", kAudioBlockBytes + 1, kAudioBlockBytes + 1, true},
      {"1,048,576 bytes: read, then refused", kMaxAudioBytes, kMaxAudioBytes, true},
  };
  for (const Case& c : cases) {
    // A new connection for each case, since the service closes the one before.
    WireClient data(server_->DataPort());
    ASSERT_TRUE(data.SendU32(c.count));
    if (c.sent) {
      // The temporary vector lives until the end of the full expression, so its bytes stay valid
      // while Send runs.
      ASSERT_TRUE(data.Send(std::vector<std::uint8_t>(c.sent).data(), c.sent)) << c.what;
    }
    EXPECT_TRUE(data.ClosedByPeer()) << c.what;
    // The comma makes the number match in full, not as the start of a longer one.
    const std::string line = "invalid payload size=" + std::to_string(c.count) + ",";
    EXPECT_EQ(Log().find(line) != std::string::npos, c.logged) << c.what;
  }
  EXPECT_NE(Log().find("onData: ProcessAudioData failed, ret=-2, in_len=3841, closing socket"), std::string::npos);
}

TEST_F(Server, AClientThatLeavesMidRequestIsForgotten) {
  // With no client there are two sockets. Each client raises the count to three, and it must fall
  // back to two once the client has gone.
  ASSERT_TRUE(WaitSockets(2));
  struct Case {
    const char* what;
    bool ctrl;
    std::vector<std::uint8_t> bytes;
  };
  // Each row leaves the server waiting for more: 10 payload bytes, the last five of an eight-byte
  // header, or 3,840 bytes of samples.
  const Case cases[] = {
      {"control header, no payload", true, U32s({VST_PT_SET_VOICE, 10})},
      {"half a control header", true, {5, 0, 0}},
      {"audio count, no samples", false, U32s({kAudioBlockBytes})},
  };
  for (const Case& c : cases) {
    WireClient client(c.ctrl ? server_->CtrlPort() : server_->DataPort());
    // Waits for the connection to be counted first. Otherwise the check for two sockets after
    // Close could pass before the server had even accepted the client.
    ASSERT_TRUE(WaitSockets(3)) << c.what;
    ASSERT_TRUE(client.Send(c.bytes.data(), c.bytes.size()));
    client.Close();
    EXPECT_TRUE(WaitSockets(2)) << c.what;
  }
}

TEST_F(Server, AControlLengthAboveTheCapClosesTheSocket) {
  // Besides one byte above the cap, two lengths near the 32-bit limit: adding the eight-byte
  // header to them in 32 bits would wrap to 0 and 7, and both would look small.
  for (std::uint32_t length : {VstTcpServer::kMaxCtrlPayload + 1, 0xFFFFFFF8u, 0xFFFFFFFFu}) {
    WireClient ctrl(server_->CtrlPort());
    std::uint8_t header[kCtrlHeaderBytes];
    EncodeCtrlHeader(header, VST_PT_SET_VOICE, length);
    // No payload follows, so the close must come from the announced length alone.
    ASSERT_TRUE(ctrl.Send(header, sizeof header));
    EXPECT_TRUE(ctrl.ClosedByPeer()) << length;
  }
  EXPECT_NE(Log().find("payload length 1048577 above 1048576, closing socket"), std::string::npos);
  // A payload at the cap is read and answered.
  WireClient ctrl(server_->CtrlPort());
  EXPECT_EQ(ctrl.Command(VST_PT_PING, std::vector<std::uint8_t>(VstTcpServer::kMaxCtrlPayload)), 0);
}

TEST_F(Server, AStalledClientDoesNotStopTheAudio) {
  VstTcpServer::Options options;
  // Longer than the 400 ms of exchanges below, so the stalled client is still connected during all
  // of them.
  options.stallTimeout = 500ms;
  Start(options);
  WireClient stalled(server_->CtrlPort()), data(server_->DataPort());
  std::uint8_t header[kCtrlHeaderBytes];
  // Announces 100 payload bytes that are never sent.
  EncodeCtrlHeader(header, VST_PT_SET_VOICE, 100);
  ASSERT_TRUE(stalled.Send(header, sizeof header));
  const std::vector<float> in = Exchange();
  std::vector<float> out;
  const auto begin = Clock::now();
  for (int k = 0; k < 10; ++k) {  // 400 ms of exchanges while it stalls
    const auto t0 = Clock::now();
    ASSERT_TRUE(data.Audio(in, out)) << k;
    // An exchange held up behind the stalled request would take far longer than this, up to the
    // 500 ms limit.
    EXPECT_LT(Clock::now() - t0, 100ms) << k;
    std::this_thread::sleep_until(begin + (k + 1) * 40ms);
  }
  EXPECT_TRUE(stalled.ClosedByPeer(2s));
  EXPECT_NE(Log().find("its request stalled for more than 500 ms"), std::string::npos);
  // The timeout removed the stalled client only; the audio connection still works.
  EXPECT_TRUE(data.Audio(in, out));
}

TEST_F(Server, OnlyPeersOfTheServicesUserAreServed) {
  struct Case {
    const char* what;
    // Empty when the owner of the other end cannot be determined. That is refused just like a
    // foreign uid.
    std::optional<uid_t> uid;
    bool served;
  };
  const Case cases[] = {
      {"another uid", ::geteuid() + 1, false},
      {"not found", std::nullopt, false},
      {"own uid", ::geteuid(), true},
  };
  for (const Case& c : cases) {
    VstTcpServer::Options options;
    // Atomic because the callback may run on a server thread while the test reads the count.
    std::atomic<int> asked{0};
    options.peerUid = [&](const sockaddr_in& local, const sockaddr_in& peer) {
      ++asked;
      EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
      EXPECT_NE(ntohs(peer.sin_port), 0);
      return c.uid;
    };
    Start(options);
    WireClient ctrl(server_->CtrlPort());
    // A refused peer gets no reply at all, not an error code.
    EXPECT_EQ(ctrl.Command(VST_PT_PING, {}).has_value(), c.served) << c.what;
    EXPECT_EQ(asked.load(), 1) << c.what;
    // The callback refers to `asked` and `c`, which end with this iteration, so the server must be
    // gone before they are.
    server_.reset();
  }
  EXPECT_NE(Log().find("refused connection from 127.0.0.1:"), std::string::npos);
}

TEST_F(Server, EveryConnectionIsServed) {
  // Two clients on each port take turns for three rounds. The error reply to `b` must not disturb
  // the others, and no connection may wait for another to close.
  WireClient a(server_->CtrlPort()), b(server_->CtrlPort()), d1(server_->DataPort()), d2(server_->DataPort());
  const std::vector<float> in = Exchange();
  std::vector<float> out;
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(a.Command(VST_PT_PING, {}), 0);
    EXPECT_EQ(b.Command(12, {}), -1);
    EXPECT_TRUE(d1.Audio(in, out));
    EXPECT_TRUE(d2.Audio(in, out));
  }
}

// Tests the decoder directly. The length passed in decides how much may be read, not the size of
// the buffer behind it.
TEST(EffectDescription, FitsItsLengthOrIsRefused) {
  // The limit is 64 parameters. They share index 1, and the decoder still counts 64: repeated
  // indices are merged later, in the conversion to VCVST.
  std::vector<VstParam> params(kMaxEffectParams, Param(1, 2, 0.5f));
  const std::vector<std::uint8_t> full = Effect(40, "x.dll", params);
  std::vector<std::uint8_t> longer = full;
  longer.insert(longer.end(), {0xAB, 0xCD});
  std::vector<std::uint8_t> over = U32s({40, 0, kMaxEffectParams + 1});
  // Room for 65 parameters is really there, so the refusal is due to the count and not to missing
  // bytes.
  over.resize(over.size() + (kMaxEffectParams + 1) * kEffectParamBytes);
  std::vector<std::uint8_t> name511 = U32s({40, kMaxNameBytes - 1});
  // The longest name accepted, one byte under the 512 that the server refuses.
  name511.resize(name511.size() + kMaxNameBytes - 1, 'n');
  PutU32(name511, 0);
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::uint32_t length;
    bool ok;
  };
  // The last two rows announce a name longer than the four bytes left. With 0xFFFFFFFF, adding the
  // eight bytes before the name in 32 bits would wrap to 7 and seem to fit.
  const Case cases[] = {
      {"64 parameters ending at the length", full, std::uint32_t(full.size()), true},
      {"one byte less", full, std::uint32_t(full.size() - 1), false},
      {"bytes beyond it are ignored", longer, std::uint32_t(longer.size()), true},
      {"65 parameters", over, std::uint32_t(over.size()), false},
      {"a name of 511 bytes", name511, std::uint32_t(name511.size()), true},
      {"7 bytes", U32s({40, 0}), 7, false},
      {"a name length past the end", U32s({40, 100, 0}), 12, false},
      {"name length 0xFFFFFFFF", U32s({40, 0xFFFFFFFFu, 0}), 12, false},
  };
  for (const Case& c : cases) {
    VstInfo info;
    EXPECT_EQ(DecodeEffect(c.bytes.data(), c.length, info), c.ok) << c.what;
  }
  VstInfo info;
  // The input is 12 fixed bytes, 5 for the name and 64 × 12 for the parameters, 785 in total.
  // Checking the last parameter shows that the reader stayed aligned to the end.
  ASSERT_TRUE(DecodeEffect(full.data(), std::uint32_t(full.size()), info));
  EXPECT_STREQ(info.name, "x.dll");
  EXPECT_EQ(info.count, kMaxEffectParams);
  EXPECT_EQ(info.params[63].value.f, 0.5f);
}

TEST(PeerUid, FoundByTheConnectionsTwoEnds) {
  // 127.0.0.1:11034 serving 127.0.0.1:40000 (0x9C40), each end's line.
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:2B1A 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0\n"
      "   1: 0100007F:2B1A 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 2 1 0\n"
      "   2: 0100007F:9C40 0100007F:2B1A 01 00000000:00000000 00:00000000 00000000  1234        0 3 1 0\n";
  sockaddr_in local{}, peer{};
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = htons(11034);
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer.sin_port = htons(40000);
  // The client's own line has the ends swapped: its local address is our peer. Matching them
  // unswapped would find the serving side's line and return 1000.
  EXPECT_EQ(FindPeerUid(table, local, peer), std::optional<uid_t>(1234));
  peer.sin_port = htons(40001);
  // No line has port 40001 (9C41), so the result is empty. The listening line on the same local
  // port must not stand in for it.
  EXPECT_EQ(FindPeerUid(table, local, peer), std::nullopt);
}

TEST(ConvertVstInfo, NameLengthKindsAndRepeatedIndices) {
  VstInfo info{};
  info.type = 40;
  info.count = 5;
  info.params[0] = Param(3, 0, 1.0f);
  info.params[1] = Param(4, 1, -7.0f);
  info.params[2] = Param(5, 2, 0.5f);
  info.params[3] = Param(6, 3, 0.5f);  // no such kind: skipped
  info.params[4] = Param(5, 2, 0.75f);
  VCVST out;
  // Leftovers from an earlier use: a parameter under key 99 and filled presets. The checks below
  // show that the conversion clears both.
  out.params[99] = {};
  std::memset(out.presets, 'x', sizeof out.presets);
  ASSERT_TRUE(ConvertVstInfoToVCVST(info, out));
  EXPECT_EQ(out.type, 40u);
  EXPECT_EQ(out.file[0], 0);
  EXPECT_EQ(out.presets[0], 0);
  // Of the five inputs, kind 3 is skipped and index 5 appears twice, which leaves keys 3, 4 and 5.
  // The later 0.75 replaces 0.5.
  ASSERT_EQ(out.params.size(), 3u);
  EXPECT_TRUE(out.params[3].AsBool());
  EXPECT_EQ(out.params[4].AsInt(), -7);
  EXPECT_EQ(out.params[5].AsFloat(), 0.75f);
  EXPECT_EQ(out.params[5].kind, 2u);
  EXPECT_EQ(out.params[5].key, 5u);

  // 258 comes last on purpose: `out` then holds the successful conversion that is checked after
  // the loop.
  for (std::size_t n : {259u, 258u}) {
    // Without clearing, the 258-character pass would still find the 259th 'n' of the pass before
    // it.
    std::memset(info.name, 0, sizeof info.name);
    std::memset(info.name, 'n', n);
    EXPECT_EQ(ConvertVstInfoToVCVST(info, out), n == 258) << n;
  }
  EXPECT_EQ(out.file[257], u'n');
  EXPECT_EQ(out.file[258], 0);
  // The length counts UTF-16 units: 255 two-byte characters (510 bytes) fit.
  std::string wide;
  // C3 A9 is the UTF-8 form of U+00E9, one UTF-16 unit. Counted as bytes, 510 would be well over
  // the limit of 258.
  for (int i = 0; i < 255; ++i) wide += "\xC3\xA9";
  std::memset(info.name, 0, sizeof info.name);
  std::memcpy(info.name, wide.data(), wide.size());
  ASSERT_TRUE(ConvertVstInfoToVCVST(info, out));
  EXPECT_EQ(out.file[0], u'\u00E9');
}

}  // namespace
