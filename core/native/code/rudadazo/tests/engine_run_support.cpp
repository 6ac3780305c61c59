/*
 * Launches the engine in a scratch folder, waits until it answers a gRPC probe, and offers typed
 * and raw calls, log searches, exit control and memory figures. The constructor fixes folder, port
 * and environment; Start holds the mutex, launches and polls, and a successful probe stores the
 * channel and stub that later calls use. Started processes are listed in children_, and code that
 * reaps one takes it off the list, because End signals every id still there. EngineRpc wraps one
 * such run per test and searches its captured errors once the engine has ended.
 */
#include "engine_run_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/generic/generic_stub.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/DeviceGuid.h"
#include "platform/NamedObjects.h"

extern char** environ;

namespace engine_rpc {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Members initialise in declaration order, so scratch_ has to stay declared before dir_. The
// setenv below affects the whole process: with several runs alive, the one constructed last
// decides where this process looks up named objects.
EngineRun::EngineRun() : dir_(scratch_.path()), port_(FreePort()) {
  env_ = {
      {"XDG_RUNTIME_DIR", dir_},
      {"LOCALAPPDATA", dir_ + "/local"},
      {"TMPDIR", dir_},
      {"QUILLMERE_DESK_PROGRAM_DATA_DIR", dir_ + "/programdata"},
      {"QUILLMERE_DESK_MATERIALS_DIR", dir_ + "/materials"},
      {"QUILLMERE_DESK_GRPC_PORT", std::to_string(port_)},
      {"QUILLMERE_DESK_DISABLE_VST_SERVICE", "1"},
      {"QUILLMERE_AUDIO_TEST_BACKEND", dir_ + "/backend.conf"},
      {"QUILLMERE_DESK_LIBRARY_DIR", QM_LIBRARY_DIR},
  };
  // This process names the shell's objects in the engine's folder.
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
}

void EngineRun::End() {
  stub_.reset();
  channel_.reset();
  for (pid_t pid : children_) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  // End can run twice, from TearDown and again from the destructor; the emptied list leaves the
  // second pass nothing to signal.
  children_.clear();
}

void EngineRun::Backend(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  qm::testkit::WriteFile(dir_ + "/backend.conf", text);
}

// Replaces the "1" set by the constructor. Launch copies env_, so an engine already running does
// not see the change.
void EngineRun::UseFakeVstProxy() {
  Env("QUILLMERE_DESK_DISABLE_VST_SERVICE", std::string("0"));
  Env("QUILLMERE_DESK_VST_PROXY_DLL", std::string(QM_FAKE_VST_PROXY));
}

std::string EngineRun::EngineWithBridge(const std::string& bridge) {
  const fs::path source = fs::path(QM_ENGINE_EXE).parent_path();
  const fs::path folder = fs::path(dir_) / "engine";
  fs::create_directories(folder);
  for (const auto& entry : fs::directory_iterator(source)) {
    const std::string name = entry.path().filename().string();
    // Both entries are made below, and the calls there throw if the name exists. A second
    // EngineWithBridge on the same run throws too, on the links already present.
    if (name == "QuillmereEngine" || name == "libConvBridge.so") continue;
    fs::create_symlink(entry.path(), folder / name);
  }
  // A copy: the engine finds its folder through /proc/self/exe.
  fs::copy_file(QM_ENGINE_EXE, folder / "QuillmereEngine");
  fs::create_symlink(bridge, folder / "libConvBridge.so");
  return (folder / "QuillmereEngine").string();
}

pid_t EngineRun::HoldMainMutex(const std::string& runtime) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // Ties the helper's life to its parent, since the pause loop below never ends by itself.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(ready[0]);
    // Comes before the mutex is constructed, because the variable selects the folder its name
    // belongs to. Only the helper's environment changes.
    if (!runtime.empty()) setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    qm::platform::NamedMutex m("Global\\orvena_quillmere_desk");
    m.Lock();
    (void)!write(ready[1], "x", 1);
    for (;;) pause();
  }
  // Once this end is closed, a helper that dies early, or a failed fork, makes read return 0, and
  // the result is -1 instead of a hang.
  close(ready[1]);
  char c = 0;
  const bool held = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  // A failed fork must not be recorded: kill with -1 would signal every process this user may
  // signal.
  if (pid > 0) children_.push_back(pid);
  return held ? pid : -1;
}

