// The generated descriptor must match the protocol contract field for field.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>

#include "rudadazo.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;

// Any message leads to the descriptor of the file that defines it. The pointer belongs to
// protobuf's generated pool and stays valid while the program runs, so callers must not free it.
const FileDescriptor* File() { return rudadazo::Request::descriptor()->file(); }

// One line per message: "Name field:number:type[*] ..." where * marks repeated.
const char* const kMessages[] = {
    "Request data:1:bytes",
    "Reply code:1:uint64 data:2:bytes",
    "EReply event:1:uint32 code:2:uint64 data:3:bytes",
    "EngineEvent2 event:1:uint32 code:2:uint64 data_bytes:3:uint32 peak:4:float rms:5:float "
    "progress:6:float has_peak:7:bool has_rms:8:bool has_progress:9:bool",
    "DeviceQuery2",
    "EmptyRequest2",
    "ModeRequest2 mode:1:int32",
    "BoolValueRequest2 value:1:bool",
    "FloatValueRequest2 value:1:float",
    "U32ValueRequest2 value:1:uint32",
    "I32ValueRequest2 value:1:int32",
    "EngineDevice2 id:1:string name:2:string kind:3:DeviceKind2",
    "DeviceList2 code:1:uint64 devices:2:EngineDevice2*",
    "DeviceSelectRequest2 id:1:string",
    "CommandReply2 code:1:uint64 message:2:string",
    "BoolValueReply2 code:1:uint64 value:2:bool",
    "DeviceRoleRequest2 speaker:1:bool",
    "DeviceIdReply2 code:1:uint64 id:2:string",
    "FmodErrorsReply2 code:1:uint64 errors:2:string*",
    "SceneRequest2 path:1:string",
    "AdjustParamRequest2 vst:1:uint32 key:2:uint32 value:3:float",
    "NoiseReductionRequest2 level:1:uint32",
    "FilePathRequest2 path:1:string",
    "DspEnableRequest2 dsp:1:uint32 enabled:2:bool vst:3:string",
    "FileExportProgressReply2 code:1:uint64 progress:2:float finished:3:bool",
    "RealtimeParamValue2 key:1:uint32 kind:2:RealtimeValueKind2 within:3:RealtimeValueWithin2 "
    "bool_value:4:bool int_value:5:int32 float_value:6:float",
    "RealtimeVst2 type:1:uint32 file:2:string presets:3:string values:4:RealtimeParamValue2*",
    "RealtimeVoiceRequest2 name:1:string display_name:2:string category:3:string "
    "icon_md5:4:string volume:7:float scene_volume:8:float vsts:9:RealtimeVst2*",
    "SoundBoardIdRequest2 id:1:uint64",
    "SoundBoardIdBoolRequest2 id:1:uint64 value:2:bool",
    "SoundBoardIdU32Request2 id:1:uint64 value:2:uint32",
    "SoundBoardRangeRequest2 id:1:uint64 start_ms:2:uint32 end_ms:3:uint32",
    "SoundBoardVolumeRequest2 id:1:uint64 volume:2:float",
    "SoundBoardPlayRequest2 id:1:uint64 key:2:string name:3:string file:4:string volume:5:float "
    "duration_ms:6:uint32 loop:7:bool stop_others:8:bool mute_micphone:9:bool is_cmu:10:bool",
    "SoundBoardDotReply2 code:1:uint64 start_ms:2:uint32 end_ms:3:uint32 pos_ms:4:uint32",
    "AiVoiceRequest2 model:1:string model_qrtvc:2:string model_b2:3:string model_idx:4:string "
    "audition:5:string volume:6:float pitch:7:float samplerate:8:uint32 version:9:uint32 "
    "model_type:10:int32",
    "AiStartRequest2 param:1:string config:2:string",
    "AiAuditionRequest2 id:1:uint64 mp3_path:2:string",
};

