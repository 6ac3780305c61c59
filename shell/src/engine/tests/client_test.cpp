// The RPC client against the in-process fake service.
#include "shell/engine/Client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/RpcToken.h"
#include "shell/testing/Env.h"
#include "shell/testing/FakeEngine.h"
#include "shell/testing/LogCapture.h"
#include "testkit/ScratchDir.h"

namespace qm::shell::engine {
namespace {

using namespace std::chrono_literals;
using testing::FakeEngineService;
using testing::FakeReply;

// Gives the serialized message bytes that FakeReply::Ok sends back as the scripted answer.
std::string Reply(std::uint64_t code) {
  rudadazo::CommandReply2 reply;
  reply.set_code(code);
  return reply.SerializeAsString();
}

// Each test begins and ends without a cached channel, because the channel would otherwise carry a
// connection to one test's fake service into the next test.
class Client : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("XDG_RUNTIME_DIR", scratch_.path());
    env_.Set("QUILLMERE_DESK_RPC_TOKEN_FILE", std::nullopt);
    InvalidateChannel();
  }
  void TearDown() override { InvalidateChannel(); }

  // The port reaches the client only through the environment, so this has to run before the call
  // that opens the connection.
  void UsePort(int port) { env_.Set("QUILLMERE_DESK_GRPC_PORT", std::to_string(port)); }

  // Goes through CallEngineResult, so a success is a JSON object with endpoint, code and codeText,
  // and a failure is the error sentence.
  static base::Result<base::Json> SetVoice(const std::string& name = "robot") {
    rudadazo::RealtimeVoiceRequest2 request;
    request.set_name(name);
    return CallEngineResult("SetVoice2", &rudadazo::fmod::Stub::SetVoice2, request);
  }

  // Keeps the order of logging, so tests can compare the whole list and thereby also prove that
  // nothing else was warned about.
  std::vector<std::string> RpcWarnings() const {
    std::vector<std::string> out;
    for (const auto& r : logs_.Records()) {
      if (r.target == kRpcTarget && r.level == logging::Level::Warn) out.push_back(r.message);
    }
    return out;
  }

  // Declared first and so destroyed last: XDG_RUNTIME_DIR points into this folder for as long as
  // env_ lives.
  qm::testkit::ScratchDir scratch_;
  testing::EnvGuard env_;
  testing::LogCapture logs_;
};

TEST_F(Client, PortTable) {
  const struct {
    std::optional<std::string> value;
    std::uint16_t port;
  } cases[] = {
      {std::nullopt, 45145}, {"", 45145},      {" 5000", 45145}, {"5000 ", 45145}, {"-1", 45145},
      {"65536", 45145},      {"abc", 45145},   {"\xff", 45145},  {"+", 45145},     {"5000", 5000},
      {"+5000", 5000},       {"65535", 65535}, {"0", 45145},     {"+0", 45145},    {"007", 7},
  };
  // The whole text must be a decimal number from 1 to 65535, with one leading plus allowed.
  // Anything else, including 0, spaces and 65536, gives the default 45145, while "007" is read as
  // 7.
  for (const auto& c : cases) {
    env_.Set("QUILLMERE_DESK_GRPC_PORT", c.value);
    EXPECT_EQ(EngineGrpcPort(), c.port) << (c.value ? "'" + *c.value + "'" : "unset");
  }
  EXPECT_EQ(EndpointText(45145), "http://127.0.0.1:45145");
}

