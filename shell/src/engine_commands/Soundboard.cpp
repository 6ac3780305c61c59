/*
 * Controls the soundboard's sounds in the engine and answers the sound catalog as JSON. An id
 * arrives as text, is parsed and goes into one engine call, so a malformed id fails before a
 * request is sent. Playing does more: it finds the sound in the catalog, works out its file on
 * disk and sends the engine the file with its settings. The other commands on a single sound name
 * it by the id alone, the same number that the play request carried. Nothing is remembered here
 * between calls.
 */
#include "shell/engine_commands/Soundboard.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <string>

#include "shell/base/TaskPool.h"
#include "shell/commands/Table.h"
#include "shell/engine/RequestRules.h"
#include "shell/engine_commands/CallUnary.h"
#include "shell/paths/Lookup.h"
#include "shell/services/Records.h"

namespace qm::shell::engine::soundboard {
namespace {

using Async = rudadazo::fmod::StubInterface::async_interface;
using services::CommandCall;

// Shared by the calls that need nothing but the id: the two stops and the position query.
rudadazo::SoundBoardIdRequest2 IdRequest(std::uint64_t id) {
  rudadazo::SoundBoardIdRequest2 request;
  request.set_id(id);
  return request;
}

// What `value` means depends on the call it is sent with: looping, paused or muted.
rudadazo::SoundBoardIdBoolRequest2 IdBoolRequest(std::uint64_t id, bool value) {
  rudadazo::SoundBoardIdBoolRequest2 request;
  request.set_id(id);
  request.set_value(value);
  return request;
}

// A body over the id: parse it, then one call answered as an EngineResult.
template <class Request, class Build>
base::Result<base::Json> WithId(std::string_view sound_id, std::string_view label,
                                CallbackMethod<Request, rudadazo::CommandReply2> method, Build build) {
  // Parsed before the call helper is entered, so text that is not an id is answered with the
  // parser's sentence and `build` only ever sees a parsed number.
  auto id = ParseSoundId(sound_id);
  if (!id) return base::Fail(id.error());
  // The builders refer to locals of this frame and of the caller. That holds because the helper
  // returns only with the finished answer.
  return CallForResult<Request>(label, method, [&] { return build(id.value()); });
}

// An absent text becomes JSON null, while a present but empty one stays "", so the reader can tell
// the two apart.
base::Json Nullable(const std::optional<std::string>& text) {
  return text ? base::JsonText(*text) : base::Json();
}

// The empty test has to come first, as front() needs at least one character.
bool IsAbsolute(const std::string& path) { return !path.empty() && path.front() == '/'; }

}  // namespace

base::Result<base::Json> Stop(std::string_view sound_id) {
  return WithId<rudadazo::SoundBoardIdRequest2>(sound_id, "SoundBoardStop2", &Async::SoundBoardStop2, IdRequest);
}

base::Result<base::Json> StopOthers(std::string_view sound_id) {
  return WithId<rudadazo::SoundBoardIdRequest2>(sound_id, "SoundBoardStopOthers2", &Async::SoundBoardStopOthers2,
                                                IdRequest);
}

// Has no id to parse, so it goes to the call helper directly instead of through WithId.
base::Result<base::Json> StopAll() {
  return CallForResult<rudadazo::EmptyRequest2>("SoundBoardStopAll2", &Async::SoundBoardStopAll2,
                                                [] { return rudadazo::EmptyRequest2(); });
}

// Sends the wanted state and not a toggle, so repeating the command with the same value sends the
// same request again. Pause and MuteMicphone work the same way.
base::Result<base::Json> Loop(std::string_view sound_id, bool enabled) {
  return WithId<rudadazo::SoundBoardIdBoolRequest2>(sound_id, "SoundBoardLoop2", &Async::SoundBoardLoop2,
                                                    [&](std::uint64_t id) { return IdBoolRequest(id, enabled); });
}

base::Result<base::Json> Pause(std::string_view sound_id, bool paused) {
  return WithId<rudadazo::SoundBoardIdBoolRequest2>(sound_id, "SoundBoardPause2", &Async::SoundBoardPause2,
                                                    [&](std::uint64_t id) { return IdBoolRequest(id, paused); });
}

base::Result<base::Json> MuteMicphone(std::string_view sound_id, bool muted) {
  return WithId<rudadazo::SoundBoardIdBoolRequest2>(sound_id, "SoundBoardMuteMicphone2",
                                                    &Async::SoundBoardMuteMicphone2,
                                                    [&](std::uint64_t id) { return IdBoolRequest(id, muted); });
}

base::Result<base::Json> Volume(std::string_view sound_id, float volume) {
  return WithId<rudadazo::SoundBoardVolumeRequest2>(sound_id, "SoundBoardVolume2", &Async::SoundBoardVolume2,
                                                    [&](std::uint64_t id) {
                                                      rudadazo::SoundBoardVolumeRequest2 request;
                                                      request.set_id(id);
                                                      // The same conversion as in GroupVolume and Play, so
                                                      // a volume means the same whether it is set at the
                                                      // start, later or for the whole group.
                                                      request.set_volume(EngineVolume(volume));
                                                      return request;
                                                    });
}

base::Result<base::Json> GroupVolume(float volume) {
  return CallForResult<rudadazo::FloatValueRequest2>("SoundBoardGroupVolume2", &Async::SoundBoardGroupVolume2, [&] {
    rudadazo::FloatValueRequest2 request;
    request.set_value(EngineVolume(volume));
    return request;
  });
}

// The position goes out as given, in milliseconds; it is not compared with the sound's length
// here.
base::Result<base::Json> Seek(std::string_view sound_id, std::uint32_t pos_ms) {
  return WithId<rudadazo::SoundBoardIdU32Request2>(sound_id, "SoundBoardSeek2", &Async::SoundBoardSeek2,
                                                   [&](std::uint64_t id) {
                                                     rudadazo::SoundBoardIdU32Request2 request;
                                                     request.set_id(id);
                                                     request.set_value(pos_ms);
                                                     return request;
                                                   });
}

// Both ends travel in one message, so the engine is never sent a new start without the end that
// belongs to it.
base::Result<base::Json> Range(std::string_view sound_id, std::uint32_t start_ms, std::uint32_t end_ms) {
  return WithId<rudadazo::SoundBoardRangeRequest2>(sound_id, "SoundBoardRange2", &Async::SoundBoardRange2,
                                                   [&](std::uint64_t id) {
                                                     rudadazo::SoundBoardRangeRequest2 request;
                                                     request.set_id(id);
                                                     request.set_start_ms(start_ms);
                                                     request.set_end_ms(end_ms);
                                                     return request;
                                                   });
}

// Does not use WithId, which answers a plain EngineResult, while this reply also carries three
// positions. The id check is therefore repeated here, again ahead of the call.
base::Result<base::Json> GetDot(std::string_view sound_id) {
  auto id = ParseSoundId(sound_id);
  if (!id) return base::Fail(id.error());
  auto answer = CallUnary<rudadazo::SoundBoardIdRequest2, rudadazo::SoundBoardDotReply2>(
      "SoundBoardGetDot2", &Async::SoundBoardGetDot2, [&] { return IdRequest(id.value()); });
  if (!answer) return base::Fail(answer.error());
  const auto& reply = answer.value().reply;
  base::Json json = base::Json::object();
  json["endpoint"] = base::JsonText(answer.value().endpoint);
  // The code is handed on beside the positions and not judged here, so a caller should look at it
  // before relying on them.
  json["code"] = reply.code();
  // A constant, written as an unsigned 64-bit zero so that the JSON holds an unsigned integer.
  json["rawBytes"] = std::uint64_t{0};
  json["startMs"] = reply.start_ms();
  json["endMs"] = reply.end_ms();
  json["posMs"] = reply.pos_ms();
  return json;
}

// Each step needs the one before it: the catalog entry gives the status, the id and the source,
// the source gives the file, and the request is built only when the file exists. A failure at any
// step answers its own sentence and sends nothing.
base::Result<base::Json> Play(const downloads::SoundboardCatalogSummary& list, const paths::AppDirs& dirs,
                              std::string_view sound_id, const PlayOptions& options) {
  const downloads::SoundboardItem* item = nullptr;
  // The first entry with the id wins if there are duplicates. `item` points into `list`, so the
  // catalog has to stay alive until the call at the end has returned.
  for (const auto& candidate : list.sounds) {
    if (candidate.id == sound_id) {
      item = &candidate;
      break;
    }
  }
  if (!item) return base::Fail(fmt::format("Unknown soundboard item: {}", sound_id));
  // Refused by status before any path is looked at, so a sound that is not local gets this
  // sentence and not the one about a missing file.
  if (item->status != "local") return base::Fail(fmt::format("Soundboard item is not available locally: {}", item->name));
  // Parsed after the lookup, so an id that is not in the catalog is reported as unknown even when
  // it is also malformed.
  auto id = ParseSoundId(item->id);
  if (!id) return base::Fail(id.error());
  // A source is library-relative unless it is an absolute path (a downloaded
  // file), whether or not the item has a download entry.
  std::string file;
  if (item->download_item_id && IsAbsolute(item->source)) {
    file = item->source;
  } else {
    auto resolved = paths::ResolveLibraryRelativePath(dirs, item->source);
    if (!resolved) return base::Fail(fmt::format("Invalid soundboard resource path: {}", item->source));
    file = *resolved;
  }
  // The status comes from the catalog and the file may have gone since, so the disk is asked right
  // before playing.
  if (!paths::IsRegularFile(file)) return base::Fail(fmt::format("Soundboard file is missing: {}", file));
  return CallForResult<rudadazo::SoundBoardPlayRequest2>("SoundBoardPlay2", &Async::SoundBoardPlay2, [&] {
    rudadazo::SoundBoardPlayRequest2 request;
    request.set_id(id.value());
    request.set_key(item->key);
    request.set_name(item->name);
    request.set_file(file);
    request.set_volume(EngineVolume(options.volume));
    request.set_duration_ms(item->duration_ms);
    request.set_loop(options.loop);
    request.set_stop_others(options.stop_others);
    request.set_mute_micphone(options.mute_micphone);
    // Follows from the download entry alone and not from how the file was found: an item with an
    // entry is sent as true even if its source is library-relative.
    request.set_is_cmu(item->download_item_id.has_value());
    return request;
  });
}

// The three counts are copied from the summary and not recounted from `sounds`, so whoever fills
// the summary must keep them in step with the list.
base::Json SummaryJson(const downloads::SoundboardCatalogSummary& summary) {
  base::Json json = base::Json::object();
  json["source"] = base::JsonText(summary.source);
  json["totalSounds"] = summary.total_sounds;
  json["localSounds"] = summary.local_sounds;
  json["downloadableSounds"] = summary.downloadable_sounds;
  base::Json sounds = base::Json::array();
  for (const auto& item : summary.sounds) {
    base::Json entry = base::Json::object();
    entry["id"] = base::JsonText(item.id);
    entry["key"] = base::JsonText(item.key);
    entry["name"] = base::JsonText(item.name);
    entry["category"] = base::JsonText(item.category);
    // Optional fields are written as null instead of being left out, so every entry has the same
    // keys.
    entry["categoryId"] = Nullable(item.category_id);
    entry["durationMs"] = item.duration_ms;
    entry["status"] = base::JsonText(item.status);
    entry["source"] = base::JsonText(item.source);
    entry["iconSource"] = Nullable(item.icon_source);
    entry["categoryIconSource"] = Nullable(item.category_icon_source);
    entry["downloadManifest"] = Nullable(item.download_manifest);
    entry["downloadItemId"] = Nullable(item.download_item_id);
    entry["iconDownloadItemId"] = Nullable(item.icon_download_item_id);
    // The entry can be moved because each round of the loop makes a new one.
    sounds.push_back(std::move(entry));
  }
  json["sounds"] = std::move(sounds);
  return json;
}

// Argument 0 is the sound id wherever a command has one, and the settings follow from 1; the group
// volume has no id, so its value is argument 0. Binding goes on after a failure, and the result is
// false if any entry failed.
bool BindSoundboardCommands(services::CommandTable& table) {
  using commands::BindCommand;
  auto text = [](const CommandCall& call, std::size_t i) -> const std::string& { return call.args.Get<std::string>(i); };
  bool bound = BindCommand(table, "soundboard_stop", [=](const CommandCall& c) { return Stop(text(c, 0)); });
  bound &= BindCommand(table, "soundboard_stop_others", [=](const CommandCall& c) { return StopOthers(text(c, 0)); });
  bound &= BindCommand(table, "soundboard_stop_all", [](const CommandCall&) { return StopAll(); });
  bound &= BindCommand(table, "soundboard_loop",
                       [=](const CommandCall& c) { return Loop(text(c, 0), c.args.Get<bool>(1)); });
  bound &= BindCommand(table, "soundboard_pause",
                       [=](const CommandCall& c) { return Pause(text(c, 0), c.args.Get<bool>(1)); });
  bound &= BindCommand(table, "soundboard_mute_micphone",
                       [=](const CommandCall& c) { return MuteMicphone(text(c, 0), c.args.Get<bool>(1)); });
  bound &= BindCommand(table, "soundboard_volume",
                       [=](const CommandCall& c) { return Volume(text(c, 0), c.args.Get<float>(1)); });
  bound &= BindCommand(table, "soundboard_group_volume",
                       [](const CommandCall& c) { return GroupVolume(c.args.Get<float>(0)); });
  bound &= BindCommand(table, "soundboard_seek",
                       [=](const CommandCall& c) { return Seek(text(c, 0), c.args.Get<std::uint32_t>(1)); });
  bound &= BindCommand(table, "soundboard_range", [=](const CommandCall& c) {
    return Range(text(c, 0), c.args.Get<std::uint32_t>(1), c.args.Get<std::uint32_t>(2));
  });
  bound &= BindCommand(table, "soundboard_get_dot", [=](const CommandCall& c) { return GetDot(text(c, 0)); });
  bound &= BindCommand(table, "soundboard_play", [=](const CommandCall& c) {
    // Aggregate initialization goes by position, so arguments 1 to 4 must keep the order of the
    // fields in PlayOptions. Three of them are bools, and a swap among those would still compile.
    PlayOptions options{c.args.Get<float>(1), c.args.Get<bool>(2), c.args.Get<bool>(3), c.args.Get<bool>(4)};
    // Loaded anew for each play, so the lookup does not depend on an earlier listing.
    const auto list = downloads::LoadSoundboardCatalog();
    return Play(list, paths::ResolveAppDirs(), text(c, 0), options);
  });
  bound &= BindCommand(table, "list_local_soundboard", [](const CommandCall&) -> base::Result<base::Json> {
    // The load runs on the blocking pool while this thread waits, and the job's result is checked
    // before the summary is used.
    auto job = base::BlockingPool().Spawn([] { return downloads::LoadSoundboardCatalog(); });
    auto summary = job.get();
    if (!summary) return base::Fail(summary.error());
    return SummaryJson(summary.value());
  });
  return bound;
}

}  // namespace qm::shell::engine::soundboard