// Renders a message in the notation of kMessages so that one string comparison covers names,
// numbers, types and repetition. Fields come in declaration order, not sorted by number. A list of
// devices gives "DeviceList2 code:1:uint64 devices:2:EngineDevice2*", and a message without fields
// gives just its name, such as "DeviceQuery2".
std::string Describe(const Descriptor* d) {
  std::ostringstream out;
  out << d->name();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    std::string type;
    // message_type() and enum_type() are null for fields of other types, so scalars reach the last
    // branch and get a name such as "uint32". For the first two kinds type_name() would say just
    // "message" or "enum", and a change of the referenced type would go unnoticed.
    if (f->message_type()) type = f->message_type()->name();
    else if (f->enum_type()) type = f->enum_type()->name();
    else type = f->type_name();
    out << ' ' << f->name() << ':' << f->number() << ':' << type << (f->is_repeated() ? "*" : "");
  }
  return out.str();
}

// The package is part of each full name and of the method paths checked further down, so changing
// it would break existing clients even if the messages stayed the same.
TEST(Descriptor, FileFacts) {
  const FileDescriptor* f = File();
  EXPECT_EQ(f->name(), "rudadazo.proto");
  EXPECT_EQ(f->package(), "rudadazo");
  EXPECT_EQ(f->dependency_count(), 0);
  EXPECT_EQ(f->service_count(), 1);
  // An options message with nothing set serializes to zero bytes, so this one check covers any
  // file option, including ones not thought of here. The message and method tests use the same
  // trick.
  EXPECT_EQ(f->options().ByteSizeLong(), 0u);
}

// Compares by position, so a message that is added, removed or moved shows up as a mismatch from
// that point on. A deliberate change to the protocol needs the matching edit in kMessages and in
// both counts.
TEST(Descriptor, MessagesInOrderWithEveryField) {
  const FileDescriptor* f = File();
  const size_t expected = sizeof(kMessages) / sizeof(kMessages[0]);
  // Pins the table and the descriptor to the same 38. These are ASSERTs because the loop indexes
  // kMessages by the descriptor's count and would read past the table if the two differed.
  ASSERT_EQ(expected, 38u);
  ASSERT_EQ(f->message_type_count(), 38);
  for (int i = 0; i < f->message_type_count(); ++i) {
    const Descriptor* d = f->message_type(i);
    EXPECT_EQ(Describe(d), kMessages[i]) << "message #" << i;
    // A top-level message is named by the package and its own name alone, as in "rudadazo.Reply".
    EXPECT_EQ(d->full_name(), "rudadazo." + d->name());
    // A map field would add a nested entry type here.
    EXPECT_EQ(d->nested_type_count(), 0);
    EXPECT_EQ(d->enum_type_count(), 0);
    // Also catches a proto3 `optional` field, since protobuf represents it as a synthetic oneof
    // with one member.
    EXPECT_EQ(d->oneof_decl_count(), 0);
    EXPECT_EQ(d->options().ByteSizeLong(), 0u);
    for (int k = 0; k < d->field_count(); ++k) {
      // Proto3 packs repeated numeric fields by default. The repeated fields in the table hold
      // strings or messages, which cannot be packed, so a packed field means that a type has
      // changed.
      EXPECT_FALSE(d->field(k)->is_packed()) << d->name() << "." << d->field(k)->name();
      // Scalars must not track presence: on the wire an unset `peak` looks the same as 0. Message
      // fields always have presence, so they are left out of the check.
      EXPECT_FALSE(d->field(k)->has_presence() && !d->field(k)->message_type())
          << d->name() << "." << d->field(k)->name();
    }
    // Only RealtimeVoiceRequest2 reserves numbers: 5 and 6.
    if (d->name() == "RealtimeVoiceRequest2") {
      // Two single numbers make two ranges; "5 to 6" would be one range and fail here. They fill
      // the gap between icon_md5 at 4 and volume at 7. Reusing such a number could make a reader
      // take old data for a new field.
      ASSERT_EQ(d->reserved_range_count(), 2);
      EXPECT_TRUE(d->IsReservedNumber(5));
      EXPECT_TRUE(d->IsReservedNumber(6));
    } else {
      EXPECT_EQ(d->reserved_range_count(), 0) << d->name();
    }
    EXPECT_EQ(d->reserved_name_count(), 0);
  }
}

