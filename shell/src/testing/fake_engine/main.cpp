// A stand-in for QuillmereEngine in the shell's tests; its behaviour comes
// from the environment:
//   QM_FAKE_ENGINE_STARTS=FILE    appends "<pid>" to FILE as it starts
//   QM_FAKE_ENGINE_DUMP=FILE      writes "cwd=<folder>" and then every
//                                 variable of its environment, one a line
//   QM_FAKE_ENGINE_CHILD=FILE     starts a child (through the platform
//                                 layer, as the engine starts its helpers)
//                                 and writes the child's pid
//   QM_FAKE_ENGINE_CHILD_NAME=N   the child runs from a copy of this program
//                                 named N in the folder of the CHILD file
//   QM_FAKE_ENGINE_EXIT_CODE=N    exits with N once the above are done, or
//   QM_FAKE_ENGINE_EXIT_AFTER_MS=T   T ms later
//   QM_FAKE_ENGINE_SERVE=grpc     serves rudadazo.fmod on 127.0.0.1 and
//                                 QUILLMERE_DESK_GRPC_PORT (calls without
//                                 the token: UNAUTHENTICATED); =silent
//                                 listens there and never accepts; unset:
//                                 never listens
//   QM_FAKE_ENGINE_ANSWER_FROM=K  GetEnableHearSelf2 calls before the K-th
//                                 answer UNAVAILABLE
//   QM_FAKE_ENGINE_ANSWER_WHEN=FILE   so do the calls made before FILE exists
//   QM_FAKE_ENGINE_EVENTS=E:C,... GetEvent2 sends these events (number,
//                                 code) in order, then stays open
//   QM_FAKE_ENGINE_STREAMS=FILE   appends a line to FILE per GetEvent2 call
//   QM_FAKE_ENGINE_EXIT_EVENT=ignore   never looks at the exit event; else
//                                 the event (QUILLMERE_DESK_RUDADAZO_EXIT_EVENT)
//                                 is opened and a reset ends the program
//                                 with 0, leaving the event reset
//   QM_FAKE_ENGINE_READY=FILE     written ("ready") when all is set up
//   QM_FAKE_ENGINE_CALLS=FILE     answers the device lists (one microphone
//                                 "mic-1" "Microphone (Fake)", one speaker
//                                 "spk-1" "Speakers (Fake)", the virtual
//                                 microphone "vmic-1") and the device
//                                 selections, reopen, switches, volumes,
//                                 noise reduction, scene, mode and voice
//                                 with code 0;
//                                 appends "<method>[ <request>]" to FILE per
//                                 call of any method, in order, the request in
//                                 protobuf's one-line text form (fields at
//                                 their default left out)
//   QM_FAKE_ENGINE_MICROPHONE=NAME=TEXT   with CALLS: the microphone listed
//                                 is the sound-server source NAME, shown as
//                                 TEXT, under the id the engine gives it
//   QM_FAKE_ENGINE_SPEAKER=NAME=TEXT      the same for the speaker (a sink)
// Files are written whole under a temporary name and renamed, so a reader
// never sees half of one. The child sleeps until it is killed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/DeviceGuid.h"
#include "platform/NamedObjects.h"
#include "platform/Paths.h"
#include "platform/Process.h"
#include "platform/RpcToken.h"
#include "rudadazo.grpc.pb.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

const char* Env(const char* name) { return std::getenv(name); }

void WriteWhole(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".part";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
  }
}

void AppendLine(const char* path, const std::string& line) {
  if (!path) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

[[noreturn]] void SleepForever() {
  for (;;) pause();
}

// A copy of this program at `path`, executable.
bool CopySelf(const std::string& path) {
  std::ifstream in(qm::platform::ExecutablePath(), std::ios::binary);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!in || !out) return false;
  out << in.rdbuf();
  out.close();
  return out.good() && ::chmod(path.c_str(), 0755) == 0;
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> ScriptedEvents() {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> events;
  const char* text = Env("QM_FAKE_ENGINE_EVENTS");
  if (!text) return events;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    const auto colon = item.find(':');
    const std::uint32_t number = static_cast<std::uint32_t>(std::stoul(item.substr(0, colon)));
    const std::uint64_t code = colon == std::string::npos ? 0 : std::stoull(item.substr(colon + 1));
    events.emplace_back(number, code);
  }
  return events;
}

