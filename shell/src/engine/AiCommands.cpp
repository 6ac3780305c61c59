/*
 * Puts page commands into the command table and turns each into one RPC on the engine, by way of
 * CallEngine or CallEngineResult in the client. Arguments are read by position, put into a request
 * message, and the reply's code travels back as JSON. A failure to connect or a bad RPC status
 * ends in an error, while a reply code that reports a failure is still returned as a normal
 * answer. Voice resolving and the GPU scan run first, on the blocking pool, and their results
 * shape the request that follows.
 */
#include "shell/engine/AiCommands.h"

#include <utility>
#include <vector>

#include "shell/base/TaskPool.h"
#include "shell/base/Utf8.h"
#include "shell/commands/Decode.h"
#include "shell/commands/Table.h"
#include "shell/engine/RequestRules.h"
#include "shell/engine/Usage.h"
#include "shell/logging/Log.h"

namespace qm::shell::engine {
namespace {

using services::CommandCall;

// Runs `job` on the blocking pool and waits for it; a job that panics fails
// with the pool's description of it.
template <class F>
auto RunBlocking(F job) {
  // The calling thread sleeps in get() until the job is done, so a job may hold references to the
  // caller's objects, as the catalog captures below do.
  return base::BlockingPool().Spawn(std::move(job)).get();
}

bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool Blank(std::string_view text) { return base::TrimSpace(text).empty(); }

}  // namespace

// The catalog is captured by reference in the bodies of apply_ai_voice and ai_start, so it must
// outlive every call made through the table. Results are joined with &=, which does not
// short-circuit: after one failed binding the remaining commands are still bound, and the answer
// is false.
bool BindAiCommands(services::CommandTable& table, services::AiCatalog& catalog) {
  using commands::BindCommand;
  // The return type is spelled out because the body returns both a failure and a Json, from which
  // a lambda cannot deduce one type.
  bool bound = BindCommand(table, "ai_audition", [](const CommandCall& call) -> base::Result<base::Json> {
    auto result = CallAiAudition(call.args.Get<std::uint64_t>(0), call.args.Get<std::string>(1));
    if (!result) return base::Fail(result.error());
    return SerializeEngineResult(result.value());
  });
  bound &= BindCommand(table, "stop_ai_audition", [](const CommandCall& call) -> base::Result<base::Json> {
    // Stopping is an audition with an empty path; the page may leave the id out, and then 0 is
    // sent.
    auto result = CallAiAudition(call.args.Optional<std::uint64_t>(0).value_or(0), std::string());
    if (!result) return base::Fail(result.error());
    return SerializeEngineResult(result.value());
  });
  bound &= BindCommand(table, "set_ai_mode", [](const CommandCall&) { return SetAiMode(); });
  bound &= BindCommand(table, "ai_switch_mode",
                       [](const CommandCall& call) { return AiSwitchMode(call.args.Get<bool>(0)); });
  bound &= BindCommand(table, "ai_set_pitch",
                       [](const CommandCall& call) { return AiSetPitch(call.args.Get<std::int32_t>(0)); });
  bound &= BindCommand(table, "apply_ai_voice", [&catalog](const CommandCall& call) {
    return ApplyAiVoice(catalog, call.args.Get<std::string>(0), call.args.Optional<std::int32_t>(1));
  });
  bound &= BindCommand(table, "ai_start", [&catalog](const CommandCall& call) {
    return AiStart(catalog, call.args.Optional<std::string>(0), call.args.Optional<std::string>(1));
  });
  bound &= BindCommand(table, "get_fmod_errors", [](const CommandCall&) { return GetFmodErrors(); });
  return bound;
}

base::Result<EngineResult> CallAiAudition(std::uint64_t id, std::string mp3_path) {
  // Runs before the path is moved into the request, since the error text still needs it. An empty
  // path passes, which the stop command relies on.
  if (HoldsNul(mp3_path)) {
    return base::Fail("AI audition path contains NUL byte: " + commands::QuotedText(mp3_path));
  }
  rudadazo::AiAuditionRequest2 request;
  request.set_id(id);
  request.set_mp3_path(std::move(mp3_path));
  auto answer = CallEngine("AiAudition2", &rudadazo::fmod::Stub::AiAudition2, request);
  if (!answer) return base::Fail(answer.error());
  return EngineResult{answer.value().endpoint, answer.value().reply.code()};
}

base::Result<base::Json> SetAiMode() { return SetModeResult(kAiMode); }

base::Result<base::Json> AiSwitchMode(bool quality) {
  rudadazo::BoolValueRequest2 request;
  request.set_value(quality);
  return CallEngineResult("AiSwitchMode2", &rudadazo::fmod::Stub::AiSwitchMode2, request);
}

base::Result<base::Json> AiSetPitch(std::int32_t pitch) {
  rudadazo::I32ValueRequest2 request;
  request.set_value(pitch);
  return CallEngineResult("AiSetPitch2", &rudadazo::fmod::Stub::AiSetPitch2, request);
}

std::string AiVoiceLabel(std::string_view voice_id, std::optional<std::int32_t> model_type) {
  const std::string type = model_type ? "Some(" + std::to_string(*model_type) + ")" : "None";
  return "AI voice " + std::string(voice_id) + " (model type " + type + ")";
}

// Model and model type are taken as they are; the other fields fall back only when absent. A
// volume given as 0 is therefore sent as 0 and not as 60, and an absent path goes out as empty
// text.
rudadazo::AiVoiceRequest2 AiVoiceRequest(const services::AiVoiceSelection& selection) {
  rudadazo::AiVoiceRequest2 request;
  request.set_model(selection.model);
  request.set_model_qrtvc(selection.model_qrtvc.value_or(""));
  request.set_model_b2(selection.model_b2.value_or(""));
  request.set_model_idx(selection.model_idx.value_or(""));
  request.set_audition(selection.audition.value_or(""));
  request.set_volume(selection.volume.value_or(60.0f));
  request.set_pitch(selection.pitch.value_or(0.0f));
  request.set_samplerate(selection.samplerate.value_or(40000));
  request.set_version(selection.version.value_or(1));
  request.set_model_type(selection.model_type);
  return request;
}

base::Result<base::Json> ApplyAiVoice(services::AiCatalog& catalog, const std::string& voice_id,
                                      std::optional<std::int32_t> model_type) {
  using logging::Level;
  const std::string label = AiVoiceLabel(voice_id, model_type);
  // The voice id is copied into the job, the catalog only referenced.
  auto selection = RunBlocking([&catalog, voice_id, model_type] { return catalog.ResolveVoice(voice_id, model_type); });
  if (!selection) {
    logging::Log(Level::Error, kAiTarget, "{} could not be prepared: {}", label, selection.error());
    return base::Fail(selection.error());
  }
  const auto& s = selection.value();
  // Stands in for absent paths in the loop below. It is a named variable because the list holds
  // pointers, which must stay valid while the loop runs.
  const std::string none;
  for (const std::string* path : {&s.model, s.model_qrtvc ? &*s.model_qrtvc : &none, s.model_b2 ? &*s.model_b2 : &none,
                                  s.model_idx ? &*s.model_idx : &none, s.audition ? &*s.audition : &none}) {
    // One bad path stops the whole voice before anything is sent, so the engine never gets a part
    // of the selection.
    if (HoldsNul(*path)) {
      std::string error = "AI voice path contains NUL byte: " + commands::QuotedText(*path);
      logging::Log(Level::Error, kAiTarget, "{} failed to apply: {}", label, error);
      return base::Fail(std::move(error));
    }
  }
  const rudadazo::AiVoiceRequest2 request = AiVoiceRequest(s);
  auto answer = CallEngine("AiSetVoice2", &rudadazo::fmod::Stub::AiSetVoice2, request);
  if (!answer) {
    logging::Log(Level::Error, kAiTarget, "{} failed to apply: {}", label, answer.error());
    return base::Fail(answer.error());
  }
  const std::uint64_t code = answer.value().reply.code();
  // Only the low 16 bits, the kind, decide: 0x50000 has kind 0 and counts as sent, 0x50005 has
  // kind 5 and counts as rejected. The log line the rejection points to is written by
  // CheckReplyCode inside CallEngine, before this point.
  if ((code & 0xffff) == 0) {
    logging::Log(Level::Info, kAiTarget, "{} sent to the engine", label);
  } else {
    logging::Log(Level::Error, kAiTarget, "{} was rejected by the engine (see the AiSetVoice2 line above)", label);
  }
  return SerializeEngineResult({answer.value().endpoint, code});
}

std::optional<std::string> AiConfigWithBestGpu(services::AiCatalog& catalog) {
  const std::optional<std::uint32_t> index = catalog.BestGpuIndex();
  if (!index) return std::nullopt;
  std::vector<std::string_view> tokens;
  std::string_view rest = kDefaultAiStartConfig;
  // Cuts at each single blank; the step drops the token and its blank from the front. For "40 0 2"
  // it stores "40" and "0" and leaves "2", which the line after the loop adds. Two blanks in a row
  // would give an empty token and shift the positions counted below.
  for (std::size_t blank; (blank = rest.find(' ')) != std::string_view::npos; rest.remove_prefix(blank + 1)) {
    tokens.push_back(rest.substr(0, blank));
  }
  tokens.push_back(rest);
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (i) out += ' ';
    // Position 8, counted from 0, is the "0" after "40". With GPU index 1 the text ends in "40 1 2
    // 100 0"; the other tokens are copied unchanged. A change to the default config's token order
    // must change this number too.
    out += i == 8 ? std::to_string(*index) : std::string(tokens[i]);
  }
  return out;
}

