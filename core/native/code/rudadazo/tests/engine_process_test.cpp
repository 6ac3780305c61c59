// The built QuillmereEngine, run as a child process in a private runtime
// folder with its shell's main mutex held by a helper process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine_run_support.h"
#include "platform/NamedObjects.h"
#include "rudadazo.grpc.pb.h"
#include "testkit/ScratchDir.h"

namespace {

using namespace engine_rpc;
using Clock = std::chrono::steady_clock;
using qm::testkit::ReadFile;

// `count` loopback TCP connections to `port` that never send a byte. The
// kernel completes them from the listen backlog whether or not the engine
// accepts them.
std::vector<int> IdleConnections(int port, int count) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    fds.push_back(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 && errno != EINPROGRESS)
      break;
  }
  return fds;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

// Whether the peer closed every one of `fds` (end of file or reset) before `limit`.
bool AllClosedByPeer(const std::vector<int>& fds, std::chrono::milliseconds limit) {
  std::vector<pollfd> open;
  for (int fd : fds) open.push_back({fd, POLLIN, 0});
  const auto end = Clock::now() + limit;
  while (!open.empty() && Clock::now() < end) {
    if (poll(open.data(), open.size(), 100) < 0 && errno != EINTR) return false;
    std::erase_if(open, [](const pollfd& p) {
      if (p.revents == 0) return false;
      char c;
      const ssize_t n = recv(p.fd, &c, 1, 0);
      return n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
    });
  }
  return open.empty();
}

// The "Max open files" soft and hard limits of `pid` as /proc shows them.
std::string OpenFileLimits(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return soft + " " + hard;
  }
  return "";
}

class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    // The audio core's test backend: no sound server is touched.
    run_.Backend({"output = Speakers (Test)"});
  }

  // A helper process that takes the shell's main mutex (of `runtime`, or
  // this test's runtime folder) and keeps it.
  pid_t HoldMainMutex(const std::string& runtime = "") {
    const pid_t pid = run_.HoldMainMutex(runtime);
    EXPECT_GT(pid, 0);
    return pid;
  }

  // Starts the engine; `files`, when given, is its open-file limit (soft and
  // hard) from before exec.
  pid_t StartEngine(const std::map<std::string, std::string>& extra = {}, const rlimit* files = nullptr) {
    const pid_t pid = run_.Launch(extra, files);
    EXPECT_GT(pid, 0);
    return pid;
  }

  int WaitExit(pid_t pid, std::chrono::milliseconds limit) { return run_.WaitExit(pid, limit); }
  std::string Token() const { return run_.Token(); }
  void ResetExitEvent() { ASSERT_TRUE(run_.ResetExitEvent()); }
  ::testing::AssertionResult LogInOrder(const std::vector<std::string>& lines) const {
    return run_.LogInOrder(lines);
  }
  std::shared_ptr<grpc::Channel> Channel() const { return run_.Channel(); }
  bool WaitServing(std::chrono::milliseconds limit = 10s) { return run_.WaitServing(limit); }
  // An empty request to `path` with `token` (empty: none).
  grpc::Status Raw(const std::string& path, const std::string& token, std::string* reply) {
    return run_.RawCall(path, "", reply, token);
  }
  std::string Log() const { return run_.Log(); }

  EngineRun run_;
  const std::string dir_ = run_.dir();
  const int port_ = run_.port();
};

