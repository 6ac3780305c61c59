#include "engine_run_support.h"

#include <arpa/inet.h>
#include <grpcpp/generic/generic_stub.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/DeviceGuid.h"
#include "platform/NamedObjects.h"

extern char** environ;

namespace engine_rpc {

namespace {

using Clock = std::chrono::steady_clock;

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

std::string DeviceId(const std::string& name) {
  const qm::platform::Guid guid = qm::platform::GuidFromKey("test:" + name);
  return std::to_string(qm::platform::Crc64Guid(&guid));
}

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

EngineRun::~EngineRun() {
  stub_.reset();
  channel_.reset();
  for (pid_t pid : children_) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

void EngineRun::Backend(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  qm::testkit::WriteFile(dir_ + "/backend.conf", text);
}

void EngineRun::UseFakeVstProxy() {
  Env("QUILLMERE_DESK_DISABLE_VST_SERVICE", std::string("0"));
  Env("QUILLMERE_DESK_VST_PROXY_DLL", std::string(QM_FAKE_VST_PROXY));
}

pid_t EngineRun::HoldMainMutex() {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(ready[0]);
    qm::platform::NamedMutex m("Global\\orvena_quillmere_desk");
    m.Lock();
    (void)!write(ready[1], "x", 1);
    for (;;) pause();
  }
  close(ready[1]);
  char c = 0;
  const bool held = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (pid > 0) children_.push_back(pid);
  return held ? pid : -1;
}

bool EngineRun::Start() {
  if (HoldMainMutex() < 0) return false;
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env_) env[k] = v;
  std::vector<std::string> flat;
  for (const auto& [k, v] : env) flat.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : flat) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = QM_ENGINE_EXE;
  char* argv[] = {exe.data(), nullptr};
  // Only async-signal-safe calls between fork and exec.
  engine_ = fork();
  if (engine_ == 0) {
    execve(exe.c_str(), argv, envp.data());
    _exit(127);
  }
  if (engine_ < 0) return false;
  children_.push_back(engine_);

  channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  stub_ = rudadazo::fmod::NewStub(channel_);
  const auto end = Clock::now() + 20s;
  while (Clock::now() < end) {
    if (token_.empty()) {
      std::ifstream in(dir_ + "/quillmere/rpc-token");
      std::string token;
      if (in >> token && token.size() >= 64) token_ = token.substr(0, 64);
    }
    if (!token_.empty()) {
      // A fresh channel each time: a failed connect would otherwise back off.
      auto probe = rudadazo::fmod::NewStub(
          grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
      grpc::ClientContext context;
      Prepare(context, 1s);
      rudadazo::BoolValueReply2 reply;
      if (probe->GetEnableHearSelf2(&context, rudadazo::EmptyRequest2(), &reply).ok()) return true;
    }
    int status = 0;
    if (waitpid(engine_, &status, WNOHANG) == engine_) {
      std::erase(children_, engine_);
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

int EngineRun::Stop(std::chrono::milliseconds limit) {
  {
    qm::platform::NamedEvent exit_event("Global\\orvena_quillmere_desk_rudadazo_exit", true, true);
    if (!exit_event.IsOpen()) return -1;
    exit_event.Reset();
  }
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    int status = 0;
    if (waitpid(engine_, &status, WNOHANG) == engine_) {
      std::erase(children_, engine_);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(10ms);
  }
  return -1;
}

void EngineRun::Prepare(grpc::ClientContext& context, std::chrono::milliseconds deadline) const {
  context.AddMetadata("x-quillmere-token", token_);
  context.set_deadline(std::chrono::system_clock::now() + deadline);
}

grpc::Status EngineRun::RawCall(const std::string& method, const std::string& request, std::string* reply) {
  grpc::GenericStub generic(channel_);
  grpc::ClientContext context;
  Prepare(context);
  grpc::Slice slice(request);
  grpc::ByteBuffer in(&slice, 1);
  grpc::ByteBuffer out;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  grpc::Status result;
  generic.UnaryCall(&context, method, grpc::StubOptions(), &in, &out, [&](grpc::Status s) {
    std::lock_guard<std::mutex> lock(mu);
    result = s;
    done = true;
    cv.notify_one();
  });
  std::unique_lock<std::mutex> lock(mu);
  cv.wait(lock, [&] { return done; });
  if (reply && result.ok()) {
    std::vector<grpc::Slice> slices;
    (void)out.Dump(&slices);
    reply->clear();
    for (auto& s : slices) reply->append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return result;
}

std::string EngineRun::Log() const {
  return qm::testkit::ReadFile(dir_ + "/local/orvena/Quillmere/logs/QuillmereEngine.debug.log");
}

long EngineRun::StatusKb(const std::string& field) const {
  std::istringstream in(qm::testkit::ReadFile("/proc/" + std::to_string(engine_) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

}  // namespace engine_rpc