// Returns right after the fork, without taking the mutex or waiting for the engine. A failed exec
// therefore still gives a valid id and shows up later as exit code 127.
pid_t EngineRun::Launch(const std::map<std::string, std::string>& extra, const rlimit* files,
                        const std::string& exe) {
  // Later layers win: the inherited environment, then env_, then extra.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (const auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env_) env[k] = v;
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> flat;
  for (const auto& [k, v] : env) flat.push_back(k + "=" + v);
  // These pointers refer to the strings in flat, which must not change before execve.
  std::vector<char*> envp;
  for (auto& s : flat) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = exe;
  char* argv[] = {path.data(), nullptr};
  const std::string out = dir_ + "/engine.out";
  const std::string err = dir_ + "/engine.err";
  const bool capture = capture_;
  // Only async-signal-safe calls between fork and exec.
  const pid_t pid = fork();
  if (pid == 0) {
    if (capture) {
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) dup2(fd, STDOUT_FILENO);
      const int fd_err = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd_err >= 0) dup2(fd_err, STDERR_FILENO);
    }
    // Applied after the output files are opened, so a low limit cannot prevent their capture. Exit
    // code 126 tells this failure from 127, a failed exec.
    if (files && setrlimit(RLIMIT_NOFILE, files) != 0) _exit(126);
    execve(path.c_str(), argv, envp.data());
    _exit(127);
  }
  if (pid < 0) return -1;
  children_.push_back(pid);
  // Stop, StatusKb and pid() refer to the engine launched last.
  engine_ = pid;
  return pid;
}

::testing::AssertionResult EngineRun::Start(const std::string& exe, const std::map<std::string, std::string>& extra) {
  if (HoldMainMutex() < 0) return ::testing::AssertionFailure() << "main mutex not held";
  if (Launch(extra, nullptr, exe) < 0) return ::testing::AssertionFailure() << "fork failed";
  const auto end = Clock::now() + 20s;
  while (Clock::now() < end) {
    // A zero limit makes a single probe, so the loop can check between probes whether the engine
    // has died and fail at once instead of after 20 seconds.
    if (WaitServing(0ms)) return ::testing::AssertionSuccess();
    int status = 0;
    if (waitpid(engine_, &status, WNOHANG) == engine_) {
      // The process is reaped here, and the kernel may give its id to another one, so End must not
      // find it in the list.
      std::erase(children_, engine_);
      return ::testing::AssertionFailure() << "the engine ended\n" << Log();
    }
    std::this_thread::sleep_for(50ms);
  }
  return ::testing::AssertionFailure() << "the engine does not serve\n" << Log();
}

bool EngineRun::WaitServing(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  // The body runs at least once, so even a limit of 0 makes one attempt. Channel and stub stay
  // local until the probe succeeds; a failed round leaves the stored pair as it was, though token_
  // is already replaced.
  do {
    token_ = Token();
    if (token_.size() == 64) {
      // A fresh channel each time: a failed connect would otherwise back off.
      auto channel = Channel();
      auto stub = rudadazo::fmod::NewStub(channel);
      grpc::ClientContext context;
      Prepare(context, 1s);
      rudadazo::BoolValueReply2 reply;
      if (stub->GetEnableHearSelf2(&context, rudadazo::EmptyRequest2(), &reply).ok()) {
        channel_ = std::move(channel);
        stub_ = std::move(stub);
        return true;
      }
    }
    if (Clock::now() >= end) break;
    std::this_thread::sleep_for(50ms);
  } while (Clock::now() < end);
  return false;
}

// A process ended by a signal gives 128 plus its number, so SIGKILL (9) reads as 137. The id is
// forgotten once reaped, and asking for it again only waits out the limit and returns -1.
int EngineRun::WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      std::erase(children_, pid);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

void EngineRun::Kill(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  std::erase(children_, pid);
}

bool EngineRun::ResetExitEvent() {
  // The name resolves through the XDG_RUNTIME_DIR set in the constructor, which is also the
  // engine's. The request to stop is clearing the event, not setting it.
  qm::platform::NamedEvent exit_event("Global\\orvena_quillmere_desk_rudadazo_exit", true, true);
  if (!exit_event.IsOpen()) return false;
  exit_event.Reset();
  return true;
}

// -1 means that the event is missing or that the engine outlasted the limit; in both cases it
// stays listed for End.
int EngineRun::Stop(std::chrono::milliseconds limit) {
  if (!ResetExitEvent()) return -1;
  return WaitExit(engine_, limit);
}

std::string EngineRun::Token() const {
  return qm::testkit::ReadFile(dir_ + "/quillmere/rpc-token").substr(0, 64);
}

std::shared_ptr<grpc::Channel> EngineRun::Channel() const {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
}

void EngineRun::Prepare(grpc::ClientContext& context, std::chrono::milliseconds deadline) const {
  context.AddMetadata("x-quillmere-token", token_);
  context.set_deadline(std::chrono::system_clock::now() + deadline);
}