TEST_F(Client, TwoCallsShareOneConnectionAndCarryTheToken) {
  FakeEngineService fake;
  ASSERT_TRUE(fake.Running());
  UsePort(fake.Port());
  // Only one reply is scripted. The second call gets the fake's default answer, which the check
  // below shows to be code 0.
  fake.Script("SetVoice2", FakeReply::Ok(Reply(5)));

  auto first = SetVoice("robot");
  ASSERT_TRUE(first) << first.error();
  auto second = SetVoice("echo");
  ASSERT_TRUE(second) << second.error();
  // The first call opens the connection and leaves it in the cache, and the second one finds it
  // there.
  EXPECT_EQ(fake.Connections(), 1u);

  const std::string endpoint = "http://127.0.0.1:" + std::to_string(fake.Port());
  EXPECT_EQ(base::CompactJson(first.value()), "{\"endpoint\":\"" + endpoint + "\",\"code\":5,\"codeText\":\"5\"}");
  EXPECT_EQ(base::CompactJson(second.value()), "{\"endpoint\":\"" + endpoint + "\",\"code\":0,\"codeText\":\"0\"}");

  // Read from the same runtime folder the client used, so this yields the token that was sent and
  // not a fresh one.
  const std::string token = platform::LoadOrCreateRpcToken();
  ASSERT_EQ(token.size(), 64u);
  const auto calls = fake.Calls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.method, "SetVoice2");
    // The iterator is asserted before it is dereferenced, so a call without the token fails
    // cleanly.
    auto it = call.metadata.find("x-quillmere-token");
    ASSERT_NE(it, call.metadata.end());
    EXPECT_EQ(it->second, token);
  }
  rudadazo::RealtimeVoiceRequest2 sent;
  ASSERT_TRUE(sent.ParseFromString(calls[1].request));
  EXPECT_EQ(sent.name(), "echo");

  // Kind 5 is logged once with its detail text; kind 0 is not.
  EXPECT_EQ(RpcWarnings(),
            std::vector<std::string>{"SetVoice2 returned QM_CODE 5 (0x5: kind 0x5 NOT_INIT, line 0, system error 0)"});
}

TEST_F(Client, ReplyCodesPassThroughExactly) {
  FakeEngineService fake;
  UsePort(fake.Port());
  // 2^53 + 1 is 9007199254740993, the first whole number a double cannot hold. A detour through a
  // double would turn it into 9007199254740992.
  const std::uint64_t big = (std::uint64_t{1} << 53) + 1;
  fake.Script("SetVoice2", FakeReply::Ok(Reply(0x10000)));
  fake.Script("SetVoice2", FakeReply::Ok(Reply(big)));
  fake.Script("SetVoice2", FakeReply::Ok(Reply(~std::uint64_t{0})));

  auto line_only = SetVoice();
  ASSERT_TRUE(line_only) << line_only.error();
  EXPECT_EQ(line_only.value()["code"], 65536u);
  EXPECT_EQ(line_only.value()["codeText"], "65536");
  EXPECT_TRUE(RpcWarnings().empty());

  auto above = SetVoice();
  ASSERT_TRUE(above);
  // Compared as text, since this is the form in which a lost digit would show.
  const std::string text = base::CompactJson(above.value());
  EXPECT_NE(text.find("\"code\":9007199254740993,\"codeText\":\"9007199254740993\""), std::string::npos) << text;
  auto all = SetVoice();
  ASSERT_TRUE(all);
  EXPECT_NE(base::CompactJson(all.value()).find("\"code\":18446744073709551615,\"codeText\":\"18446744073709551615\""),
            std::string::npos);
}

// A slow reply holds up no other call: both share the one connection.
TEST_F(Client, CallsRunSideBySideWithoutADeadline) {
  FakeEngineService fake;
  UsePort(fake.Port());
  // The reply is held back for 800 ms, which leaves time for the second call to start and finish.
  fake.Script("SetVoice2", FakeReply::Ok(Reply(1), 800ms));
  // Connecting beforehand puts the channel in the cache, so the two calls cannot race to open one
  // connection each.
  ASSERT_TRUE(ConnectEngine());
  std::optional<base::Result<base::Json>> slow;
  std::atomic<bool> slow_done{false};
  // The thread alone writes the result, and the test reads it only after the join; the atomic flag
  // is the one thing read earlier.
  std::thread caller([&] {
    slow.emplace(SetVoice());
    slow_done = true;
  });
  while (fake.Calls().empty()) std::this_thread::sleep_for(5ms);
  rudadazo::ModeRequest2 mode;
  mode.set_mode(5);
  auto quick = CallEngineResult("SetMode2", &rudadazo::fmod::Stub::SetMode2, mode);
  // Still false means the quick call returned while the first was waiting for its reply.
  EXPECT_FALSE(slow_done);
  caller.join();
  ASSERT_TRUE(quick) << quick.error();
  ASSERT_TRUE(*slow) << slow->error();
  EXPECT_EQ(slow->value()["code"], 1u);
  EXPECT_EQ(fake.Connections(), 1u);
}