// Checks names and numbers in declaration order. Numbers are what travels on the wire, while names
// matter to the generated code and to text forms, so a change to either one fails.
TEST(Descriptor, EnumsInOrder) {
  // One enum with its values as pairs of name and number.
  struct Expect {
    const char* name;
    std::vector<std::pair<const char*, int>> values;
  };
  // Each list starts at 0, as proto3 requires of an enum's first value. That is also what a reader
  // sees when the field was not set.
  const std::vector<Expect> enums = {
      {"Port", {{"UNKNOWN", 0}, {"VALUE", 45145}}},
      {"DeviceKind2",
       {{"DEVICE_KIND2_UNSPECIFIED", 0}, {"DEVICE_KIND2_MICPHONE", 1},
        {"DEVICE_KIND2_SPEAKER", 2}, {"DEVICE_KIND2_VIRTUAL_MICPHONE", 3}}},
      {"RealtimeValueKind2",
       {{"REALTIME_VALUE_KIND2_BOOL", 0}, {"REALTIME_VALUE_KIND2_INT", 1},
        {"REALTIME_VALUE_KIND2_FLOAT", 2}}},
      {"RealtimeValueWithin2",
       {{"REALTIME_VALUE_WITHIN2_INNER", 0}, {"REALTIME_VALUE_WITHIN2_COMMON", 1},
        {"REALTIME_VALUE_WITHIN2_TUNE", 2}}},
  };
  const FileDescriptor* f = File();
  // Must stop the test on a mismatch: the loop below runs to a fixed 4 and indexes both the
  // descriptor and the list.
  ASSERT_EQ(f->enum_type_count(), 4);
  for (int i = 0; i < 4; ++i) {
    const auto* e = f->enum_type(i);
    EXPECT_EQ(e->name(), enums[i].name);
    // Guards values[k] in the inner loop, which runs to the descriptor's count and not to the
    // list's.
    ASSERT_EQ(e->value_count(), static_cast<int>(enums[i].values.size())) << e->name();
    for (int k = 0; k < e->value_count(); ++k) {
      EXPECT_EQ(e->value(k)->name(), enums[i].values[k].first);
      EXPECT_EQ(e->value(k)->number(), enums[i].values[k].second);
    }
  }
}

