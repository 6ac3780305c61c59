// The device-list, device-choice and switch handlers, called by gRPC on the
// engine program (test backend).
#include <cstring>

#include "engine_run_support.h"

namespace {

using namespace engine_rpc;

// Each test launches the engine program on a scripted set of devices, calls its device and switch
// methods, and checks the typed forms, whose names end in 2, next to the legacy forms that carry
// raw bytes. StartWith() has to come first, since it hands over the device lines and starts the
// engine. Listed(), U64At() and NameAt() turn replies into values that can be compared. Choices
// are checked by a round trip: a setter is called and the current device is read back. The engine
// keeps its state between the calls of one test, so the order of steps matters.
constexpr std::size_t kRecordBytes = 560;
// Used both for the backend line and for the expected id and name, so the two cannot drift apart.
// It must stay ASCII for NameAt().
constexpr const char* kVirtualMic = "Microphone (Quillmere Virtual Device)";

// The order counts: the tests expect the lists in this order and, with nothing stored, the first
// output and first input as the chosen devices.
std::vector<std::string> Devices(bool with_virtual_mic) {
  std::vector<std::string> lines = {
      "output = Speakers (Test)",
      "output = Headphones (Test)",
      "input = Mic (Test) | sine 440 0.5",
      "input = Second Mic (Test) | sine 220 0.25",
  };
  if (with_virtual_mic) lines.push_back(std::string("input = ") + kVirtualMic + " | silence");
  return lines;
}

// Equality covers all three fields, so comparing two vectors also checks length and order. The
// kinds expected below are 1 for microphones, 2 for speakers and 3 for the virtual microphone.
struct Device {
  std::string id, name;
  int kind;
  bool operator==(const Device&) const = default;
};
// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Device;
// without it a failed comparison would print raw bytes.
void PrintTo(const Device& d, std::ostream* os) { *os << "{" << d.id << ", " << d.name << ", " << d.kind << "}"; }

std::vector<Device> Listed(const rudadazo::DeviceList2& list) {
  std::vector<Device> out;
  for (const auto& d : list.devices()) out.push_back({d.id(), d.name(), static_cast<int>(d.kind())});
  return out;
}

// Copies with memcpy because the offset need not be aligned for a 64-bit read. The caller must
// have checked that at + 8 bytes exist.
std::uint64_t U64At(const std::string& bytes, std::size_t at) {
  std::uint64_t v = 0;
  std::memcpy(&v, bytes.data() + at, 8);
  return v;
}

// The name field of a legacy record, ASCII names only.
std::string NameAt(const std::string& bytes, std::size_t record) {
  std::string name;
  // The name starts after the 8-byte id and holds two bytes per character, low byte first, up to a
  // zero pair. For record 2 the reading starts at 2 * 560 + 8 = 1128. The caller checks the
  // payload size first.
  for (std::size_t at = record * kRecordBytes + 8; bytes[at] || bytes[at + 1]; at += 2) name += bytes[at];
  return name;
}

class DeviceHandlers : public ::testing::Test {
 protected:
  void StartWith(bool with_virtual_mic) {
    engine_.Backend(Devices(with_virtual_mic));
    ASSERT_TRUE(engine_.Start());
  }
  // EXPECT rather than ASSERT, because gtest's fatal assertions cannot be used in a function that
  // returns a value.
  std::string Current(bool speaker) {
    rudadazo::DeviceRoleRequest2 role;
    role.set_speaker(speaker);
    const rudadazo::DeviceIdReply2 reply = engine_.Call(&Stub::GetDevice2, role);
    EXPECT_EQ(reply.code(), 0u);
    return reply.id();
  }
  // Hands back the whole code, so that callers can take both Kind() and Line() from it.
  std::uint64_t SelectMicphone(const std::string& id) {
    rudadazo::DeviceSelectRequest2 request;
    request.set_id(id);
    return engine_.Call(&Stub::SetMicphone2, request).code();
  }
  EngineRun engine_;
};

TEST_F(DeviceHandlers, ListsStartWithTheNoDeviceEntryAndCarryDecimalIds) {
  StartWith(true);
  const rudadazo::DeviceList2 speakers = engine_.Call(&Stub::GetSpeakers2, rudadazo::DeviceQuery2());
  EXPECT_EQ(speakers.code(), 0u);
  EXPECT_EQ(Listed(speakers), (std::vector<Device>{{"0", "", 2},
                                                   {DeviceId("Speakers (Test)"), "Speakers (Test)", 2},
                                                   {DeviceId("Headphones (Test)"), "Headphones (Test)", 2}}));
  // The virtual microphone is kept apart from the microphones.
  EXPECT_EQ(Listed(engine_.Call(&Stub::GetMicphones2, rudadazo::DeviceQuery2())),
            (std::vector<Device>{{"0", "", 1},
                                 {DeviceId("Mic (Test)"), "Mic (Test)", 1},
                                 {DeviceId("Second Mic (Test)"), "Second Mic (Test)", 1}}));
  const rudadazo::DeviceList2 virtual_mic = engine_.Call(&Stub::GetVirtualMicphone2, rudadazo::DeviceQuery2());
  EXPECT_EQ(virtual_mic.code(), 0u);
  EXPECT_EQ(Listed(virtual_mic), (std::vector<Device>{{DeviceId(kVirtualMic), kVirtualMic, 3}}));

  // The legacy lists: 560-byte records back to back, no count.
  const rudadazo::Reply legacy = engine_.Call(&Stub::GetSpeakers, rudadazo::Request());
  EXPECT_EQ(legacy.code(), 0u);
  // Fatal on a mismatch, because the reads below use fixed offsets into these 1680 bytes: the
  // no-device entry and two speakers.
  ASSERT_EQ(legacy.data().size(), 3 * kRecordBytes);
  EXPECT_EQ(U64At(legacy.data(), 0), 0u);
  std::int32_t index = 0;
  // The index is the last field of a record, 556 + 4 = 560; the no-device entry carries -1.
  std::memcpy(&index, legacy.data().data() + 556, 4);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(std::to_string(U64At(legacy.data(), 2 * kRecordBytes)), DeviceId("Headphones (Test)"));
  EXPECT_EQ(NameAt(legacy.data(), 2), "Headphones (Test)");
  // Three records again, so the virtual microphone is left out of the legacy list too.
  EXPECT_EQ(engine_.Call(&Stub::GetMicphones, rudadazo::Request()).data().size(), 3 * kRecordBytes);
  const rudadazo::Reply legacy_virtual = engine_.Call(&Stub::GetVirtualMicphone, rudadazo::Request());
  // A single record: unlike the other lists, this one has no no-device entry in front.
  ASSERT_EQ(legacy_virtual.data().size(), kRecordBytes);
  EXPECT_EQ(NameAt(legacy_virtual.data(), 0), kVirtualMic);

  // Nothing stored: the first real devices were chosen.
  EXPECT_EQ(Current(true), DeviceId("Speakers (Test)"));
  EXPECT_EQ(Current(false), DeviceId("Mic (Test)"));
}

TEST_F(DeviceHandlers, WithoutAVirtualMicrophoneTheTypedFormsFail) {
  StartWith(false);
  const rudadazo::DeviceList2 none = engine_.Call(&Stub::GetVirtualMicphone2, rudadazo::DeviceQuery2());
  EXPECT_EQ(Kind(none.code()), 1u);
  EXPECT_EQ(none.devices_size(), 0);
  const rudadazo::Reply legacy = engine_.Call(&Stub::GetVirtualMicphone, rudadazo::Request());
  // The legacy form reports the absence only by its empty payload, while the code stays 0.
  EXPECT_EQ(legacy.code(), 0u);
  EXPECT_TRUE(legacy.data().empty());
}

TEST_F(DeviceHandlers, MicrophoneIdTextsParseAsTheTableSays) {
  StartWith(true);
  const std::string second = DeviceId("Second Mic (Test)");
  const std::string first = DeviceId("Mic (Test)");
  struct Case {
    std::string text;
    // 2 is a text refused as a number, 26 a number that is not in the list.
    unsigned kind;      // 0: chosen
    std::string after;  // GetDevice2's microphone then
  } cases[] = {
      {"0", 0, "0"},                     // the no-device entry: the chain closes
      {second, 0, second},
      {"00", 0, "0"},                    // two zeros are 0 as well
      {" " + first, 0, first},           // leading white space is read over
      {"12a", 2, first},
      {"", 2, first},
      {first + " ", 2, first},           // trailing text is refused
      {"18446744073709551616", 2, first},  // out of range
      {"12345", 26, first},              // well formed, no such device
      {"+" + second, 0, second},
  };
  // The rows run in sequence on one engine, and a refused text leaves the earlier choice in place.
  // "12a" expects the first microphone only because the row before chose it, so moving a row
  // changes the expected values.
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.text + "\"");
    const std::uint64_t code = SelectMicphone(c.text);
    EXPECT_EQ(Kind(code), c.kind);
    if (c.kind) {
      EXPECT_NE(Line(code), 0u);
    }
    EXPECT_EQ(Current(false), c.after);
  }

  // The speakers have their own list: a microphone id is not among them.
  rudadazo::DeviceSelectRequest2 request;
  request.set_id(first);
  // The id is well formed, so the answer is 26 and not the 2 of a bad text.
  EXPECT_EQ(Kind(engine_.Call(&Stub::SetSpeaker2, request).code()), 26u);
  request.set_id(DeviceId("Headphones (Test)"));
  EXPECT_EQ(engine_.Call(&Stub::SetSpeaker2, request).code(), 0u);
  EXPECT_EQ(Current(true), DeviceId("Headphones (Test)"));
}