// One line per call, in the order the calls arrive.
class CallRecorder final : public grpc::experimental::Interceptor {
 public:
  explicit CallRecorder(grpc::experimental::ServerRpcInfo* info) {
    const std::string path = info->method();
    method_ = path.substr(path.rfind('/') + 1);
  }
  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_MESSAGE)) {
      const auto* request = static_cast<const google::protobuf::Message*>(methods->GetRecvMessage());
      const std::string text = request ? request->ShortDebugString() : "";
      static std::mutex lock;
      std::lock_guard<std::mutex> hold(lock);
      AppendLine(Env("QM_FAKE_ENGINE_CALLS"), text.empty() ? method_ : method_ + " " + text);
    }
    methods->Proceed();
  }

 private:
  std::string method_;
};

class CallRecorders final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    return new CallRecorder(info);
  }
};

class Service final : public rudadazo::fmod::Service {
 public:
  Service() : token_(qm::platform::LoadOrCreateRpcToken()), events_(ScriptedEvents()) {
    if (const char* k = Env("QM_FAKE_ENGINE_ANSWER_FROM")) answer_from_ = std::atoi(k);
  }

  grpc::Status GetEnableHearSelf2(grpc::ServerContext* context, const rudadazo::EmptyRequest2*,
                                  rudadazo::BoolValueReply2* reply) override {
    if (!Authorized(context)) return Unauthenticated();
    if (++probes_ < answer_from_) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "not yet");
    if (const char* when = Env("QM_FAKE_ENGINE_ANSWER_WHEN"); when && ::access(when, F_OK) != 0)
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "not yet");
    reply->set_value(true);
    return grpc::Status::OK;
  }

  grpc::Status GetMicphones2(grpc::ServerContext* context, const rudadazo::DeviceQuery2*,
                             rudadazo::DeviceList2* reply) override {
    const auto [id, name] = Listed("QM_FAKE_ENGINE_MICROPHONE", "mic-1", "Microphone (Fake)");
    return List(context, id.c_str(), name.c_str(), reply);
  }
  grpc::Status GetSpeakers2(grpc::ServerContext* context, const rudadazo::DeviceQuery2*,
                            rudadazo::DeviceList2* reply) override {
    const auto [id, name] = Listed("QM_FAKE_ENGINE_SPEAKER", "spk-1", "Speakers (Fake)");
    return List(context, id.c_str(), name.c_str(), reply);
  }
  grpc::Status GetVirtualMicphone2(grpc::ServerContext* context, const rudadazo::DeviceQuery2*,
                                   rudadazo::DeviceList2* reply) override {
    return List(context, "vmic-1", "Microphone (Quillmere Virtual Device)", reply);
  }
  grpc::Status SetMicphone2(grpc::ServerContext* context, const rudadazo::DeviceSelectRequest2*,
                            rudadazo::CommandReply2*) override {
    return Answer(context);
  }
  grpc::Status SetSpeaker2(grpc::ServerContext* context, const rudadazo::DeviceSelectRequest2*,
                           rudadazo::CommandReply2*) override {
    return Answer(context);
  }
  grpc::Status ReopenSystem2(grpc::ServerContext* context, const rudadazo::EmptyRequest2*,
                             rudadazo::CommandReply2*) override {
    return Answer(context);
  }
  grpc::Status SetVoiceVolume2(grpc::ServerContext* context, const rudadazo::FloatValueRequest2*,
                               rudadazo::CommandReply2*) override {
    return Answer(context);
  }
  grpc::Status SetSceneVolume2(grpc::ServerContext* context, const rudadazo::FloatValueRequest2*,
                               rudadazo::CommandReply2*) override {
    return Answer(context);
  }
  grpc::Status SoundBoardGroupVolume2(grpc::ServerContext* context, const rudadazo::FloatValueRequest2*,
                                      rudadazo::CommandReply2*) override {
    return Answer(context);
  }
  grpc::Status SetEnableMicphone2(grpc::ServerContext* context, const rudadazo::BoolValueRequest2*,
                                  rudadazo::CommandReply2*) override {
    return Answer(context);
  }
  grpc::Status SetEnableVoiceChange2(grpc::ServerContext* context, const rudadazo::BoolValueRequest2*,
                                     rudadazo::CommandReply2*) override {
    return Answer(context);
  }
  grpc::Status SetEnableHearSelf2(grpc::ServerContext* context, const rudadazo::BoolValueRequest2*,
                                  rudadazo::CommandReply2*) override {
    return Answer(context);
  }
  grpc::Status SetNoiseReduction2(grpc::ServerContext* context, const rudadazo::NoiseReductionRequest2*,
                                  rudadazo::CommandReply2*) override {
    return Answer(context);
  }
  grpc::Status SetScene2(grpc::ServerContext* context, const rudadazo::SceneRequest2*,
                         rudadazo::CommandReply2*) override {
    return Answer(context);
  }
  grpc::Status SetMode2(grpc::ServerContext* context, const rudadazo::ModeRequest2*,
                        rudadazo::CommandReply2*) override {
    return Answer(context);
  }
  grpc::Status SetVoice2(grpc::ServerContext* context, const rudadazo::RealtimeVoiceRequest2*,
                         rudadazo::CommandReply2*) override {
    return Answer(context);
  }

  grpc::Status GetEvent2(grpc::ServerContext* context, const rudadazo::EmptyRequest2*,
                         grpc::ServerWriter<rudadazo::EngineEvent2>* writer) override {
    if (!Authorized(context)) return Unauthenticated();
    AppendLine(Env("QM_FAKE_ENGINE_STREAMS"), "GetEvent2");
    for (const auto& [number, code] : events_) {
      rudadazo::EngineEvent2 event;
      event.set_event(number);
      event.set_code(code);
      writer->Write(event);
    }
    while (!context->IsCancelled()) std::this_thread::sleep_for(20ms);
    return grpc::Status::OK;
  }

 private:
  // These answer only in the recording mode.
  grpc::Status Answer(grpc::ServerContext* context) const {
    if (!Env("QM_FAKE_ENGINE_CALLS")) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
    if (!Authorized(context)) return Unauthenticated();
    return grpc::Status::OK;
  }
  grpc::Status List(grpc::ServerContext* context, const char* id, const char* name,
                    rudadazo::DeviceList2* reply) const {
    const grpc::Status status = Answer(context);
    if (!status.ok()) return status;
    rudadazo::EngineDevice2* device = reply->add_devices();
    device->set_id(id);
    device->set_name(name);
    return status;
  }

  // The id and name of a listed device: a sound-server device named in
  // `variable` (NAME=TEXT) under the engine's id for NAME, else the defaults.
  static std::pair<std::string, std::string> Listed(const char* variable, const char* id, const char* name) {
    const char* text = Env(variable);
    if (!text) return {id, name};
    const std::string value = text;
    const auto equals = value.find('=');
    const std::string server_name = value.substr(0, equals);
    const qm::platform::Guid guid = qm::platform::DeviceGuidFromName(server_name);
    return {std::to_string(qm::platform::Crc64Guid(&guid)),
            equals == std::string::npos ? server_name : value.substr(equals + 1)};
  }

  bool Authorized(grpc::ServerContext* context) const {
    const auto& metadata = context->client_metadata();
    const auto it = metadata.find(qm::platform::kRpcTokenMetadataKey);
    return it != metadata.end() && !token_.empty() &&
           qm::platform::RpcTokenEquals(std::string_view(it->second.data(), it->second.size()), token_);
  }
  static grpc::Status Unauthenticated() { return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token"); }

  const std::string token_;
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> events_;
  int answer_from_ = 1;
  std::atomic<int> probes_{0};
};