TEST(ClientTexts, DetailTexts) {
  const struct {
    std::uint64_t code;
    const char* text;
  } cases[] = {
      {5, "QM_CODE 5 (0x5: kind 0x5 NOT_INIT, line 0, system error 0)"},
      {(std::uint64_t{5} << 32) | (2u << 16) | 1u,
       "QM_CODE 21474967553 (0x500020001: kind 0x1 FAIL, line 2, system error 5)"},
      {7, "QM_CODE 7 (0x7: kind 0x7 UNKNOWN, line 0, system error 0)"},
      {300, "QM_CODE 300 (0x12c: kind 0x12c UNKNOWN, line 0, system error 0)"},
      {16, "QM_CODE 16 (0x10: kind 0x10 WITHOUT_FREE_SPACE, line 0, system error 0)"},
      {0xffffffffffffffffull,
       "QM_CODE 18446744073709551615 (0xffffffffffffffff: kind 0xffff UNKNOWN, line 65535, system error 4294967295)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplyCodeText(c.code), c.text);
  // Quotes, newlines and control bytes are escaped, which keeps the status on a single log line.
  // The details are built with an explicit length of two bytes.
  EXPECT_EQ(StatusText(grpc::Status(grpc::StatusCode::INTERNAL, "say \"hi\"\n", std::string("\x01z", 2))),
            "status: Internal, message: \"say \\\"hi\\\"\\n\", details: \"\\x01z\", metadata: {}");
}

// Which failed statuses drop the shared channel: the next call then arrives
// on a new connection.
TEST_F(Client, CancelledUnknownAndUnavailableInvalidate) {
  const struct {
    grpc::StatusCode code;
    const char* name;
    bool invalidates;
  } cases[] = {
      {grpc::StatusCode::CANCELLED, "Cancelled", true},
      {grpc::StatusCode::UNKNOWN, "Unknown", true},
      {grpc::StatusCode::UNAVAILABLE, "Unavailable", true},
      {grpc::StatusCode::INTERNAL, "Internal", false},
      {grpc::StatusCode::UNAUTHENTICATED, "Unauthenticated", false},
      {grpc::StatusCode::INVALID_ARGUMENT, "InvalidArgument", false},
      {grpc::StatusCode::RESOURCE_EXHAUSTED, "ResourceExhausted", false},
  };
  for (const auto& c : cases) {
    // Together with the new fake this starts every case at zero connections, so the count below
    // belongs to this case alone.
    InvalidateChannel();
    FakeEngineService fake;
    UsePort(fake.Port());
    fake.Script("SetVoice2", FakeReply::Failing(c.code, "scripted"));
    auto failed = SetVoice();
    ASSERT_FALSE(failed) << c.name;
    // Only the start of the sentence is compared; whatever stands inside the metadata braces is
    // left open.
    EXPECT_EQ(failed.error().rfind(std::string("SetVoice2 RPC failed: status: ") + c.name +
                                       ", message: \"scripted\", details: \"\", metadata: {",
                                   0),
              0u)
        << failed.error();
    // This call has no script and succeeds. It arrives on a second connection if the failure
    // dropped the channel, and on the first one if it did not.
    ASSERT_TRUE(SetVoice()) << c.name;
    EXPECT_EQ(fake.Connections(), c.invalidates ? 2u : 1u) << c.name;
  }
}

TEST_F(Client, ReconnectsAfterUnavailableToARestartedEngine) {
  // Chosen up front so that the second service can listen on the same port, as a restarted engine
  // would.
  const int port = testing::FreeLoopbackPort();
  UsePort(port);
  auto fake = std::make_unique<FakeEngineService>(port);
  ASSERT_TRUE(fake->Running());
  ASSERT_TRUE(SetVoice());
  fake->Shutdown();

  // The Unavailable status is reported to this caller, and the call is not retried. It also drops
  // the channel, which lets the next call connect anew.
  auto failed = SetVoice();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("SetVoice2 RPC failed: status: Unavailable"), std::string::npos) << failed.error();

  fake = std::make_unique<FakeEngineService>(port);
  ASSERT_TRUE(fake->Running());
  auto again = SetVoice();
  ASSERT_TRUE(again) << again.error();
  // The counter belongs to the new service object, so the connection to the first one is not
  // included.
  EXPECT_EQ(fake->Connections(), 1u);
}

TEST_F(Client, ConnectFailuresNameTheEndpoint) {
  const int port = testing::FreeLoopbackPort();  // nobody listens
  UsePort(port);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(port);
  auto refused = ConnectEngine();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Cannot connect to rudadazo at " + endpoint + ": transport error");
  // A command that cannot connect passes on the connect error unchanged, without an "RPC failed"
  // prefix.
  auto command = SetVoice();
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error(), refused.error());
  // Logged once: the key "connect" is throttled.
  EXPECT_EQ(RpcWarnings(), std::vector<std::string>{refused.error()});

  // Port 0 means the default port, whose endpoint the sentence names.
  env_.Set("QUILLMERE_DESK_GRPC_PORT", "0");
  // Something may be listening on the default port of the machine, so only a failure is examined.
  auto zero = ConnectEngine();
  if (!zero) {
    EXPECT_NE(zero.error().find("http://127.0.0.1:45145: "), std::string::npos) << zero.error();
  }
}