rudadazo::Reply EngineRun::Legacy(grpc::Status (rudadazo::fmod::Stub::*method)(grpc::ClientContext*,
                                                                               const rudadazo::Request&,
                                                                               rudadazo::Reply*),
                                  const std::string& data) {
  return Call(method, Payload(data));
}

// Sends the bytes as they are, without protobuf encoding, and turns the callback interface into a
// blocking call. On a failed status, reply is left untouched.
grpc::Status EngineRun::RawCall(const std::string& method, const std::string& request, std::string* reply,
                                const std::optional<std::string>& token) {
  // Before any successful probe there is no stored channel, so a new one is made.
  grpc::GenericStub generic(channel_ ? channel_ : Channel());
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  const std::string& sent = token ? *token : token_;
  if (!sent.empty()) context.AddMetadata("x-quillmere-token", sent);
  grpc::Slice slice(request);
  grpc::ByteBuffer in(&slice, 1);
  grpc::ByteBuffer out;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status result;
  // The callback uses these locals by reference, which holds because the function does not return
  // before done is set. Notifying under the lock keeps cv alive until notify_one has finished.
  generic.UnaryCall(&context, method, grpc::StubOptions(), &in, &out, [&](grpc::Status s) {
    std::lock_guard<std::mutex> lock(mu);
    result = s;
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(mu);
  // The predicate covers a callback that ran before this wait began.
  cv.wait(lock, [&] { return done; });
  if (reply && result.ok()) {
    std::vector<grpc::Slice> slices;
    (void)out.Dump(&slices);
    reply->clear();
    // The reply may arrive in several pieces, which are joined in order.
    for (auto& s : slices) reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return result;
}

std::string EngineRun::Log() const {
  return qm::testkit::ReadFile(dir_ + "/local/orvena/Quillmere/logs/QuillmereEngine.debug.log");
}

// Searches the whole log every 20 ms, including text from before the call.
bool EngineRun::WaitLog(const std::string& text, std::chrono::milliseconds limit) const {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

::testing::AssertionResult EngineRun::LogInOrder(const std::vector<std::string>& lines) const {
  const std::string log = Log();
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const std::size_t next = log.find(line, at);
    if (next == std::string::npos) return ::testing::AssertionFailure() << "no \"" << line << "\" in\n" << log;
    // The next search starts where this match begins, so two entries may be found in the same log
    // line.
    at = next;
  }
  return ::testing::AssertionSuccess();
}

std::string EngineRun::Errors() const { return qm::testkit::ReadFile(dir_ + "/engine.err"); }

long EngineRun::StatusKb(const std::string& field) const {
  std::istringstream in(qm::testkit::ReadFile("/proc/" + std::to_string(engine_) + "/status"));
  for (std::string line; std::getline(in, line);) {
    // The colon keeps a field from matching a longer name. For "VmRSS" and a line "VmRSS:  5120
    // kB", parsing starts after six characters, and atol skips the blanks and stops at the unit,
    // giving 5120.
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

void EngineRpc::SetUp() {
  // Must precede Start, since Launch reads the flag; without it TearDown would have no engine
  // output to search.
  engine_.CaptureOutput();
  SetBackend({"output = Speakers (Test)", "input = Microphone (Test) | sine 440 0.3"});
}

void EngineRpc::TearDown() {
  // The engine is reaped first, so its error file is no longer growing when it is read.
  engine_.End();
  // A sanitizer's report in the engine fails the test that drove it.
  const std::string errors = engine_.Errors();
  for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    EXPECT_EQ(errors.find(report), std::string::npos) << errors;
  }
}

rudadazo::Request Payload(const std::string& bytes) {
  rudadazo::Request request;
  request.set_data(bytes);
  return request;
}

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // Advancing by one character counts overlapping matches: "aa" stands twice in "aaa".
  for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

std::string Utf16Bytes(const std::string& text) {
  std::string bytes(2 * text.size(), '\0');
  // The high bytes keep their zeros, so "Hi" becomes 48 00 69 00; this holds for ASCII only.
  for (std::size_t i = 0; i < text.size(); ++i) bytes[2 * i] = text[i];
  return bytes;
}

std::string TextField(const std::string& text) {
  // The cut at 259 characters (518 bytes) keeps two zero bytes at the end of the 520, so the
  // longest text is still terminated.
  std::string field = Utf16Bytes(text.substr(0, 259));
  field.resize(520, '\0');
  return field;
}

std::string DeviceId(const std::string& name) {
  // The prefix is part of the key: "Speakers (Test)" is hashed as "test:Speakers (Test)". The id
  // is the CRC-64 of the resulting GUID, written in decimal.
  const qm::platform::Guid guid = qm::platform::GuidFromKey("test:" + name);
  return std::to_string(qm::platform::Crc64Guid(&guid));
}

}  // namespace engine_rpc