int Port() {
  const char* text = Env("QUILLMERE_DESK_GRPC_PORT");
  return text ? std::atoi(text) : 0;
}

// Listens on the port and never accepts; -1 when it cannot.
int ListenSilently(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) return -1;
  return fd;
}

}  // namespace

int main() {
  if (const char* role = Env("QM_FAKE_ENGINE_ROLE"); role && std::string(role) == "child") SleepForever();
  AppendLine(Env("QM_FAKE_ENGINE_STARTS"), std::to_string(::getpid()));

  if (const char* dump = Env("QM_FAKE_ENGINE_DUMP")) {
    char cwd[4096];
    std::string text = std::string("cwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    for (char** e = environ; *e; ++e) text += std::string(*e) + "\n";
    WriteWhole(dump, text);
  }

  qm::platform::Process child;
  if (const char* child_file = Env("QM_FAKE_ENGINE_CHILD")) {
    qm::platform::SpawnOptions options;
    options.argv = {qm::platform::ExecutablePath()};
    if (const char* name = Env("QM_FAKE_ENGINE_CHILD_NAME")) {
      const std::string file = child_file;
      const std::string copy = file.substr(0, file.rfind('/') + 1) + name;
      if (!CopySelf(copy)) return 93;
      options.argv = {copy};
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.emplace_back("QM_FAKE_ENGINE_ROLE=child");
    options.env = env;
    options.in = options.out = options.err = qm::platform::SpawnOptions::Stream::Null;
    if (!child.Start(options)) return 90;
    WriteWhole(child_file, std::to_string(child.Pid()) + "\n");
  }

  if (const char* code = Env("QM_FAKE_ENGINE_EXIT_CODE")) {
    const int value = std::atoi(code);
    const char* after = Env("QM_FAKE_ENGINE_EXIT_AFTER_MS");
    if (!after) return value;
    std::thread([value, ms = std::atoi(after)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      ::_exit(value);
    }).detach();
  }

  const std::string serve = Env("QM_FAKE_ENGINE_SERVE") ? Env("QM_FAKE_ENGINE_SERVE") : "";
  Service service;
  std::unique_ptr<grpc::Server> server;
  if (serve == "grpc") {
    grpc::ServerBuilder builder;
    builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    int bound = 0;
    builder.AddListeningPort("127.0.0.1:" + std::to_string(Port()), grpc::InsecureServerCredentials(), &bound);
    builder.RegisterService(&service);
    if (Env("QM_FAKE_ENGINE_CALLS")) {
      std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> recorders;
      recorders.push_back(std::make_unique<CallRecorders>());
      builder.experimental().SetInterceptorCreators(std::move(recorders));
    }
    server = builder.BuildAndStart();
    if (!server || bound == 0) return 92;
  } else if (serve == "silent") {
    if (ListenSilently(Port()) < 0) return 92;
  }

  const char* mode = Env("QM_FAKE_ENGINE_EXIT_EVENT");
  const bool honour = !mode || std::string(mode) != "ignore";
  qm::platform::NamedEvent exit_event;
  if (honour) {
    const char* name = Env("QUILLMERE_DESK_RUDADAZO_EXIT_EVENT");
    if (!exit_event.Open(name ? name : "Global\\orvena_quillmere_desk_rudadazo_exit", true, true)) return 91;
  }
  if (const char* ready = Env("QM_FAKE_ENGINE_READY")) WriteWhole(ready, "ready\n");
  if (!honour) SleepForever();
  while (exit_event.IsSet()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (server) server->Shutdown(std::chrono::system_clock::now() + 200ms);
  return 0;
}