TEST_F(DeviceHandlers, LegacyDeviceChoiceTakesTheWholeRecordOrZeros) {
  StartWith(true);
  const std::string speakers = engine_.Call(&Stub::GetSpeakers, rudadazo::Request()).data();
  ASSERT_EQ(speakers.size(), 3 * kRecordBytes);
  // Sends back the third record exactly as listed, bytes 1120 to 1679, which is the headphones.
  EXPECT_EQ(engine_.Call(&Stub::SetSpeaker, Payload(speakers.substr(2 * kRecordBytes, kRecordBytes))).code(), 0u);
  // A byte of 1 asks for the speaker; the empty request further down asks for the microphone.
  const rudadazo::Reply device = engine_.Call(&Stub::GetDevice, Payload(std::string(1, '\1')));
  ASSERT_EQ(device.data().size(), 8u);
  EXPECT_EQ(std::to_string(U64At(device.data(), 0)), DeviceId("Headphones (Test)"));

  // 559 bytes are not a record: an entry of zeros (id 0) closes the chain.
  const std::string mics = engine_.Call(&Stub::GetMicphones, rudadazo::Request()).data();
  EXPECT_EQ(engine_.Call(&Stub::SetMicphone, Payload(mics.substr(kRecordBytes, kRecordBytes - 1))).code(), 0u);
  EXPECT_EQ(U64At(engine_.Call(&Stub::GetDevice, rudadazo::Request()).data(), 0), 0u);
  // The same record with its last byte included selects the microphone again, so the length alone
  // made the difference.
  EXPECT_EQ(engine_.Call(&Stub::SetMicphone, Payload(mics.substr(kRecordBytes, kRecordBytes))).code(), 0u);
  EXPECT_EQ(Current(false), DeviceId("Mic (Test)"));
}