TEST_F(Engine, WithoutAnyOutputEveryUnaryMethodAnswersNotReadyAndStreamsEndAtOnce) {
  // These serve an engine that is not ready (the mode is stored, the re-open
  // runs); their own tests cover them.
  const std::vector<std::string> serving = {"SetMode", "SetMode2", "ReopenSystem", "ReopenSystem2"};
  HoldMainMutex();
  StartEngine({{"QUILLMERE_AUDIO_TEST_BACKEND", dir_ + "/missing.conf"}});
  ASSERT_TRUE(WaitServing());
  const std::string token = Token();

  const auto* svc = rudadazo::Request::descriptor()->file()->service(0);
  auto* factory = google::protobuf::MessageFactory::generated_factory();
  int unary = 0;
  for (int i = 0; i < svc->method_count(); ++i) {
    const auto* m = svc->method(i);
    if (m->server_streaming()) continue;
    ++unary;
    if (std::find(serving.begin(), serving.end(), m->name()) != serving.end()) continue;
    std::string bytes;
    const grpc::Status s = Raw("/rudadazo.fmod/" + m->name(), token, &bytes);
    ASSERT_TRUE(s.ok()) << m->name() << ": " << s.error_message();
    std::unique_ptr<google::protobuf::Message> reply(factory->GetPrototype(m->output_type())->New());
    ASSERT_TRUE(reply->ParseFromString(bytes)) << m->name();
    const auto* code_field = reply->GetDescriptor()->FindFieldByName("code");
    ASSERT_NE(code_field, nullptr) << m->name();
    const uint64_t code = reply->GetReflection()->GetUInt64(*reply, code_field);
    EXPECT_EQ(code & 0xFFFF, 1u) << m->name();           // FAIL: not ready
    EXPECT_NE((code >> 16) & 0xFFFF, 0u) << m->name();   // with the check's line
  }
  EXPECT_EQ(unary, 104);

  auto stub = rudadazo::fmod::NewStub(Channel());
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-quillmere-token", token);
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  auto reader = stub->GetEvent2(&ctx, rudadazo::EmptyRequest2());
  rudadazo::EngineEvent2 ev;
  EXPECT_FALSE(reader->Read(&ev));
  EXPECT_TRUE(reader->Finish().ok());
}

TEST_F(Engine, ReadyOnTheTestBackendAndTornDownInOrder) {
  HoldMainMutex();
  const pid_t engine = StartEngine();
  ASSERT_TRUE(WaitServing());
  EXPECT_TRUE(LogInOrder({"[RUdadazo] VstService disabled for Desk runtime", "[RUdadazo] ready",
                          "gRPC server listening"}));

  // Ready: the frame lets the call through to its operation, and the event
  // stream stays open.
  {
    auto stub = rudadazo::fmod::NewStub(Channel());
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-quillmere-token", Token());
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    rudadazo::CommandReply2 reply;
    ASSERT_TRUE(stub->SetMode2(&ctx, rudadazo::ModeRequest2(), &reply).ok());
    EXPECT_NE(reply.code() & 0xFFFF, 1u);
  }
  {
    auto stub = rudadazo::fmod::NewStub(Channel());
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-quillmere-token", Token());
    ctx.set_deadline(std::chrono::system_clock::now() + 1s);
    auto reader = stub->GetEvent2(&ctx, rudadazo::EmptyRequest2());
    rudadazo::EngineEvent2 ev;
    if (!reader->Read(&ev)) {
      EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
    }
  }

  ResetExitEvent();
  EXPECT_EQ(WaitExit(engine, 8s), 0);
  EXPECT_TRUE(LogInOrder({"RUdadazoServer::Close() called", "[RUdadazo] file changer released",
                          "[RUdadazo] file player released", "[RUdadazo] audition player released",
                          "[RUdadazo] recorder released", "gRPC server cleaned up"}));
}

// The shell keeps its channel (and an event stream) while it asks the engine
// to stop, and gives it 1.5 s before it ends it.
TEST_F(Engine, ExitsItselfPromptlyWhileAClientKeepsItsConnection) {
  HoldMainMutex();
  const pid_t engine = StartEngine();
  ASSERT_TRUE(WaitServing());
  auto channel = Channel();
  auto stub = rudadazo::fmod::NewStub(channel);
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-quillmere-token", Token());
    rudadazo::CommandReply2 reply;
    ASSERT_TRUE(stub->SetMode2(&ctx, rudadazo::ModeRequest2(), &reply).ok());
  }
  grpc::ClientContext stream_ctx;
  stream_ctx.AddMetadata("x-quillmere-token", Token());
  stream_ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  auto reader = stub->GetEvent2(&stream_ctx, rudadazo::EmptyRequest2());
  std::this_thread::sleep_for(200ms);  // the stream is open on the engine's side

  const auto asked = std::chrono::steady_clock::now();
  ResetExitEvent();
  EXPECT_EQ(WaitExit(engine, 8s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms) << "the shell would have ended it";
  stream_ctx.TryCancel();
}

TEST_F(Engine, AnOutputThatFailsToOpenFallsBackToNoSoundAndIsReady) {
  qm::testkit::WriteFile(dir_ + "/failing.conf", std::string("output = Speakers (Test)\nfail-init = init\n"));
  HoldMainMutex();
  StartEngine({{"QUILLMERE_AUDIO_TEST_BACKEND", dir_ + "/failing.conf"}});
  ASSERT_TRUE(WaitServing());
  // The device's 51, then the silent output.
  EXPECT_TRUE(LogInOrder({"L(c=0x33, e=", "playing on no sound", "[RUdadazo] ready"}));
}

