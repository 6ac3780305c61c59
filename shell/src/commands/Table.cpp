/*
 * Declares the page's commands as data and attaches bodies to them by name. Entries gives the
 * argument lists, the sync flag and the shared objects taken, with empty bodies; ShellTable then
 * fills in some of them through BindCommand, which callers can also use later to add or replace a
 * body. TableJson turns the declarations, not the bodies, into JSON. The command name is the sole
 * link between a declaration and its body, so both sides must spell it alike.
 */
#include "shell/commands/Table.h"

#include <utility>

#include "shell/commands/Bodies.h"
#include "shell/commands/Decode.h"

namespace qm::shell::commands {
namespace {

using services::ArgKind;
using services::ArgSpec;
using services::CommandEntry;

// The fields are positional: key, kind, whether the argument is optional, and the accepted words,
// which stay empty except for a Choice.
ArgSpec Arg(std::string key, ArgKind kind) { return ArgSpec{std::move(key), kind, false, {}}; }
// An optional argument that is left out or sent as null reaches the body as absent; a value of the
// wrong kind is still refused.
ArgSpec Opt(std::string key, ArgKind kind) { return ArgSpec{std::move(key), kind, true, {}}; }

// These short forms all make required arguments. An optional one is written with Opt, and a
// required one of a rarer kind with Arg or a full ArgSpec.
ArgSpec Text(std::string key) { return Arg(std::move(key), ArgKind::Text); }
ArgSpec Flag(std::string key) { return Arg(std::move(key), ArgKind::Flag); }
ArgSpec Float(std::string key) { return Arg(std::move(key), ArgKind::Float); }
ArgSpec U32(std::string key) { return Arg(std::move(key), ArgKind::U32); }
ArgSpec I32(std::string key) { return Arg(std::move(key), ArgKind::I32); }
ArgSpec U64(std::string key) { return Arg(std::move(key), ArgKind::U64); }

// Bit flags, joined with | where a command takes more than one object, as in kAccount | kApp.
constexpr unsigned kAccount = services::kTakesAccount;
constexpr unsigned kApp = services::kTakesApp;
constexpr unsigned kPage = services::kTakesPage;

// The empty last field is the body, which BindCommand fills in. The false before the flags is what
// TableJson reports as "sync".
CommandEntry Async(std::string name, std::vector<ArgSpec> args = {}, unsigned takes = 0) {
  return CommandEntry{std::move(name), std::move(args), false, takes, {}};
}

// Differs from Async only in the synchronous flag, so moving a command between the two changes its
// shape but not its arguments.
CommandEntry Sync(std::string name, std::vector<ArgSpec> args = {}, unsigned takes = 0) {
  return CommandEntry{std::move(name), std::move(args), true, takes, {}};
}

services::CommandTable Entries() {
  // Order carries meaning at three levels. Rows appear in TableJson in this order. Arguments are
  // decoded in declared order, so when soundboard_range gets a bad startMs and a bad endMs, the
  // refusal names startMs. A choice reaches its body as an index into its list: "auto" is 0 and
  // "quality" is 2, so reordering or inserting words changes what the body of
  // set_ai_mode_preference receives.
  return {
      // Engine supervision and AI calls.
      Async("start_engine"),
      Async("reset_engine"),
      Async("get_fmod_errors"),
      Async("set_ai_mode"),
      Async("ai_start", {Opt("param", ArgKind::Text), Opt("config", ArgKind::Text)}),
      Async("apply_ai_voice", {Text("voiceId"), Opt("modelType", ArgKind::I32)}, kApp),
      Async("ai_set_pitch", {I32("pitch")}),
      Async("ai_switch_mode", {Flag("quality")}),
      // Command dispatch.
      Sync("get_telemetry_enabled"),
      Sync("updates_configured", {}, kApp),
      Sync("log", {Text("level"), Text("message")}),
      Sync("log_telemetry", {Text("name"), Opt("params", ArgKind::Value)}),
      Sync("open_logs_folder", {}, kApp),
      Sync("start_event_stream", {}, kApp),
      Sync("cancel_download", {Text("itemId")}),
      Sync("cancel_ai_downloads"),
      Async("list_download_manifests"),
      Async("get_ai_mode_settings", {}, kApp),
      Async("set_ai_mode_preference",
            {ArgSpec{"preference", ArgKind::Choice, false, {"auto", "performance", "quality"}}}, kApp),
      Async("ai_audition", {U64("id"), Text("mp3Path")}),
      Async("stop_ai_audition", {Opt("id", ArgKind::U64)}),
      // Realtime voice and devices.
      Async("set_local_voice_preset", {Text("presetId")}),
      Async("set_original_voice"),
      Async("set_female_voice"),
      Async("list_local_voice_presets"),
      Async("list_local_scenes"),
      Async("set_scene", {Text("sceneId")}),
      Async("set_voice_volume", {Float("volume")}),
      Async("adjust_voice_pitch", {Float("pitch")}),
      Async("set_voice_timbre", {Float("timbre")}),
      Async("set_scene_volume", {Float("volume")}),
      Async("set_enable_micphone", {Flag("enabled")}),
      Async("set_enable_voice_change", {Flag("enabled")}),
      Async("set_enable_hear_self", {Flag("enabled")}),
      Async("set_noise_reduction", {Flag("enabled")}),
      Async("set_realtime_mode"),
      Async("get_speakers"),
      Async("get_micphones"),
      Async("get_virtual_micphone"),
      Async("set_speaker", {Text("deviceId")}),
      Async("set_micphone", {Text("deviceId")}),
      Async("reopen_system"),
      Async("prepare_update_install"),
      // Soundboard and file voice.
      Async("list_local_soundboard", {}, kApp),
      Async("soundboard_play",
            {Text("soundId"), Float("volume"), Flag("loopEnabled"), Flag("stopOthers"), Flag("muteMicphone")}, kApp),
      Async("soundboard_pause", {Text("soundId"), Flag("paused")}),
      Async("soundboard_stop", {Text("soundId")}),
      Async("soundboard_seek", {Text("soundId"), U32("posMs")}),
      Async("soundboard_range", {Text("soundId"), U32("startMs"), U32("endMs")}),
      Async("soundboard_volume", {Text("soundId"), Float("volume")}),
      Async("soundboard_group_volume", {Float("volume")}),
      Async("soundboard_loop", {Text("soundId"), Flag("enabled")}),
      Async("soundboard_mute_micphone", {Text("soundId"), Flag("muted")}),
      Async("soundboard_stop_others", {Text("soundId")}),
      Async("soundboard_stop_all"),
      Async("soundboard_get_dot", {Text("soundId")}),
      Async("set_file_mode"),
      Async("file_create_sound", {Text("filePath")}),
      Async("file_set_voice", {Text("presetId")}),
      Async("file_set_noise_reduction", {Flag("enabled")}),
      Async("file_play_paused", {Flag("paused")}),
      Async("file_play_seek", {U32("posMs")}),
      Async("file_export", {Text("outputPath")}),
      Async("file_get_export_progress"),
      Async("file_export_cancel"),
      Async("file_file_close"),
      // Audio devices, volume and the virtual microphone.
      Async("bind_device_volume", {Text("kind"), Text("deviceId")}),
      Async("set_device_volume", {Text("kind"), Float("volume")}),
      Async("subscribe_device_levels", {U64("token"), Arg("channel", ArgKind::Channel)}, kPage),
      Async("unsubscribe_device_levels", {U64("token")}),
      Async("get_virtual_mic_status"),
      Async("get_virtual_mic_attention"),
      Async("repair_virtual_microphone"),
      // Account and sign-in.
      Async("auth_bootstrap", {}, kAccount),
      Async("auth_refresh", {}, kAccount),
      Async("auth_logout", {}, kAccount),
      Async("auth_start_browser_login", {Text("screen")}, kAccount | kApp),
      Async("auth_cancel_browser_login", {}, kAccount),
      Async("auth_open_profile", {}, kAccount | kApp),
      Async("fetch_voice_favorites", {}, kAccount),
      Async("set_voice_favorite", {Text("voiceKey"), Flag("favorited")}, kAccount),
      // AI voice catalog.
      Async("list_ai_voice_preflight", {Opt("limit", ArgKind::Count)}, kApp),
      Async("refresh_ai_voice_catalog", {Opt("limit", ArgKind::Count)}, kApp),
      Async("list_featured_rows", {}, kApp),
      Async("list_builtin_icons", {}, kApp),
      Async("list_builtin_sounds", {}, kApp),
      Async("prepare_builtin_audition", {Text("name")}, kApp),
      Async("prepare_ai_audition", {Text("voiceId")}, kApp),
      Async("download_ai_voice", {Text("voiceId"), Opt("modelType", ArgKind::I32)}, kApp),
      Async("download_ai_base_module", {}, kApp),
      // Content catalogs and downloads.
      Async("load_download_manifest", {Opt("manifestName", ArgKind::Text)}),
      Async("download_manifest_item", {Opt("manifestName", ArgKind::Text), Text("itemId")}, kApp),
      // Telemetry and feedback.
      Async("set_telemetry_enabled", {Flag("enabled")}),
      Async("submit_feedback", {Arg("payload", ArgKind::Object)}, kAccount | kApp),
  };
}

}  // namespace

// Each call builds a fresh table, so binding into one result leaves other tables alone. The names
// below must match Entries letter for letter: BindCommand's result is not read here, and an
// unmatched name would leave its entry without a body.
services::CommandTable ShellTable(const Neighbours& n) {
  services::CommandTable table = Entries();
  BindCommand(table, "get_telemetry_enabled", bodies::GetTelemetryEnabled(n.services.telemetry));
  BindCommand(table, "updates_configured", bodies::UpdatesConfigured());
  BindCommand(table, "log", bodies::Log());
  BindCommand(table, "log_telemetry", bodies::LogTelemetry(n.services.usage));
  BindCommand(table, "open_logs_folder", bodies::OpenLogsFolder());
  // EventStream cannot be copied, and its mark of a running reader lives in the object, so the
  // body works on the caller's own stream.
  BindCommand(table, "start_event_stream", bodies::StartEventStream(n.events));
  BindCommand(table, "cancel_download", bodies::CancelDownload(n.services.downloads));
  BindCommand(table, "cancel_ai_downloads", bodies::CancelAiDownloads(n.services.downloads));
  // Binding does not depend on the shape: this command is declared Async, while the eight bound
  // above are Sync.
  BindCommand(table, "list_download_manifests", bodies::ListDownloadManifests(n.services.downloads));
  return table;
}

// Changes the body alone; arguments, shape and flags stay as declared. Binding a name a second
// time replaces the earlier body, which is how the test harness puts its own bodies in.
bool BindCommand(services::CommandTable& table, std::string_view name, services::CommandBody body) {
  for (auto& entry : table) {
    if (entry.name == name) {
      entry.body = std::move(body);
      // Returning right after the move keeps the emptied body from being given to a second entry.
      // With duplicate names, the first one in table order gets it.
      return true;
    }
  }
  return false;
}

// For auth_open_profile the row has "sync" false, "takes" ["account","app"] and an empty "args".
// Nothing in a row tells whether a body is bound.
base::Json TableJson(const services::CommandTable& table) {
  // Made an array explicitly, here and for the two inner lists, because a default Json is null: an
  // empty list must come out as [] and not null.
  base::Json out = base::Json::array();
  for (const auto& entry : table) {
    base::Json takes = base::Json::array();
    // Each bit is tested on its own and in a fixed order, so the list reads the same whichever way
    // round the flags were joined.
    if (entry.takes & services::kTakesAccount) takes.push_back("account");
    if (entry.takes & services::kTakesApp) takes.push_back("app");
    if (entry.takes & services::kTakesPage) takes.push_back("page");
    base::Json args = base::Json::array();
    for (const auto& spec : entry.args) {
      base::Json arg = base::Json::object();
      arg["key"] = spec.key;
      arg["kind"] = KindName(spec.kind);
      arg["optional"] = spec.optional;
      // Only a Choice gets this member; for the other kinds it is left out, not written as an
      // empty list.
      if (spec.kind == ArgKind::Choice) arg["choices"] = spec.choices;
      args.push_back(std::move(arg));
    }
    base::Json row = base::Json::object();
    row["name"] = entry.name;
    row["sync"] = entry.synchronous;
    row["takes"] = std::move(takes);
    row["args"] = std::move(args);
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace qm::shell::commands
