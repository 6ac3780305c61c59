// What the driver installs for its capture endpoint: the topology and wave
// filters, the physical connection between them, the interfaces' settings
// copied from the package's templates, and how failures are undone.
#include <gtest/gtest.h>

#include "DriverFixture.h"
#include "MiniportTopology.h"
#include "Package.h"
#include "port/PortTopology.h"
#include "port/Registry.h"

namespace qm::vmic::test {
namespace {

// Starts the driver inside the test process and checks what it sets up for its capture endpoint:
// two filters, the link between them, the interface settings, and the undoing of an install that
// fails halfway. Some tests look only at the result of a driver start, reading the registry back
// through LiveKey() and comparing it with SameTree(). Others take the running driver's adapter
// from Adapter(), which adds no reference, and work a SubdeviceHelper or a topology miniport by
// hand. Where a driver is used, ManualKernel is declared before LoadedDriver, so the driver is
// destroyed first.
IAdapterCommon* Adapter(LoadedDriver& driver) {
  return static_cast<PortClassDeviceContext*>(driver.device->DeviceExtension)->m_pCommon;
}

RegistryTree LiveKey(LoadedDriver& driver, std::u16string_view filter) {
  RegistryTree tree;
  const std::u16string link = driver.host().InterfaceLink(driver.device, filter);
  // EXPECT rather than ASSERT, since ASSERT can only be used in functions that return void; a
  // failure is recorded and the caller still gets a tree.
  EXPECT_FALSE(link.empty()) << "no interface for the filter";
  EXPECT_TRUE(RegistryReadTree(DeviceInterfaceKeyPath(link), &tree));
  return tree;
}

RegistryValue Binary(std::u16string name, std::size_t size, std::uint8_t seed) {
  RegistryValue v{std::move(name), REG_BINARY, std::vector<std::uint8_t>(size)};
  // The bytes count up and wrap at 256: with seed 7, index 248 holds 255 and index 249 holds 0. A
  // shifted or shortened copy therefore differs from the original.
  for (std::size_t i = 0; i < size; ++i) v.data[i] = static_cast<std::uint8_t>(seed + i);
  return v;
}

// Values must stand in the same order in both trees, while subkeys are looked up by name and may
// be in any order. The equal counts checked first rule out extra entries in b.
bool SameTree(const RegistryTree& a, const RegistryTree& b) {
  if (a.values.size() != b.values.size() || a.subkeys.size() != b.subkeys.size()) return false;
  for (std::size_t i = 0; i < a.values.size(); ++i) {
    if (a.values[i].name != b.values[i].name || a.values[i].type != b.values[i].type ||
        a.values[i].data != b.values[i].data) {
      return false;
    }
  }
  for (const RegistryTree& sub : a.subkeys) {
    const RegistryTree* other = b.Subkey(sub.name);
    if (!other || !SameTree(sub, *other)) return false;
  }
  return true;
}

TEST(Endpoints, CaptureEndpointIsTwoConnectedFiltersNamedByThePackage) {
  ManualKernel kernel;
  LoadedDriver driver(true, &DriverPackage());
  ASSERT_EQ(driver.startStatus, STATUS_SUCCESS);
  EXPECT_EQ(driver.host().SubdeviceNames(driver.device),
            (std::vector<std::u16string>{u"TopologyCapture", u"Quillmere_MicWaveCapture"}));
  // The topology filter's bridge output feeds the wave filter's bridge input.
  EXPECT_EQ(driver.host().PhysicalConnections(driver.device),
            (std::vector<PhysicalLink>{{u"TopologyCapture", 1, u"Quillmere_MicWaveCapture", 0}}));
  // The capture interface ends in the wave filter's reference string.
  const std::string path = driver.socketPath();
  const std::string suffix = "Quillmere_MicWaveCapture";
  // Without this check a path shorter than the suffix would make the subtraction below wrap
  // around.
  ASSERT_GE(path.size(), suffix.size());
  EXPECT_EQ(path.substr(path.size() - suffix.size()), suffix);
  EXPECT_EQ(FindInterfaces(driver.host().interfaceDir(), kCaptureInterfaceFragment).size(), 1u);
  const std::u16string link = driver.host().InterfaceLink(driver.device, u"Quillmere_MicWaveCapture");
  EXPECT_NE(link.find(u"{6994AD04-93EF-11D0-A3CC-00A0C9223196}"), std::u16string::npos);
  // The name the host publishes comes from the live interface's settings.
  EXPECT_EQ(EndpointFriendlyName(driver.host(), driver.device, gCaptureEndpoint.WaveName),
            u"Microphone (Quillmere Virtual Device)");

  // Removing the device takes its interfaces' keys along.
  ASSERT_EQ(driver.host().RemoveDevice(driver.device), STATUS_SUCCESS);
  // The link was taken while the device still existed, so it names the very key that must now be
  // gone.
  EXPECT_FALSE(RegistryReadTree(DeviceInterfaceKeyPath(link), nullptr));
}

// Of a template's key only what lies below it is copied, to any depth, with
// names and data longer than the first enumeration buffer.
TEST(Endpoints, TemplateSettingsBelowTheTopKeyReachTheLiveInterface) {
  RegistryTree level3{u"Level3", {TextValue(u"Deep", u"three")}, {}};
  // Level2 has no values of its own, so the copy has to continue through a key that holds nothing
  // but a subkey.
  RegistryTree level2{u"Level2", {}, {level3}};
  RegistryTree level1{u"Level1", {TextValue(u"One", u"1")}, {level2}};
  RegistryTree withValues{u"EP\\0", {TextValue(u"FriendlyName", u"Mic"), Binary(u"Blob", 1000, 7),
                                     TextValue(std::u16string(200, u'n'), u"long name")}, {}};
  RegistryTree wave{u"", {TextValue(u"OnTheTop", u"not copied")}, {withValues, level1}};
  InstallPackage package;
  package.interfaces.push_back({u"Quillmere_MicWaveCaptureTemplate", wave});

  ManualKernel kernel;
  LoadedDriver driver(false, &package);
  ASSERT_EQ(driver.startStatus, STATUS_SUCCESS);
  const RegistryTree live = LiveKey(driver, u"Quillmere_MicWaveCapture");
  EXPECT_TRUE(live.values.empty()) << "the template's own values were copied";
  RegistryTree expected = wave;
  // Only the top key's values are cleared; those of the keys below stay in the expected tree and
  // must all arrive.
  expected.values.clear();
  EXPECT_TRUE(SameTree(expected, live));
  // The mixed case checks that key names are found regardless of case. ASSERT is needed because
  // the next line dereferences the same key.
  ASSERT_NE(live.Subkey(u"level1\\LEVEL2\\Level3"), nullptr);
  EXPECT_EQ(live.Subkey(u"Level1\\Level2\\Level3")->Text(u"Deep"), u"three");
  // A template without settings copies nothing and is no error.
  EXPECT_TRUE(LiveKey(driver, u"TopologyCapture").subkeys.empty());
}

TEST(Endpoints, InstallFailuresAndReuse) {
  ManualKernel kernel;
  LoadedDriver driver(false);
  ASSERT_EQ(driver.startStatus, STATUS_SUCCESS);
  IAdapterCommon* adapter = Adapter(driver);
  ASSERT_NE(adapter, nullptr);
  // The driver's own endpoint is connected by now, so the cases below are judged by links added to
  // this list.
  const auto connectionsBefore = driver.host().PhysicalConnections(driver.device);

  const PhysicalConnection good{1, 0, 0};
  const PhysicalConnection wrongWay{0, 0, 0};  // topology pin 0 takes data in, it cannot feed
  const PhysicalConnection badTable[] = {good, wrongWay};
  struct Case {
    const char16_t* topo;
    const char16_t* wave;
    PFNCREATEMINIPORT* topoCreate;
    const PhysicalConnection* connections;
    std::uint32_t connectionCount;
    bool ok;
    bool topoCached;
    bool waveCached;
  } cases[] = {
      // A topology filter that cannot be made: the endpoint is installed without it.
      {u"TopoA", u"WaveA", nullptr, &good, 1, true, false, true},
      // A connection that fails: both filters are taken out again, and the
      // connection made before it is undone.
      {u"TopoB", u"WaveB", MiniportTopology::Create, badTable, 2, false, false, false},
      {u"TopoC", u"WaveC", MiniportTopology::Create, &good, 1, true, true, true},
  };
  for (const Case& c : cases) {
    // A new helper for each case starts with an empty cache, so the lookups below see only what
    // this case installed.
    SubdeviceHelper helper(adapter);
    EndpointRecord record = gCaptureEndpoint;
    record.TopoName = c.topo;
    record.WaveName = c.wave;
    // Without template names there are no settings to copy, which leaves filters and connections
    // as the subject of the cases.
    record.TopoTemplateName = nullptr;
    record.WaveTemplateName = nullptr;
    record.TopoCreateCallback = c.topoCreate;
    record.PhysicalConnections = c.connections;
    record.PhysicalConnectionCount = c.connectionCount;
    IUnknown* wavePort = nullptr;
    const NTSTATUS status =
        helper.InstallEndpointFilters(nullptr, &record, nullptr, nullptr, &wavePort, nullptr, nullptr);
    EXPECT_EQ(NT_SUCCESS(status), c.ok) << std::hex << status;
    EXPECT_EQ(wavePort != nullptr, c.ok);
    IUnknown* p = nullptr;
    IUnknown* m = nullptr;
    EXPECT_EQ(NT_SUCCESS(helper.GetCachedSubdevice(c.topo, &p, &m)), c.topoCached);
    // Released before the second lookup, which writes to the same two pointers.
    SafeRelease(p);
    SafeRelease(m);
    EXPECT_EQ(NT_SUCCESS(helper.GetCachedSubdevice(c.wave, &p, &m)), c.waveCached);
    SafeRelease(p);
    SafeRelease(m);
    const auto links = driver.host().PhysicalConnections(driver.device);
    // A link counts only if the list has grown and its last entry ends at this case's wave filter,
    // so one left by an earlier case is not mistaken for it.
    const bool connected = links.size() > connectionsBefore.size() && links.back().ToFilter == c.wave;
    // For TopoA, ok is true but topoCached is false, so no link is expected although the install
    // succeeds. The names have five ASCII characters each, hence the fixed length in the message.
    EXPECT_EQ(connected, c.ok && c.topoCached) << "connection for " << std::string(c.wave, c.wave + 5).c_str();

    if (c.ok) {
      // Installing the same record again reuses the helper's filters.
      IUnknown* again = nullptr;
      EXPECT_EQ(helper.InstallEndpointFilters(nullptr, &record, nullptr, nullptr, &again, nullptr, nullptr),
                STATUS_SUCCESS);
      // wavePort is still held here, so an equal pointer cannot be a new port that happens to
      // reuse a freed address.
      EXPECT_EQ(again, wavePort);
      SafeRelease(again);
    }
    SafeRelease(wavePort);
  }
}

TEST(Endpoints, SubdeviceEntryNames) {
  SubdeviceHelper helper(nullptr);
  // With its terminator, a name of 259 characters takes 260 units; one more character is refused
  // rather than cut short.
  const std::u16string fits(259, u'a');
  const std::u16string tooLong(260, u'a');
  EXPECT_EQ(helper.AddSubdeviceEntry(fits.c_str(), nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(helper.AddSubdeviceEntry(tooLong.c_str(), nullptr, nullptr), STATUS_BUFFER_OVERFLOW);
  // The refused name must not have left an entry behind.
  EXPECT_EQ(helper.RemoveSubdevice(tooLong.c_str()), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(helper.RemoveSubdevice(fits.c_str()), STATUS_SUCCESS);
  EXPECT_EQ(helper.RemoveSubdevice(fits.c_str()), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST(Endpoints, TopologyMiniport) {
  ManualKernel kernel;
  LoadedDriver driver(false);
  ASSERT_EQ(driver.startStatus, STATUS_SUCCESS);
  IUnknown* unknown = nullptr;
  ASSERT_EQ(MiniportTopology::Create(&unknown, CLSID_PortTopology, nullptr, NonPagedPoolNx, nullptr, nullptr,
                                     &gCaptureEndpoint),
            STATUS_SUCCESS);
  struct Case {
    const GUID* iid;
    bool answered;
  } cases[] = {{&IID_IUnknown, true},         {&IID_IMiniport, true}, {&IID_IMiniportTopology, true},
               {&IID_IMiniportWaveRT, false}, {&IID_IPort, false}};
  for (const Case& c : cases) {
    // Starts non-null, so that a refused interface passes only if QueryInterface itself clears the
    // pointer.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(NT_SUCCESS(unknown->QueryInterface(*c.iid, &p)), c.answered);
    EXPECT_EQ(p != nullptr, c.answered);
    // A successful query adds a reference, which is given back at once.
    if (p) static_cast<IUnknown*>(p)->Release();
  }
  void* p = nullptr;
  ASSERT_EQ(unknown->QueryInterface(IID_IMiniportTopology, &p), STATUS_SUCCESS);
  auto* miniport = static_cast<IMiniportTopology*>(p);
  EXPECT_EQ(miniport->Init(Adapter(driver), nullptr, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(static_cast<MiniportTopology*>(miniport)->AdapterCommon(), Adapter(driver));
  EXPECT_EQ(static_cast<MiniportTopology*>(miniport)->DeviceMaxChannels(), 2);
  const PCFILTER_DESCRIPTOR* d = nullptr;
  ASSERT_EQ(miniport->GetDescription(&d), STATUS_SUCCESS);
  // The same address is expected, not an equal copy: the miniport hands out the descriptor of the
  // record it was created with.
  ASSERT_EQ(d, gCaptureEndpoint.TopoDescriptor);
  ASSERT_EQ(d->PinCount, 2u);
  // Pin 0 takes data in and pin 1 gives it out, which is why the connection tables above start at
  // topology pin 1.
  EXPECT_EQ(d->Pins[0].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_IN);
  EXPECT_EQ(*d->Pins[0].KsPinDescriptor.Category, KSNODETYPE_MICROPHONE);
  EXPECT_EQ(d->Pins[1].KsPinDescriptor.DataFlow, KSPIN_DATAFLOW_OUT);
  EXPECT_EQ(*d->Pins[1].KsPinDescriptor.Category, KSCATEGORY_AUDIO);
  EXPECT_EQ(d->NodeCount, 0u);
  EXPECT_EQ(d->AutomationTable, nullptr);
  std::uint32_t length = 0;
  // Under the port class rules, a miniport that answers "not implemented" leaves the intersection
  // to the port's default handler.
  EXPECT_EQ(miniport->DataRangeIntersection(0, &gCapturePcmRange.DataRange, &gCapturePcmRange.DataRange, 0, nullptr,
                                            &length),
            STATUS_NOT_IMPLEMENTED);
  // Two references are held by now, one from Create and one from QueryInterface, and each is
  // released once.
  miniport->Release();
  unknown->Release();
}

}  // namespace
}  // namespace qm::vmic::test