TEST_F(DeviceHandlers, SwitchesKeepWhatTheyAreGiven) {
  StartWith(true);
  using Getter = grpc::Status (Stub::*)(grpc::ClientContext*, const rudadazo::EmptyRequest2&,
                                        rudadazo::BoolValueReply2*);
  using Setter = grpc::Status (Stub::*)(grpc::ClientContext*, const rudadazo::BoolValueRequest2&,
                                        rudadazo::CommandReply2*);
  using LegacyCall = grpc::Status (Stub::*)(grpc::ClientContext*, const rudadazo::Request&, rudadazo::Reply*);
  // Pointers to the stub's methods let one loop put all three switches through the same steps in
  // both forms.
  struct Switch {
    const char* name;
    Setter set;
    Getter get;
    LegacyCall legacy_set, legacy_get;
  } switches[] = {
      {"hear-self", &Stub::SetEnableHearSelf2, &Stub::GetEnableHearSelf2, &Stub::SetEnableHearSelf,
       &Stub::GetEnableHearSelf},
      {"voice change", &Stub::SetEnableVoiceChange2, &Stub::GetEnableVoiceChange2, &Stub::SetEnableVoiceChange,
       &Stub::GetEnableVoiceChange},
      {"microphone", &Stub::SetEnableMicphone2, &Stub::GetEnableMicphone2, &Stub::SetEnableMicphone,
       &Stub::GetEnableMicphone},
  };
  for (const Switch& s : switches) {
    SCOPED_TRACE(s.name);
    const rudadazo::BoolValueReply2 initial = engine_.Call(s.get);
    EXPECT_EQ(initial.code(), 0u);
    EXPECT_TRUE(initial.value());
    // Off comes first because the switch starts on, so each set is a real change. Ending on does
    // the same for the legacy empty payload that follows.
    for (bool value : {false, true}) {
      rudadazo::BoolValueRequest2 request;
      request.set_value(value);
      EXPECT_EQ(engine_.Call(s.set, request).code(), 0u);
      EXPECT_EQ(engine_.Call(s.get).value(), value);
    }
    // Legacy: an empty payload is off, a byte of 2 is on; the getter answers
    // one byte.
    EXPECT_EQ(engine_.Call(s.legacy_set, rudadazo::Request()).code(), 0u);
    EXPECT_EQ(engine_.Call(s.legacy_get, rudadazo::Request()).data(), std::string(1, '\0'));
    // The getter then answers 1, not the 2 that was sent: the value is kept as on or off.
    EXPECT_EQ(engine_.Call(s.legacy_set, Payload("\2")).code(), 0u);
    EXPECT_EQ(engine_.Call(s.legacy_get, rudadazo::Request()).data(), std::string(1, '\1'));
  }
  for (bool muted : {true, false}) {
    rudadazo::BoolValueRequest2 request;
    request.set_value(muted);
    EXPECT_EQ(engine_.Call(&Stub::SetMuteMichone2, request).code(), 0u);
  }
  EXPECT_EQ(engine_.Call(&Stub::SetMuteMichone, Payload("\1")).code(), 0u);

  // Without an open chain the microphone switch has no group to mute.
  rudadazo::DeviceSelectRequest2 none;
  none.set_id("0");
  // Fatal, because the refusals below depend on the chain having been closed by this choice.
  ASSERT_EQ(engine_.Call(&Stub::SetMicphone2, none).code(), 0u);
  rudadazo::BoolValueRequest2 on;
  on.set_value(true);
  EXPECT_EQ(Kind(engine_.Call(&Stub::SetEnableMicphone2, on).code()), 1u);
  EXPECT_EQ(Kind(engine_.Call(&Stub::SetMuteMichone2, on).code()), 1u);
}

}  // namespace
