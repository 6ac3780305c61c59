// The wave filter's miniport: hands out the endpoint record's filter
// descriptor, answers the pin properties that propose a data format, checks
// pin, stream limit and format, and creates the capture stream when the
// capture pin is opened.
//
// All members run on control threads (stream creation and destruction,
// property requests); none runs in the timer callback.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "Driver.h"
#include "Endpoints.h"

namespace qm::vmic {

class MiniportWaveRTStream;

// Reads the signal-processing mode from a KSMULTIPLE_ITEM attribute list of
// `length` bytes; *mode is AUDIO_SIGNALPROCESSINGMODE_DEFAULT unless a mode
// attribute names another (the last one wins).
NTSTATUS ReadSignalProcessingMode(const void* list, std::size_t length, GUID* mode);

// Answers a basic-support request: a KSPROPERTY_DESCRIPTION when the value has
// room for one, else only the access flags. valueType 0 means none.
NTSTATUS FillPropertyBasicSupport(PCPROPERTY_REQUEST* request, std::uint32_t accessFlags, std::uint32_t valueType);

// The wave filter's property handler (pin properties 14 and 15).
NTSTATUS PropertyHandler_WaveFilter(PCPROPERTY_REQUEST* request);

// The capture endpoint record's wave create routine.
NTSTATUS CreateMiniportWaveRT(IUnknown** unknown, REFCLSID classId, IUnknown* unknownOuter, std::uint32_t poolType,
                              IUnknown* unknownAdapter, void* deviceContext, const EndpointRecord* endpoint);

class MiniportWaveRT final : public IMiniportWaveRT, private RefCount {
 public:
  MiniportWaveRT(IUnknown* unknownAdapter, const EndpointRecord* endpoint);

  NTSTATUS QueryInterface(REFIID iid, void** out) override;
  std::uint32_t AddRef() override { return AddRefImpl(); }
  std::uint32_t Release() override { return ReleaseImpl(); }

  NTSTATUS GetDescription(const PCFILTER_DESCRIPTOR** description) override;
  NTSTATUS DataRangeIntersection(std::uint32_t pinId, const KSDATARANGE* clientDataRange,
                                 const KSDATARANGE* myDataRange, std::uint32_t outputBufferLength,
                                 void* resultantFormat, std::uint32_t* resultantFormatLength) override;
  NTSTATUS Init(IUnknown* unknownAdapter, ResourceList* resourceList, IPortWaveRT* port) override;
  NTSTATUS NewStream(IMiniportWaveRTStream** stream, IPortWaveRTStream* portStream, std::uint32_t pin,
                     bool capture, const KSDATAFORMAT* dataFormat) override;
  NTSTATUS GetDeviceDescription(DEVICE_DESCRIPTION* deviceDescription) override;

  NTSTATUS StreamCreated(std::uint32_t pin, MiniportWaveRTStream* stream);
  NTSTATUS StreamClosed(std::uint32_t pin, MiniportWaveRTStream* stream);
  // `format` must hold FormatSize readable bytes.
  NTSTATUS IsFormatSupported(std::uint32_t pin, bool capture, const KSDATAFORMAT* format);
  bool IsSystemCapturePin(std::uint32_t pin);
  bool IsSystemRenderPin(std::uint32_t pin);
  bool IsBridgePin(std::uint32_t pin);
  IAdapterCommon* GetAdapterCommon() const noexcept { return m_pAdapterCommon; }
  std::uint32_t SystemStreamsAllocated() const noexcept { return m_SystemAllocated.load(); }

  NTSTATUS PropertyProposedFormat(PCPROPERTY_REQUEST* request);
  NTSTATUS PropertyProposedFormat2(PCPROPERTY_REQUEST* request);

 private:
  ~MiniportWaveRT() override;
  PinType GetPinType(std::uint32_t pin);
  std::uint32_t GetPinSupportedFormats(std::uint32_t pin, const KSDATAFORMAT_WAVEFORMATEXTENSIBLE** formats);
  std::uint32_t GetPinSupportedModes(std::uint32_t pin, const ModeAndDefaultFormat** modes);

  IAdapterCommon* m_pAdapterCommon = nullptr;  // not counted
  const EndpointRecord* m_pEndpoint = nullptr;
  PCFILTER_DESCRIPTOR m_FilterDescriptor{};
  bool m_HasFilterDescriptor = false;
  std::uint32_t m_DeviceType = 0;
  const PinDeviceFormatsAndModes* m_PinFormatsAndModes = nullptr;
  std::uint32_t m_PinFormatsAndModesCount = 0;
  FastMutex m_FormatsLock;
  std::uint32_t m_MaxSystemStreams = 0;
  std::atomic<std::uint32_t> m_SystemAllocated{0};
  MiniportWaveRTStream** SystemStreamArray = nullptr;
};

}  // namespace qm::vmic