TEST_F(Engine, AnObjectNameLongerThanAFileNameStillWorks) {
  HoldMainMutex();
  const std::string name = "Global\\" + std::string(300, 'r');
  StartEngine({{"QUILLMERE_DESK_RUDADAZO_MUTEX", name}});
  ASSERT_TRUE(WaitServing());
  // The same object for every process: a second engine finds it taken.
  const pid_t second = StartEngine({{"QUILLMERE_DESK_RUDADAZO_MUTEX", name},
                                    {"QUILLMERE_DESK_GRPC_PORT", std::to_string(FreePort())}});
  EXPECT_EQ(WaitExit(second, 3s), 0);
  EXPECT_EQ(Count(Log(), "rudadazo.exe"), 1u);
  qm::platform::NamedMutex instance(name);
  ASSERT_TRUE(instance.IsOpen());
  EXPECT_EQ(instance.TryLock(), qm::platform::WaitResult::Timeout);
}

TEST_F(Engine, CallsWithoutTheTokenAreRefused) {
  HoldMainMutex();
  StartEngine();
  ASSERT_TRUE(WaitServing());
  std::string bytes;
  EXPECT_EQ(Raw("/rudadazo.fmod/SetMode2", "", &bytes).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(Raw("/rudadazo.fmod/SetMode", std::string(64, '0'), &bytes).error_code(),
            grpc::StatusCode::UNAUTHENTICATED);
  auto stub = rudadazo::fmod::NewStub(Channel());
  grpc::ClientContext ctx;
  auto reader = stub->GetEvent2(&ctx, rudadazo::EmptyRequest2());
  rudadazo::EngineEvent2 ev;
  EXPECT_FALSE(reader->Read(&ev));
  EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

TEST_F(Engine, SingleInstanceAndADeadPredecessor) {
  HoldMainMutex();
  const pid_t first = StartEngine();
  ASSERT_TRUE(WaitServing());
  const pid_t second = StartEngine({{"QUILLMERE_DESK_GRPC_PORT", std::to_string(FreePort())}});
  EXPECT_EQ(WaitExit(second, 3s), 0);

  kill(first, SIGKILL);
  EXPECT_NE(WaitExit(first, 3s), -1);
  const pid_t third = StartEngine();
  EXPECT_TRUE(WaitServing());
  EXPECT_EQ(WaitExit(third, 200ms), -1);  // still running
}

TEST_F(Engine, ClosesWhenNobodyHoldsOrTheHolderDies) {
  const pid_t alone = StartEngine();
  EXPECT_EQ(WaitExit(alone, 5s), 0);

  const pid_t holder = HoldMainMutex();
  const pid_t engine = StartEngine();
  ASSERT_TRUE(WaitServing());
  run_.Kill(holder);
  EXPECT_EQ(WaitExit(engine, 8s), 0);
  EXPECT_EQ(Count(Log(), "RUdadazoServer::Close() called"), 2u);  // once per engine
}

TEST_F(Engine, ExitEventResetStopsTheEngineAndIsSignalledAgain) {
  const pid_t holder = HoldMainMutex();
  const pid_t engine = StartEngine();
  ASSERT_TRUE(WaitServing());
  qm::platform::NamedEvent exit_event("Global\\orvena_quillmere_desk_rudadazo_exit", true, true);
  ASSERT_TRUE(exit_event.IsOpen());
  ASSERT_FALSE(exit_event.Created());
  ASSERT_TRUE(exit_event.IsSet());
  const auto t0 = Clock::now();
  exit_event.Reset();
  EXPECT_EQ(WaitExit(engine, 8s), 0);
  EXPECT_LT(Clock::now() - t0, 2s);
  EXPECT_TRUE(exit_event.IsSet());
  (void)holder;
}

TEST_F(Engine, BothWatchersFiringCloseOnce) {
  const pid_t holder = HoldMainMutex();
  const pid_t engine = StartEngine();
  ASSERT_TRUE(WaitServing());
  qm::platform::NamedEvent exit_event("Global\\orvena_quillmere_desk_rudadazo_exit", true, true);
  ASSERT_TRUE(exit_event.IsOpen());
  exit_event.Reset();
  kill(holder, SIGKILL);
  EXPECT_EQ(WaitExit(engine, 8s), 0);
  EXPECT_EQ(Count(Log(), "RUdadazoServer::Close() called"), 1u);
}

// The line the engine writes when it cannot serve: address in use, line 286.
constexpr const char* kPortTakenLine = "B(c=0x1, e=98, l=286) core\\native\\code\\rudadazo\\RUdadazoServer";

TEST_F(Engine, PortHeldByAnotherRpcServerEndsWithZeroAfterTheFailureLine) {
  HoldMainMutex();
  // An RPC server of another program, listening the library's way (with
  // port reuse, as the library does on Linux by default).
  grpc::AsyncGenericService other;
  grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port_), grpc::InsecureServerCredentials(), &bound);
  builder.RegisterAsyncGenericService(&other);
  auto cq = builder.AddCompletionQueue();
  std::unique_ptr<grpc::Server> holder = builder.BuildAndStart();
  ASSERT_TRUE(holder);
  ASSERT_EQ(bound, port_);

  const pid_t engine = StartEngine();
  EXPECT_EQ(WaitExit(engine, 5s), 0);
  holder->Shutdown();
  cq->Shutdown();
  void* tag;
  bool ok;
  while (cq->Next(&tag, &ok)) {
  }
  const std::string log = Log();
  EXPECT_NE(log.find(kPortTakenLine), std::string::npos) << log;
  EXPECT_EQ(log.find("gRPC server listening"), std::string::npos);
}