TEST_F(Client, SilentListenerTimesOutAfterTwoSeconds) {
  testing::SilentListener silent;
  UsePort(silent.Port());
  const auto t0 = std::chrono::steady_clock::now();
  auto result = ConnectEngine();
  const auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "Cannot connect to rudadazo at http://127.0.0.1:" + std::to_string(silent.Port()) + ": timed out");
  // The window around two seconds allows for a timer that fires slightly early and for a slow
  // machine.
  EXPECT_GE(elapsed, 1900ms);
  EXPECT_LT(elapsed, 3500ms);
}

// A connect that completes after an invalidation serves its caller but does
// not enter the cache.
TEST_F(Client, ConnectBegunBeforeAnInvalidationIsNotCached) {
  FakeEngineService fake;
  // The client connects to the forwarder, which stands in front of the fake and counts what it
  // accepts. Holding the traffic for 600 ms keeps the connect unfinished while the cache is
  // invalidated.
  testing::DelayedForwarder slow(fake.Port(), 600ms);
  UsePort(slow.Port());

  std::optional<base::Result<EngineConnection>> raced;
  std::thread connect([&] { raced.emplace(ConnectEngine()); });
  // The connection is under way (its generation read) once it reaches the
  // forwarder, which holds it for the delay.
  while (slow.Accepted() == 0) std::this_thread::sleep_for(5ms);
  InvalidateChannel();
  connect.join();
  ASSERT_TRUE(*raced) << raced->error();

  // The stub is used directly, bypassing CallEngine, so the token has to be added by hand.
  grpc::ClientContext context;
  AddEngineToken(context);
  rudadazo::BoolValueReply2 reply;
  EXPECT_TRUE(raced->value().stub->GetEnableHearSelf2(&context, rudadazo::EmptyRequest2(), &reply).ok());
  EXPECT_EQ(slow.Accepted(), 1u);

  // Not cached: the next command connects again, and that one is kept.
  ASSERT_TRUE(SetVoice());
  // One connection from the raced connect and one from this command. The count then stays at two,
  // which shows that the second channel was cached.
  EXPECT_EQ(slow.Accepted(), 2u);
  ASSERT_TRUE(SetVoice());
  EXPECT_EQ(slow.Accepted(), 2u);
}

}  // namespace
}  // namespace qm::shell::engine
