// The wave miniport: formats, attribute lists, range intersection and the
// pin properties that propose a data format.
#include <gtest/gtest.h>

#include <cstring>

#include "DriverFixture.h"
#include "MiniportWaveRT.h"
#include "MiniportWaveRTStream.h"

namespace qm::vmic::test {
namespace {

// A data format with its wave part, built field by field.
struct FormatSpec {
  // The defaults describe the one format the capture pin accepts, so a test case changes only the
  // fields it is about.
  std::uint16_t tag = WAVE_FORMAT_EXTENSIBLE;
  std::uint16_t channels = 2;
  std::uint32_t rate = 48000;
  std::uint16_t bits = 16;
  std::uint16_t validBits = 16;
  std::uint32_t mask = 3;
  GUID sub = KSDATAFORMAT_SUBTYPE_PCM;
  // The extensible part adds 22 bytes after the basic wave format; a smaller value claims a
  // truncated extension.
  std::uint16_t cbSize = 22;
  std::uint32_t formatSize = kFormatWithExtensibleSize;
};

// Builds the structure at full size whatever formatSize says, so a case can claim a shorter format
// while the memory behind it stays readable. The subformat goes into both the data format and the
// wave part, which therefore agree.
KSDATAFORMAT_WAVEFORMATEXTENSIBLE Make(const FormatSpec& s) {
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE f{};
  f.DataFormat.FormatSize = s.formatSize;
  f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
  f.DataFormat.SubFormat = s.sub;
  f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
  f.WaveFormatExt.Format.wFormatTag = s.tag;
  f.WaveFormatExt.Format.nChannels = s.channels;
  f.WaveFormatExt.Format.nSamplesPerSec = s.rate;
  // With the defaults this is 2 * 16 / 8 = 4 bytes per frame, and the next line gives 48000 * 4 =
  // 192000 bytes per second.
  f.WaveFormatExt.Format.nBlockAlign = static_cast<std::uint16_t>(s.channels * s.bits / 8);
  f.WaveFormatExt.Format.nAvgBytesPerSec = s.rate * f.WaveFormatExt.Format.nBlockAlign;
  f.WaveFormatExt.Format.wBitsPerSample = s.bits;
  f.WaveFormatExt.Format.cbSize = s.cbSize;
  f.WaveFormatExt.wValidBitsPerSample = s.validBits;
  f.WaveFormatExt.dwChannelMask = s.mask;
  f.WaveFormatExt.SubFormat = s.sub;
  return f;
}

// A mode attribute list: KSMULTIPLE_ITEM then `modes` attributes.
std::vector<std::uint8_t> ModeList(const std::vector<GUID>& modes, std::uint32_t attrSize = 40,
                                   const GUID& id = KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE) {
  // The header takes 8 bytes and each attribute 40, so two modes make a list of 88 bytes with a
  // count of 2.
  std::vector<std::uint8_t> out(8 + modes.size() * 40);
  KSMULTIPLE_ITEM h{static_cast<std::uint32_t>(out.size()), static_cast<std::uint32_t>(modes.size())};
  std::memcpy(out.data(), &h, 8);
  for (std::size_t i = 0; i < modes.size(); ++i) {
    // attrSize changes only the size the attribute claims; the entries are still laid out 40 bytes
    // apart. That lets a test produce a wrong size without moving the data.
    KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE a{{attrSize, 0, id}, modes[i]};
    std::memcpy(out.data() + 8 + i * 40, &a, 40);
  }
  return out;
}

class MiniportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(driver.startStatus, STATUS_SUCCESS);
    port = driver.host().FindWaveFilter(driver.device, gCaptureEndpoint.WaveName);
    ASSERT_NE(port, nullptr);
    // The port hands out its miniport as an interface; the downcast holds because this driver
    // installs a MiniportWaveRT on its wave filter.
    miniport = static_cast<MiniportWaveRT*>(port->Miniport());
  }
  void TearDown() override {
    // Gives back the reference from FindWaveFilter while the driver is still loaded. The check is
    // needed because TearDown also runs when SetUp failed before finding the port.
    if (port) port->Release();
  }
  // A proposal through the filter's property handler.
  NTSTATUS Propose(std::uint32_t id, std::uint32_t verb, std::uint32_t pin, const std::vector<std::uint8_t>& list,
                   void* value, std::uint32_t* valueSize) {
    // The instance data is the 4-byte pin id, a reserved word that stays zero, then the optional
    // attribute list from offset 8. valueSize carries the buffer's size in and the needed or
    // written size out.
    std::vector<std::uint8_t> instance(8 + list.size());
    std::memcpy(instance.data(), &pin, 4);
    if (!list.empty()) std::memcpy(instance.data() + 8, list.data(), list.size());
    KSPROPERTY p{KSPROPSETID_Pin, id, verb};
    return port->FilterProperty(p, instance.data(), static_cast<std::uint32_t>(instance.size()), value, valueSize);
  }