TEST_F(Engine, ASecondEngineOfAnotherRuntimeFolderCannotTakeThePort) {
  HoldMainMutex();
  StartEngine();
  ASSERT_TRUE(WaitServing());
  qm::testkit::ScratchDir other("qm-engine-2");
  HoldMainMutex(other.path());
  const pid_t second = StartEngine({{"XDG_RUNTIME_DIR", other.path()}, {"LOCALAPPDATA", other.path() + "/local"}});
  EXPECT_EQ(WaitExit(second, 5s), 0);
  const std::string log = ReadFile(other.path() + "/local/orvena/Quillmere/logs/QuillmereEngine.debug.log");
  EXPECT_NE(log.find(kPortTakenLine), std::string::npos) << log;
  EXPECT_EQ(log.find("gRPC server listening"), std::string::npos);
  EXPECT_TRUE(WaitServing());  // the first one still serves
}

TEST_F(Engine, PortTextIsReadFromTheEnvironment) {
  HoldMainMutex();
  StartEngine({{"QUILLMERE_DESK_GRPC_PORT", std::to_string(port_) + "x"}});
  EXPECT_TRUE(WaitServing());
}

// The engine's open-file limit in the tests below: both soft and hard, so its
// own raise to the hard limit cannot hide a fault.
constexpr rlim_t kEngineFiles = 256;

TEST_F(Engine, RaisesItsOpenFileLimitToTheHardOne) {
  HoldMainMutex();
  const rlimit files{kEngineFiles, 2 * kEngineFiles};
  const pid_t engine = StartEngine({}, &files);
  ASSERT_TRUE(WaitServing());
  EXPECT_EQ(OpenFileLimits(engine), "512 512");
}

TEST_F(Engine, PortServesAgainAfterMoreIdleConnectionsThanItsOpenFileLimit) {
  HoldMainMutex();
  const rlimit files{kEngineFiles, kEngineFiles};
  StartEngine({}, &files);
  ASSERT_TRUE(WaitServing());

  std::vector<int> idle = IdleConnections(port_, kEngineFiles + 64);
  ASSERT_EQ(idle.size(), kEngineFiles + 64);
  std::this_thread::sleep_for(1s);  // the engine takes what it can
  CloseAll(idle);
  EXPECT_TRUE(WaitServing(3s));

  // Again, and this time the connections stay open: the engine closes each
  // one itself (past its ceiling at once, the others when their handshake
  // time runs out) and serves while their owner still holds them.
  idle = IdleConnections(port_, kEngineFiles + 64);
  ASSERT_EQ(idle.size(), kEngineFiles + 64);
  EXPECT_TRUE(AllClosedByPeer(idle, 15s));
  EXPECT_TRUE(WaitServing(3s));
  CloseAll(idle);
}

}  // namespace
