/*
 * Runs the engine as a child process in a scratch folder and calls it over loopback gRPC. SetUp
 * prepares the environment map and a default backend; Start holds the mutex, lays that map over
 * the inherited environment, forks, execs and polls until a probe succeeds. Folder, port and token
 * tie the steps together: the child receives the first two as variables, and the token read from
 * its folder goes back as call metadata. TearDown kills and reaps the recorded children before it
 * searches the captured error output.
 */
#include "engine_rpc_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "TestSupport.h"
#include "platform/NamedObjects.h"

extern char** environ;

namespace engine_test {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Port 0 in the zeroed address lets the kernel pick an unused port, which getsockname reads back.
// The socket is closed so that the engine can bind the number itself.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

// dir_ comes first because the paths in env_ and the file SetBackend writes are built from it.
void EngineRpc::SetUp() {
  dir_ = scratch_.path();
  port_ = FreePort();
  env_ = {
      {"XDG_RUNTIME_DIR", dir_},
      {"LOCALAPPDATA", dir_ + "/local"},
      {"TMPDIR", dir_},
      {"QUILLMERE_DESK_PROGRAM_DATA_DIR", dir_ + "/programdata"},
      {"QUILLMERE_DESK_MATERIALS_DIR", dir_ + "/materials"},
      {"QUILLMERE_DESK_GRPC_PORT", std::to_string(port_)},
      {"QUILLMERE_DESK_DISABLE_VST_SERVICE", "1"},
      {"QUILLMERE_AUDIO_TEST_BACKEND", dir_ + "/backend.conf"},
  };
  SetBackend({"output = Speakers (Test)", "input = Microphone (Test) | sine 440 0.3"});
  // This process names objects in the same folder as the engine.
  setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
}

void EngineRpc::TearDown() {
  stub_.reset();
  for (pid_t pid : children_) {
    kill(pid, SIGKILL);
    // Reaping waits for the process to be gone, so engine.err gets no more output from it when it
    // is read below.
    waitpid(pid, nullptr, 0);
  }
  // A sanitizer's report in the engine fails the test that drove it.
  const std::string errors = qm::testkit::ReadFile(dir_ + "/engine.err");
  // "runtime error:" is the wording of UndefinedBehaviorSanitizer, whose reports do not carry the
  // tool's name.
  for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    EXPECT_EQ(errors.find(report), std::string::npos) << errors;
  }
}

void EngineRpc::SetBackend(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  qm::testkit::WriteFile(dir_ + "/backend.conf", text);
}

pid_t EngineRpc::HoldMainMutex() {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    // The kernel kills the helper if its parent dies, so the endless pause below cannot outlive an
    // aborted test run.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(ready[0]);
    qm::platform::NamedMutex m("Global\\orvena_quillmere_desk");
    m.Lock();
    (void)!write(ready[1], "x", 1);
    for (;;) pause();
  }
  // With the parent's write end closed, read returns 0 instead of blocking if the helper dies
  // before it reports the lock.
  close(ready[1]);
  char c = 0;
  const bool held = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  children_.push_back(pid);
  return held ? pid : -1;
}

::testing::AssertionResult EngineRpc::Start(const std::string& exe, const std::map<std::string, std::string>& extra) {
  if (HoldMainMutex() < 0) return ::testing::AssertionFailure() << "main mutex not held";
  // Three layers, the later one winning: inherited variables, env_, then extra. An extra
  // QUILLMERE_DESK_DISABLE_VST_SERVICE of "0" replaces the "1" from SetUp.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    if (const auto eq = kv.find('='); eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env_) env[k] = v;
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> flat;
  for (const auto& [k, v] : env) flat.push_back(k + "=" + v);
  // envp points into the strings of flat, so flat must be complete here and stay unchanged until
  // execve.
  std::vector<char*> envp;
  for (auto& s : flat) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string path = exe;
  char* argv[] = {path.data(), nullptr};
  const std::string out = dir_ + "/engine.out";
  const std::string err = dir_ + "/engine.err";
  // Only async-signal-safe calls between fork and exec.
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) dup2(fd, STDOUT_FILENO);
    const int fd_err = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd_err >= 0) dup2(fd_err, STDERR_FILENO);
    execve(path.c_str(), argv, envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  if (pid < 0) return ::testing::AssertionFailure() << "fork failed";
  // Recorded before the wait, so TearDown also ends an engine that never serves.
  children_.push_back(pid);
  if (!WaitServing(15s)) return ::testing::AssertionFailure() << "the engine does not serve\n" << Log();
  return ::testing::AssertionSuccess();
}