  ManualKernel kernel;
  LoadedDriver driver{false};
  PortWaveRT* port = nullptr;
  MiniportWaveRT* miniport = nullptr;
};

TEST_F(MiniportTest, FormatSupportTable) {
  FormatSpec plain;
  plain.tag = WAVE_FORMAT_PCM;
  plain.cbSize = 0;
  // The plain form ends after the basic wave format, at 82 bytes, so it has neither a channel mask
  // nor a subformat of its own.
  plain.formatSize = kFormatWithWaveFormatExSize;
  FormatSpec floatFmt;
  floatFmt.bits = 32;
  floatFmt.validBits = 32;
  floatFmt.sub = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
  // The refusals fall into two groups. Some describe other audio, such as another rate, depth or
  // channel layout. Others contradict themselves: a cbSize of 21 is one short of the extension, 82
  // bytes cannot hold an extensible format, and 70 cannot hold even the basic one.
  struct Case {
    const char* what;
    FormatSpec spec;
    NTSTATUS status;
  } cases[] = {
      {"the pin's own format", FormatSpec{}, STATUS_SUCCESS},
      {"plain PCM, tag 1", plain, STATUS_SUCCESS},
      {"44100 Hz", [] { FormatSpec s; s.rate = 44100; return s; }(), STATUS_NO_MATCH},
      {"mono", [] { FormatSpec s; s.channels = 1; s.mask = 4; return s; }(), STATUS_NO_MATCH},
      {"24-bit", [] { FormatSpec s; s.bits = 24; s.validBits = 24; return s; }(), STATUS_NO_MATCH},
      {"float", floatFmt, STATUS_NO_MATCH},
      {"other channel mask", [] { FormatSpec s; s.mask = 0x30; return s; }(), STATUS_NO_MATCH},
      {"extensible with short cbSize", [] { FormatSpec s; s.cbSize = 21; return s; }(), STATUS_NO_MATCH},
      {"extensible in a plain-sized format", [] { FormatSpec s; s.formatSize = 82; return s; }(), STATUS_NO_MATCH},
      {"format shorter than a wave format", [] { FormatSpec s; s.formatSize = 70; return s; }(), STATUS_NO_MATCH},
      {"tag of another subformat", [] { FormatSpec s; s.tag = WAVE_FORMAT_IEEE_FLOAT; s.cbSize = 0; s.formatSize = 82; return s; }(), STATUS_NO_MATCH},
  };
  for (const Case& c : cases) {
    auto f = Make(c.spec);
    EXPECT_EQ(miniport->IsFormatSupported(1, true, &f.DataFormat), c.status) << c.what;
  }
  auto own = Make(FormatSpec{});
  EXPECT_EQ(miniport->IsFormatSupported(0, false, &own.DataFormat), STATUS_NO_MATCH);  // the bridge pin has none
  // The filter has pins 0 and 1, so 2 is a bad parameter rather than a format that does not match.
  EXPECT_EQ(miniport->IsFormatSupported(2, true, &own.DataFormat), STATUS_INVALID_PARAMETER);
}

