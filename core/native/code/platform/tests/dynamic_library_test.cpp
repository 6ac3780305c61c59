/*
 * Checks how library names are mapped to paths, then loads a real fixture library from the
 * executable's folder and looks up symbols in it. The load test needs libqm_dl_fixture.so to be
 * built beside the test binary.
 */
#include "platform/DynamicLibrary.h"
#include "platform/Paths.h"

#include <gtest/gtest.h>

using qm::platform::DynamicLibrary;

TEST(DynamicLibrary, ResolvesNamesAgainstTheExecutableFolder) {
  struct Case { const char* name; const char* path; };
  // A bare name ending in .dll, in either case, gains "lib" and ".so". A name with a folder only
  // has its backslashes turned, an absolute path stays as it is, and ".dll" has no stem to map.
  const Case cases[] = {
      {"ConvBridge.dll", "/opt/q/libConvBridge.so"},
      {"MicClient.DLL", "/opt/q/libMicClient.so"},
      {"libfoo.so", "/opt/q/libfoo.so"},
      {"vst\\RoVee.dll", "/opt/q/vst/RoVee.dll"},
      {"x86/OrveVstSvc", "/opt/q/x86/OrveVstSvc"},
      {"/abs/libX.so", "/abs/libX.so"},
      {".dll", "/opt/q/.dll"},
  };
  for (const auto& c : cases) EXPECT_EQ(DynamicLibrary::Resolve(c.name, "/opt/q"), c.path) << c.name;
}

TEST(DynamicLibrary, LoadsBesideExecutableAndLooksUpSymbols) {
  DynamicLibrary lib;
  ASSERT_TRUE(lib.Load("qm_dl_fixture.dll")) << lib.Error();
  EXPECT_EQ(lib.Path(), qm::platform::ExecutableDir() + "/libqm_dl_fixture.so");
  auto answer = lib.Function<int (*)()>("qm_fixture_answer");
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(lib.Symbol("no_such_symbol"), nullptr);
  EXPECT_NE(lib.Error().find("no_such_symbol"), std::string::npos);

  DynamicLibrary moved(std::move(lib));
  EXPECT_TRUE(moved.IsLoaded());
  // A move must leave the source empty, so that only one object owns the handle.
  EXPECT_FALSE(lib.IsLoaded());

  DynamicLibrary abs;
  EXPECT_TRUE(abs.Load(moved.Path())) << abs.Error();
}

TEST(DynamicLibrary, MissingLibraryGivesLoaderText) {
  DynamicLibrary lib;
  EXPECT_FALSE(lib.Load("NotThere.dll"));
  EXPECT_FALSE(lib.IsLoaded());
  EXPECT_NE(lib.Error().find("libNotThere.so"), std::string::npos) << lib.Error();
  EXPECT_EQ(lib.Symbol("x"), nullptr);
}