bool EngineRpc::WaitServing(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  const std::string token_file = dir_ + "/quillmere/rpc-token";
  while (Clock::now() < end) {
    // Fewer than 64 characters means no probe this round; anything after the 64th is cut off.
    token_ = qm::testkit::ReadFile(token_file).substr(0, 64);
    if (token_.size() == 64) {
      // A fresh channel each time: a failed connect would otherwise back off.
      stub_ = rudadazo::fmod::NewStub(
          grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
      grpc::ClientContext ctx;
      // A probe that gets no answer costs one second at most, so the last one can overrun the
      // limit by that much.
      ctx.set_deadline(std::chrono::system_clock::now() + 1s);
      ctx.AddMetadata("x-quillmere-token", token_);
      rudadazo::BoolValueReply2 reply;
      if (stub_->GetEnableHearSelf2(&ctx, rudadazo::EmptyRequest2(), &reply).ok()) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Needs the token_ that WaitServing stored, so calls come after Start. The deadline is a point in
// time counted from here, and each call takes a new context.
void EngineRpc::Prepare(grpc::ClientContext* ctx) {
  ctx->set_deadline(std::chrono::system_clock::now() + 10s);
  ctx->AddMetadata("x-quillmere-token", token_);
}

rudadazo::Reply EngineRpc::Legacy(grpc::Status (Stub::*method)(grpc::ClientContext*, const rudadazo::Request&,
                                                               rudadazo::Reply*),
                                  const std::string& data) {
  rudadazo::Request request;
  request.set_data(data);
  return Call(method, request);
}

std::string EngineRpc::EngineWithBridge(const std::string& bridge) {
  const fs::path source = fs::path(QM_ENGINE_EXE).parent_path();
  const fs::path folder = fs::path(dir_) / "engine";
  fs::create_directories(folder);
  for (const auto& entry : fs::directory_iterator(source)) {
    const std::string name = entry.path().filename().string();
    // Both names are created below, where an existing entry would make the filesystem calls throw.
    // For the same reason a test can build this folder only once.
    if (name == "QuillmereEngine" || name == "libConvBridge.so") continue;
    fs::create_symlink(entry.path(), folder / name);
  }
  // A copy: the engine finds its folder through /proc/self/exe.
  fs::copy_file(QM_ENGINE_EXE, folder / "QuillmereEngine");
  fs::create_symlink(bridge, folder / "libConvBridge.so");
  return (folder / "QuillmereEngine").string();
}

std::string EngineRpc::Log() const {
  return qm::testkit::ReadFile(dir_ + "/local/orvena/Quillmere/logs/QuillmereEngine.debug.log");
}

// Rereads the whole log each round, so text written before the call counts too.
bool EngineRpc::WaitLog(const std::string& text, std::chrono::milliseconds limit) const {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

std::string Utf16Bytes(const std::string& text) {
  // Only the low bytes are filled: "Ab" becomes 41 00 62 00.
  std::string bytes(2 * text.size(), '\0');
  for (std::size_t i = 0; i < text.size(); ++i) bytes[2 * i] = text[i];
  return bytes;
}

std::string TextField(const std::string& text) {
  // 259 characters take 518 bytes, which leaves two zero bytes of the 520 as the terminator.
  std::string field = Utf16Bytes(text.substr(0, 259));
  field.resize(520, '\0');
  return field;
}

double ProbeSeconds(const std::string& file) {
  std::string out;
  if (qmtest::RunCapture({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                          "default=noprint_wrappers=1:nokey=1", file},
                         &out) != 0)
    return -1.0;
  return std::atof(out.c_str());
}

}  // namespace engine_test