TEST_F(MiniportTest, SignalProcessingModeListTable) {
  // The mode is compared only for the cases that succeed; in the refused rows it is just a filler.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> list;
    NTSTATUS status;
    GUID mode;
  } cases[] = {
      {"empty list", ModeList({}), STATUS_SUCCESS, AUDIO_SIGNALPROCESSINGMODE_DEFAULT},
      {"raw", ModeList({AUDIO_SIGNALPROCESSINGMODE_RAW}), STATUS_SUCCESS, AUDIO_SIGNALPROCESSINGMODE_RAW},
      {"last one wins",
       ModeList({AUDIO_SIGNALPROCESSINGMODE_RAW, AUDIO_SIGNALPROCESSINGMODE_SPEECH}),
       STATUS_SUCCESS,
       AUDIO_SIGNALPROCESSINGMODE_SPEECH},
      {"shorter than its header", std::vector<std::uint8_t>(7), STATUS_INVALID_PARAMETER,
       AUDIO_SIGNALPROCESSINGMODE_DEFAULT},
      {"another attribute", ModeList({AUDIO_SIGNALPROCESSINGMODE_RAW}, 40, KSPROPSETID_Pin), STATUS_NOT_SUPPORTED,
       AUDIO_SIGNALPROCESSINGMODE_DEFAULT},
      {"attribute of the wrong size", ModeList({AUDIO_SIGNALPROCESSINGMODE_RAW}, 24), STATUS_INVALID_PARAMETER,
       AUDIO_SIGNALPROCESSINGMODE_DEFAULT},
  };
  for (const Case& c : cases) {
    // Starts from a value that no case expects, so a call that succeeds without setting the mode
    // is caught.
    GUID mode = GUID_NULL;
    EXPECT_EQ(ReadSignalProcessingMode(c.list.data(), c.list.size(), &mode), c.status) << c.what;
    if (c.status == STATUS_SUCCESS) { EXPECT_TRUE(IsEqualGUID(mode, c.mode)) << c.what; }
  }
  // A count that claims more attributes than the bytes hold, cut short at
  // every length.
  auto list = ModeList({AUDIO_SIGNALPROCESSINGMODE_RAW, AUDIO_SIGNALPROCESSINGMODE_RAW});
  // The full list is 88 bytes, so lengths 8 to 87 hold a complete header whose size and count
  // promise more than is there. Each one must be refused, including 48, where the first attribute
  // is still whole.
  for (std::size_t len = 8; len < list.size(); ++len) {
    GUID mode;
    EXPECT_EQ(ReadSignalProcessingMode(list.data(), len, &mode), STATUS_INVALID_PARAMETER) << len;
  }
}

TEST_F(MiniportTest, DataRangeIntersectionTable) {
  KSDATARANGE_AUDIO same = gCapturePcmRange;
  KSDATARANGE_AUDIO mono = gCapturePcmRange;
  mono.MaximumChannels = 1;
  KSDATARANGE_AUDIO other = gCapturePcmRange;
  other.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  KSDATARANGE_AUDIO shortRange = gCapturePcmRange;
  // The range now claims to end before its audio fields, so the channel and rate limits must not
  // be relied on.
  shortRange.DataRange.FormatSize = sizeof(KSDATARANGE);
  // An output length of 0 asks for the needed size and 81 is one byte short of it. For a matching
  // range with enough room, STATUS_NOT_IMPLEMENTED is the good outcome: it leaves the port class
  // to build the format with its default handling.
  struct Case {
    const KSDATARANGE_AUDIO* client;
    std::uint32_t outLen;
    NTSTATUS status;
  } cases[] = {
      {&other, 200, STATUS_NOT_IMPLEMENTED},  {&same, 0, STATUS_BUFFER_OVERFLOW}, {&same, 81, STATUS_BUFFER_TOO_SMALL},
      {&mono, 200, STATUS_NO_MATCH},          {&same, 200, STATUS_NOT_IMPLEMENTED},
      {&shortRange, 200, STATUS_NO_MATCH},
  };
  for (const Case& c : cases) {
    std::uint8_t result[200];
    std::uint32_t resultLen = 0;
    EXPECT_EQ(miniport->DataRangeIntersection(1, &c.client->DataRange, &gCapturePcmRange.DataRange, c.outLen, result,
                                              &resultLen),
              c.status);
    // The size reported is that of the plain wave format, 82 bytes, not the 104 of the extensible
    // one.
    if (c.status == STATUS_BUFFER_OVERFLOW) { EXPECT_EQ(resultLen, kFormatWithWaveFormatExSize); }
  }
}

TEST_F(MiniportTest, NewStreamTakesItsModeFromTheAttributes) {
  auto list = ModeList({AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS});
  // The attribute list directly follows the format in the open request, and the flag set below is
  // what announces it.
  std::vector<std::uint8_t> request(sizeof gCaptureFormat + list.size());
  // A copy, so that setting the flag does not alter the driver's shared format.
  auto fmt = gCaptureFormat;
  fmt.DataFormat.Flags = KSDATAFORMAT_ATTRIBUTES;
  std::memcpy(request.data(), &fmt, sizeof fmt);
  std::memcpy(request.data() + sizeof fmt, list.data(), list.size());
  std::unique_ptr<WaveRTPin> pin;
  ASSERT_EQ(port->OpenPin(1, request.data(), request.size(), &pin), STATUS_SUCCESS);
  ASSERT_NE(pin, nullptr);
  auto* stream = static_cast<MiniportWaveRTStream*>(
      static_cast<IMiniportWaveRTStreamNotification*>(pin->Stream()));
  EXPECT_TRUE(IsEqualGUID(stream->SignalProcessingMode(), AUDIO_SIGNALPROCESSINGMODE_COMMUNICATIONS));
  // Closes the first stream before the refusals, so that the count checked at the end can be 0.
  pin.reset();

  // A malformed list refuses the stream; a list that leaves the request is
  // refused before it reaches the driver.
  auto bad = ModeList({AUDIO_SIGNALPROCESSINGMODE_RAW}, 24);
  // Both lists hold one mode and so have the same 48 bytes, which lets the bad one overwrite the
  // good one in place.
  std::memcpy(request.data() + sizeof fmt, bad.data(), bad.size());
  EXPECT_EQ(port->OpenPin(1, request.data(), request.size(), &pin), STATUS_INVALID_PARAMETER);
  // One byte less leaves 47 bytes for a list whose header claims 48.
  EXPECT_EQ(port->OpenPin(1, request.data(), request.size() - 1, &pin), STATUS_INVALID_PARAMETER);
  // Neither refused open may leave a stream counted, or the driver would go on reporting a
  // recorder that is not there.
  EXPECT_EQ(gStreamCount.load(), 0);
}