base::Result<base::Json> AiStart(services::AiCatalog& catalog, std::optional<std::string> param,
                                 std::optional<std::string> config) {
  // Only an absent config starts the scan. A blank one skips it and becomes the plain default
  // further down, as does a scan that finds no best GPU; a scan that fails ends the command.
  if (!config) {
    auto scanned = RunBlocking([&catalog] { return AiConfigWithBestGpu(catalog); });
    if (!scanned) return base::Fail(scanned.error());
    config = std::move(scanned.value());
  }
  // The time is set after the scan, so the scan does not count towards it, and before the RPC, so
  // it is kept even if the call then fails. The lock is a temporary released at the end of this
  // statement and is not held while the call blocks.
  LockEngineUsageState()->ai_start_requested_at = base::GetClock().Now();
  rudadazo::AiStartRequest2 request;
  request.set_param(!param || Blank(*param) ? std::string(kDefaultAiStartParam) : *param);
  // Blankness is tested on trimmed text, but a text that is not blank is sent with its outer
  // spaces intact.
  request.set_config(!config || Blank(*config) ? std::string(kDefaultAiStartConfig) : *config);
  return CallEngineResult("AiStart2", &rudadazo::fmod::Stub::AiStart2, request);
}

// Repeats the steps of CallEngine by hand because the answer also needs the error list. It leaves
// out CheckReplyCode, so a nonzero kind is passed on without a log line.
base::Result<base::Json> GetFmodErrors() {
  auto connection = ConnectEngine();
  if (!connection) return base::Fail(connection.error());
  grpc::ClientContext context;
  AddEngineToken(context);
  rudadazo::FmodErrorsReply2 reply;
  const grpc::Status status =
      connection.value().stub->GetFmodErrors2(&context, rudadazo::EmptyRequest2(), &reply);
  // Goes through RpcFailed like the shared path, so a lost connection here also drops the cached
  // channel.
  if (!status.ok()) return base::Fail(RpcFailed("GetFmodErrors2", status, &context));
  base::Json errors = base::Json::array();
  for (const auto& text : reply.errors()) errors.push_back(base::JsonText(text));
  base::Json json = base::Json::object();
  json["endpoint"] = base::JsonText(connection.value().endpoint);
  json["code"] = reply.code();
  json["errors"] = std::move(errors);
  return json;
}

}  // namespace qm::shell::engine
