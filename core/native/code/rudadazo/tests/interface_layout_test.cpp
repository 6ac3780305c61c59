// The shared interfaces keep their slot order: the libraries and the engine
// are built apart, so a moved or inserted slot would call the wrong
// operation.
#include "interfaces/ConvBridge.h"
#include "interfaces/VstProxy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace {

// A pointer to a virtual member holds 1 + its vtable offset in bytes (the
// Itanium C++ ABI).
template <typename Member>
std::size_t Slot(Member member) {
  static_assert(sizeof(Member) == 2 * sizeof(std::uintptr_t));
  std::uintptr_t words[2];
  std::memcpy(words, &member, sizeof words);
  EXPECT_EQ(words[0] % sizeof(void*), 1u);
  return (words[0] - 1) / sizeof(void*);
}

TEST(InterfaceLayout, ConvBridgeSlots) {
  using B = IConvBridge64;
  const std::size_t slots[] = {
      Slot(&B::Reserved1),        Slot(&B::SetModel),          Slot(&B::SetPitch),
      Slot(&B::Reserved2),        Slot(&B::SetF0Method),       Slot(&B::Reserved3),
      Slot(&B::SetBlockTime),     Slot(&B::SetCrossFadeTime),  Slot(&B::SetSolaSearchTime),
      Slot(&B::SetDelayTime),     Slot(&B::SetExtraTime),      Slot(&B::SetNoiseScale),
      Slot(&B::SetInputEnhancement), Slot(&B::SetNoiseReduce), Slot(&B::SetGpuNo),
      Slot(&B::SetCrossFadeWindow), Slot(&B::SetSpareLevel),   Slot(&B::EnableVolume),
      Slot(&B::Restart),          Slot(&B::GetModelPaths),     Slot(&B::GetModelInfo),
      Slot(&B::GetPitch),         Slot(&B::Reserved4),         Slot(&B::GetExtraTime),
      Slot(&B::Reserved5),        Slot(&B::GetF0Method),       Slot(&B::GetSpareText),
      Slot(&B::IsAvailable),      Slot(&B::Start),             Slot(&B::Stop),
      Slot(&B::ProcAudioBuffer),  Slot(&B::Release),           Slot(&B::SwitchMode),
  };
  ASSERT_EQ(std::size(slots), 33u);
  for (std::size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i) << "slot " << i;
}

TEST(InterfaceLayout, VstProxySlots) {
  using P = IVstProxy;
  // Slot 0, the destructor, takes the first two entries.
  const std::size_t slots[] = {
      Slot(&P::setServer),   Slot(&P::addVst),        Slot(&P::removeVst),      Slot(&P::enableVst),
      Slot(&P::setParam),    Slot(&P::moveVstToHead), Slot(&P::setVoice),       Slot(&P::clearVoice),
      Slot(&P::getVstInfo),  Slot(&P::getVstParam),   Slot(&P::isAlive),        Slot(&P::start),
      Slot(&P::stop),        Slot(&P::ProcAudioBuffer), Slot(&P::clearBuffers), Slot(&P::release),
  };
  ASSERT_EQ(std::size(slots), 16u);
  for (std::size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i + 2) << "slot " << i + 1;
}

}  // namespace