TEST_F(MiniportTest, ProposedFormatProperty) {
  auto own = Make(FormatSpec{});
  auto wrong = Make([] { FormatSpec s; s.rate = 44100; return s; }());
  // A zero size with no buffer is a size query: the overflow status comes with the needed 104
  // bytes.
  std::uint32_t size = 0;
  EXPECT_EQ(Propose(KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET, 1, {}, nullptr, &size),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 104u);
  size = 103;
  EXPECT_EQ(Propose(KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET, 1, {}, &own, &size),
            STATUS_BUFFER_TOO_SMALL);
  size = sizeof own;
  EXPECT_EQ(Propose(KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET, 1, {}, &own, &size), STATUS_SUCCESS);
  EXPECT_EQ(Propose(KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET, 1, {}, &wrong, &size), STATUS_NO_MATCH);
  // A format that claims more bytes than the value holds.
  auto big = own;
  // The value holds 104 bytes, so trusting this size would read far past its end.
  big.DataFormat.FormatSize = 4096;
  EXPECT_EQ(Propose(KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET, 1, {}, &big, &size),
            STATUS_INVALID_PARAMETER);
  // Pin 0 exists but is the bridge pin, which takes no proposal, while pin 5 does not exist; the
  // two give different statuses.
  EXPECT_EQ(Propose(KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET, 0, {}, &own, &size), STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Propose(KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_SET, 5, {}, &own, &size),
            STATUS_INVALID_PARAMETER);
  // Get is not among the property's verbs: the port finds no handler.
  EXPECT_EQ(Propose(KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_GET, 1, {}, &own, &size), STATUS_NOT_FOUND);

  // Basic support: full description, access flags only, too small.
  KSPROPERTY_DESCRIPTION d{};
  size = sizeof d;
  ASSERT_EQ(Propose(KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_BASICSUPPORT, 1, {}, &d, &size), STATUS_SUCCESS);
  EXPECT_EQ(size, 40u);
  EXPECT_EQ(d.AccessFlags, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
  EXPECT_EQ(d.DescriptionSize, 40u);
  EXPECT_TRUE(IsEqualGUID(d.PropTypeSet.Set, GUID_NULL));
  // A 4-byte buffer is too small for the description, and is answered with the access flags alone.
  std::uint32_t flags = 0;
  size = 4;
  ASSERT_EQ(Propose(KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_BASICSUPPORT, 1, {}, &flags, &size),
            STATUS_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(flags, KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT);
  size = 3;
  EXPECT_EQ(Propose(KSPROPERTY_PIN_PROPOSEDATAFORMAT, KSPROPERTY_TYPE_BASICSUPPORT, 1, {}, &flags, &size),
            STATUS_BUFFER_TOO_SMALL);
  // 3 bytes cannot hold even the flags, so nothing is written and the size returned is 0.
  EXPECT_EQ(size, 0u);
}

TEST_F(MiniportTest, ProposedFormat2GivesTheModesDefaultFormat) {
  const auto list = ModeList({AUDIO_SIGNALPROCESSINGMODE_DEFAULT});
  std::uint32_t size = 0;
  ASSERT_EQ(Propose(KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET, 1, list, nullptr, &size),
            STATUS_BUFFER_OVERFLOW);
  // The answer is the format followed by the caller's own list: 104 + 48 = 152 bytes.
  EXPECT_EQ(size, 104u + list.size());
  std::vector<std::uint8_t> value(size);
  size = static_cast<std::uint32_t>(value.size() - 1);
  EXPECT_EQ(Propose(KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET, 1, list, value.data(), &size),
            STATUS_BUFFER_TOO_SMALL);
  size = static_cast<std::uint32_t>(value.size());
  ASSERT_EQ(Propose(KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET, 1, list, value.data(), &size),
            STATUS_SUCCESS);
  KSDATAFORMAT_WAVEFORMATEXTENSIBLE got;
  std::memcpy(&got, value.data(), sizeof got);
  // The flag tells the reader that attributes follow the format. It is cleared next because the
  // driver's own format does not carry it, and the comparison is byte for byte.
  EXPECT_EQ(got.DataFormat.Flags, KSDATAFORMAT_ATTRIBUTES);
  got.DataFormat.Flags = 0;
  EXPECT_EQ(std::memcmp(&got, &gCaptureFormat, sizeof got), 0);
  // The list comes back unchanged, right behind the format.
  EXPECT_EQ(std::memcmp(value.data() + 104, list.data(), list.size()), 0);

  // Without an attribute list the default mode is asked for.
  size = 0;
  EXPECT_EQ(Propose(KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET, 1, {}, nullptr, &size),
            STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(size, 104u);
  // A mode the pin does not have, the bridge pin, a bad list, a bad pin.
  GUID unknownMode{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // These refusals come even for a size query, so the pin, the list and the mode are checked
  // before any size is reported.
  size = 0;
  EXPECT_EQ(Propose(KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET, 1, ModeList({unknownMode}), nullptr, &size),
            STATUS_NOT_SUPPORTED);
  EXPECT_EQ(Propose(KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET, 0, list, nullptr, &size),
            STATUS_NOT_SUPPORTED);
  // Five bytes are fewer than the 8-byte list header.
  EXPECT_EQ(Propose(KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET, 1, std::vector<std::uint8_t>(5), nullptr,
                    &size),
            STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Propose(KSPROPERTY_PIN_PROPOSEDATAFORMAT2, KSPROPERTY_TYPE_GET, 9, list, nullptr, &size),
            STATUS_INVALID_PARAMETER);
}

TEST_F(MiniportTest, PropertyHandlerRefusesOtherRequests) {
  // Calls the handler directly, without the port's own lookup and checks, to reach its refusals
  // one at a time. The request points at this item, so the later changes to its set and id take
  // effect without building a new request.
  PCPROPERTY_ITEM item{&KSPROPSETID_Pin, 3, KSPROPERTY_TYPE_GET, PropertyHandler_WaveFilter};
  PCPROPERTY_REQUEST request;
  request.PropertyItem = &item;
  EXPECT_EQ(PropertyHandler_WaveFilter(&request), STATUS_INVALID_PARAMETER);  // no target
  request.MajorTarget = port->Miniport();
  // The set is the right one but the id is not a property this handler serves; the next case has
  // the wrong set instead.
  EXPECT_EQ(PropertyHandler_WaveFilter(&request), STATUS_INVALID_DEVICE_REQUEST);
  item.Set = &KSPROPSETID_Audio;
  EXPECT_EQ(PropertyHandler_WaveFilter(&request), STATUS_INVALID_DEVICE_REQUEST);
  std::uint32_t instance[2] = {1, 0};
  request.Instance = instance;
  // The handler has to go by this size and not by the 8 bytes that really lie behind the pointer.
  request.InstanceSize = 4;  // shorter than pin id and reserved word
  item.Set = &KSPROPSETID_Pin;
  item.Id = KSPROPERTY_PIN_PROPOSEDATAFORMAT2;
  EXPECT_EQ(PropertyHandler_WaveFilter(&request), STATUS_INVALID_PARAMETER);
}

TEST_F(MiniportTest, DeviceDescription) {
  DEVICE_DESCRIPTION d;
  // Fills the structure with a non-zero pattern, so the fields expected to be 0 or false pass only
  // if the miniport really writes them.
  std::memset(&d, 0xAB, sizeof d);
  ASSERT_EQ(miniport->GetDeviceDescription(&d), STATUS_SUCCESS);
  EXPECT_TRUE(d.Master);
  EXPECT_TRUE(d.ScatterGather);
  EXPECT_TRUE(d.Dma32BitAddresses);
  EXPECT_FALSE(d.Dma64BitAddresses);
  EXPECT_EQ(d.InterfaceType, PCIBus);
  EXPECT_EQ(d.MaximumLength, 0xFFFFFFFFu);
  EXPECT_EQ(d.BusNumber, 0u);
}

}  // namespace
}  // namespace qm::vmic::test