// Checks each method by position: its name, both message types and the kind of call. The rows
// follow the order in the service, which is mostly but not strictly a method followed by its "2"
// form; AiAudition2, for one, comes last. A new method therefore needs its row at the same place
// as its declaration.
TEST(Descriptor, ServiceMethodsInOrder) {
  // name, request, reply; a reply starting with '~' is a server stream.
  const char* const kMethods[][3] = {
      {"GetEvent", "Request", "~EReply"}, {"GetEvent2", "EmptyRequest2", "~EngineEvent2"},
      {"SetMode", "Request", "Reply"}, {"SetMode2", "ModeRequest2", "CommandReply2"},
      {"ReopenSystem", "Request", "Reply"}, {"ReopenSystem2", "EmptyRequest2", "CommandReply2"},
      {"SetVoice", "Request", "Reply"}, {"SetVoice2", "RealtimeVoiceRequest2", "CommandReply2"},
      {"SetVoiceVolume", "Request", "Reply"},
      {"SetVoiceVolume2", "FloatValueRequest2", "CommandReply2"},
      {"SetScene", "Request", "Reply"}, {"SetScene2", "SceneRequest2", "CommandReply2"},
      {"SetSceneVolume", "Request", "Reply"},
      {"SetSceneVolume2", "FloatValueRequest2", "CommandReply2"},
      {"AdjustParamValue", "Request", "Reply"},
      {"AdjustParamValue2", "AdjustParamRequest2", "CommandReply2"},
      {"GetSpeakers", "Request", "Reply"}, {"GetMicphones", "Request", "Reply"},
      {"GetVirtualMicphone", "Request", "Reply"},
      {"GetSpeakers2", "DeviceQuery2", "DeviceList2"},
      {"GetMicphones2", "DeviceQuery2", "DeviceList2"},
      {"GetVirtualMicphone2", "DeviceQuery2", "DeviceList2"},
      {"SetEnableHearSelf", "Request", "Reply"},
      {"SetEnableHearSelf2", "BoolValueRequest2", "CommandReply2"},
      {"GetEnableHearSelf", "Request", "Reply"},
      {"GetEnableHearSelf2", "EmptyRequest2", "BoolValueReply2"},
      {"SetEnableVoiceChange", "Request", "Reply"},
      {"SetEnableVoiceChange2", "BoolValueRequest2", "CommandReply2"},
      {"GetEnableVoiceChange", "Request", "Reply"},
      {"GetEnableVoiceChange2", "EmptyRequest2", "BoolValueReply2"},
      {"SetEnableMicphone", "Request", "Reply"},
      {"SetEnableMicphone2", "BoolValueRequest2", "CommandReply2"},
      {"GetEnableMicphone", "Request", "Reply"},
      {"GetEnableMicphone2", "EmptyRequest2", "BoolValueReply2"},
      {"SetMuteMichone", "Request", "Reply"},
      {"SetMuteMichone2", "BoolValueRequest2", "CommandReply2"},
      {"SetMicphone", "Request", "Reply"}, {"SetSpeaker", "Request", "Reply"},
      {"SetMicphone2", "DeviceSelectRequest2", "CommandReply2"},
      {"SetSpeaker2", "DeviceSelectRequest2", "CommandReply2"},
      {"GetDevice", "Request", "Reply"}, {"GetDevice2", "DeviceRoleRequest2", "DeviceIdReply2"},
      {"SetNoiseReduction", "Request", "Reply"},
      {"SetNoiseReduction2", "NoiseReductionRequest2", "CommandReply2"},
      {"GetFmodErrors", "Request", "Reply"},
      {"GetFmodErrors2", "EmptyRequest2", "FmodErrorsReply2"},
      {"FileCreateSound", "Request", "Reply"},
      {"FileCreateSound2", "FilePathRequest2", "CommandReply2"},
      {"FileExport", "Request", "Reply"}, {"FileExport2", "FilePathRequest2", "CommandReply2"},
      {"FileFileClose", "Request", "Reply"},
      {"FileFileClose2", "EmptyRequest2", "CommandReply2"},
      {"FileGetExportProgress", "Request", "Reply"},
      {"FileGetExportProgress2", "EmptyRequest2", "FileExportProgressReply2"},
      {"FileExportCancel", "Request", "Reply"},
      {"FileExportCancel2", "EmptyRequest2", "CommandReply2"},
      {"FileSetVoice", "Request", "Reply"},
      {"FileSetVoice2", "RealtimeVoiceRequest2", "CommandReply2"},
      {"FileSetNoiseReduction", "Request", "Reply"},
      {"FileSetNoiseReduction2", "NoiseReductionRequest2", "CommandReply2"},
      {"FilePlayPaused", "Request", "Reply"},
      {"FilePlayPaused2", "BoolValueRequest2", "CommandReply2"},
      {"FilePlaySeek", "Request", "Reply"},
      {"FilePlaySeek2", "U32ValueRequest2", "CommandReply2"},
      {"RecordStart", "Request", "Reply"},
      {"RecordStart2", "FilePathRequest2", "CommandReply2"},
      {"RecordStop", "Request", "Reply"}, {"RecordStop2", "EmptyRequest2", "CommandReply2"},
      {"SetEnableDsp", "Request", "Reply"},
      {"SetEnableDsp2", "DspEnableRequest2", "CommandReply2"},
      {"AdjustStudioParam", "Request", "Reply"},
      {"AdjustStudioParam2", "AdjustParamRequest2", "CommandReply2"},
      {"SoundBoardPlay", "Request", "Reply"},
      {"SoundBoardPlay2", "SoundBoardPlayRequest2", "CommandReply2"},
      {"SoundBoardPause", "Request", "Reply"},
      {"SoundBoardPause2", "SoundBoardIdBoolRequest2", "CommandReply2"},
      {"SoundBoardStop", "Request", "Reply"},
      {"SoundBoardStop2", "SoundBoardIdRequest2", "CommandReply2"},
      {"SoundBoardRange", "Request", "Reply"},
      {"SoundBoardRange2", "SoundBoardRangeRequest2", "CommandReply2"},
      {"SoundBoardSeek", "Request", "Reply"},
      {"SoundBoardSeek2", "SoundBoardIdU32Request2", "CommandReply2"},
      {"SoundBoardVolume", "Request", "Reply"},
      {"SoundBoardVolume2", "SoundBoardVolumeRequest2", "CommandReply2"},
      {"SoundBoardGroupVolume", "Request", "Reply"},
      {"SoundBoardGroupVolume2", "FloatValueRequest2", "CommandReply2"},
      {"SoundBoardLoop", "Request", "Reply"},
      {"SoundBoardLoop2", "SoundBoardIdBoolRequest2", "CommandReply2"},
      {"SoundBoardMuteMicphone", "Request", "Reply"},
      {"SoundBoardMuteMicphone2", "SoundBoardIdBoolRequest2", "CommandReply2"},
      {"SoundBoardStopOthers", "Request", "Reply"},
      {"SoundBoardStopOthers2", "SoundBoardIdRequest2", "CommandReply2"},
      {"SoundBoardStopAll", "Request", "Reply"},
      {"SoundBoardStopAll2", "EmptyRequest2", "CommandReply2"},
      {"SoundBoardGetDot", "Request", "Reply"},
      {"SoundBoardGetDot2", "SoundBoardIdRequest2", "SoundBoardDotReply2"},
      {"AiAudition", "Request", "Reply"}, {"AiStart", "Request", "Reply"},
      {"AiStart2", "AiStartRequest2", "CommandReply2"}, {"AiSetVoice", "Request", "Reply"},
      {"AiSetVoice2", "AiVoiceRequest2", "CommandReply2"},
      {"AiSwitchMode", "Request", "Reply"},
      {"AiSwitchMode2", "BoolValueRequest2", "CommandReply2"},
      {"AiSetPitch", "Request", "Reply"}, {"AiSetPitch2", "I32ValueRequest2", "CommandReply2"},
      {"AiAudition2", "AiAuditionRequest2", "CommandReply2"},
  };
  const auto* svc = File()->service(0);
  // The service's full name is the first part of each call's path, so a mismatch here would make
  // the remaining checks pointless.
  ASSERT_EQ(svc->full_name(), "rudadazo.fmod");
  // Checked on both sides before the loop, which takes its limit from the descriptor and its rows
  // from the table.
  ASSERT_EQ(sizeof(kMethods) / sizeof(kMethods[0]), 106u);
  ASSERT_EQ(svc->method_count(), 106);
  int streaming = 0;
  for (int i = 0; i < svc->method_count(); ++i) {
    const auto* m = svc->method(i);
    // Copied into a string so that the stream marker can be cut off without touching the table.
    std::string reply = kMethods[i][2];
    const bool stream = reply[0] == '~';
    // What remains must be the bare message name: "~EReply" becomes "EReply" with `stream` true.
    if (stream) reply.erase(0, 1);
    // Counts from 1 in the failure text, unlike the message test, which reports the index from 0.
    EXPECT_EQ(m->name(), kMethods[i][0]) << "method #" << i + 1;
    EXPECT_EQ(m->input_type()->name(), kMethods[i][1]) << m->name();
    EXPECT_EQ(m->output_type()->name(), reply) << m->name();
    EXPECT_EQ(m->server_streaming(), stream) << m->name();
    // No method takes a stream of requests, so the table has no mark for one.
    EXPECT_FALSE(m->client_streaming()) << m->name();
    EXPECT_EQ(m->options().ByteSizeLong(), 0u) << m->name();
    // This is the path a gRPC client sends to choose the method, for example
    // "/rudadazo.fmod/SetMode2". Renaming the package, the service or the method would leave
    // existing clients calling something that is no longer there.
    EXPECT_EQ("/" + svc->full_name() + "/" + m->name(), std::string("/rudadazo.fmod/") + kMethods[i][0]);
    // A bool adds 0 or 1, so this counts the streaming rows.
    streaming += stream;
  }
  // GetEvent and GetEvent2 are the two streams. The total also catches a '~' lost or added in the
  // table together with the same change in the service.
  EXPECT_EQ(streaming, 2);
}

}  // namespace
