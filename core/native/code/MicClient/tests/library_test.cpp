// libMicClient.so as the engine loads it, with no driver host running.
#include <gtest/gtest.h>

#include <cerrno>

#include "FakeDevice.h"
#include "interfaces/AudioDrive.h"
#include "platform/DynamicLibrary.h"

#ifndef QM_MICCLIENT_LIBRARY
#error QM_MICCLIENT_LIBRARY must name libMicClient.so
#endif

namespace qm::micclient::test {
namespace {

TEST(Library, WithoutTheDriverHostTheObjectIsUsableButNotOpen) {
  PrivateFolders folders;
  qm::platform::DynamicLibrary library;
  ASSERT_TRUE(library.Load(QM_MICCLIENT_LIBRARY)) << library.Error();
  auto build = library.Function<BuildImpFunction>(kBuildImpSymbol);
  ASSERT_NE(build, nullptr) << library.Error();
  // Nothing but the factory leaves the library.
  EXPECT_EQ(library.Symbol("_ZN2qm9micclient17VirtualMic_ClientC1Ev"), nullptr);

  IAudioDrive* drive = build();
  ASSERT_NE(drive, nullptr);
  EXPECT_FALSE(drive->IsOpen());
  for (int attempt = 0; attempt < 2; ++attempt) {
    errno = ENOENT;
    const std::uint64_t format = drive->SetFormat(2, 48000);
    errno = EPIPE;
    std::vector<float> block(1920);
    const std::uint64_t write = drive->WritePcm(block.data(), 1920);
    EXPECT_EQ(format & 0xFFFF, 0x2Du);
    EXPECT_EQ(format >> 32, std::uint64_t{ENOENT});
    EXPECT_EQ(write & 0xFFFF, 0x2Du);
    EXPECT_NE((write >> 16) & 0xFFFF, 0u) << "no source line";
    EXPECT_EQ(write >> 32, std::uint64_t{EPIPE}) << "not the error of the moment";
  }
  EXPECT_EQ(drive->ResetFormat(), 0u);
  EXPECT_STREQ(drive->GetCmdOutput(), "");
  // The engine's way of holding it: its own reference, the factory's dropped.
  EXPECT_EQ(drive->AddRef(), 2u);
  EXPECT_EQ(drive->Release(), 1u);
  EXPECT_EQ(drive->Release(), 0u);
}

}  // namespace
}  // namespace qm::micclient::test
