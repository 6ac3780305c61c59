/*
 * Runs a small model through the ONNX Runtime wrapper and provokes its failures. A Runtime stands
 * for one loaded library, and the environment, session options and CPU memory are each built from
 * it, with the session built from the environment and options. A library that cannot be used does
 * not make the Runtime constructor throw: the reason stays in error() and is thrown as Error once
 * the runtime is needed.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convbridge/encryption/TEncryption.h"
#include "convbridge/ort/OrtRuntime.h"
#include "test_util.h"

namespace qm::ort {
namespace {

const std::string kModels = QM_TEST_MODELS_DIR;

// Runs the model in bytes on a one-dimensional tensor made from x and returns a copy of its
// output. It also checks that the model has one input x and one output y, and that the output
// keeps the input's shape, so callers only compare values.
std::vector<float> RunMul2(const std::vector<std::uint8_t>& bytes, std::vector<float> x) {
  Runtime& rt = Runtime::Default();
  Env env(rt, ORT_LOGGING_LEVEL_WARNING, "test");
  SessionOptions options(rt);
  options.SetThreads(1, 1);
  Session session(env, options, bytes.data(), bytes.size());
  EXPECT_EQ(session.input_names(), std::vector<std::string>{"x"});
  EXPECT_EQ(session.output_names(), std::vector<std::string>{"y"});
  CpuMemory memory(rt);
  Value in = memory.FloatTensor(x.data(), x.size(), {static_cast<std::int64_t>(x.size())});
  std::vector<Value> out = session.Run({in.get()});
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Shape(), std::vector<std::int64_t>{static_cast<std::int64_t>(x.size())});
  return out[0].CopyFloats();
}

TEST(OrtRuntime, Mul2ModelRunsFromBytes) {
  Runtime& rt = Runtime::Default();
  ASSERT_TRUE(rt.ok()) << rt.error();
  EXPECT_FALSE(rt.version().empty());
  const auto bytes = convbridge::ReadModelBytes(kModels + "/mul2.onnx", false);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(RunMul2(bytes, {1.0f, -2.5f, 3.25f}), (std::vector<float>{2.0f, -5.0f, 6.5f}));
}

// Scrambles the model with a key made here and passes that same key to ReadModelBytes, so this
// test does not depend on a key file.
TEST(OrtRuntime, ScrambledModelRunsAfterDescrambling) {
  testkit::ScratchDir dir;
  const std::string plain = test::ReadFile(kModels + "/mul2.onnx");
  convbridge::ModelKey key{std::string(491, 'k'), "Abcd"};
  // Spreads the key over the 95 printable characters 0x20 to 0x7e; at i = 14, 98 % 95 is 3, which
  // gives 0x23.
  for (std::size_t i = 0; i < key.key.size(); ++i) key.key[i] = static_cast<char>(0x20 + (i * 7) % 95);
  std::vector<std::uint8_t> scrambled(plain.begin(), plain.end());
  convbridge::ScrambleBytes(scrambled.data(), scrambled.size(), key);
  test::WriteFile(dir.File("m.onnx"), scrambled);

  const auto bytes = convbridge::ReadModelBytes(dir.File("m.onnx"), true, &key);
  EXPECT_EQ(RunMul2(bytes, {4.0f}), std::vector<float>{8.0f});
  // Read as plain, the scrambled bytes are no model.
  const auto raw = convbridge::ReadModelBytes(dir.File("m.onnx"), false);
  // Only fatal messages are logged, which keeps the expected load failure out of the test output.
  Env env(Runtime::Default(), ORT_LOGGING_LEVEL_FATAL, "test");
  SessionOptions options(Runtime::Default());
  EXPECT_THROW(Session(env, options, raw.data(), raw.size()), Error);
}

TEST(OrtRuntime, MissingLibraryIsAnErrorText) {
  Runtime rt("/nonexistent/folder/libonnxruntime.so");
  EXPECT_FALSE(rt.ok());
  EXPECT_NE(rt.error().find("/nonexistent/folder/libonnxruntime.so"), std::string::npos) << rt.error();
  EXPECT_THROW(rt.api(), Error);
  try {
    Env env(rt, ORT_LOGGING_LEVEL_WARNING, "test");
    FAIL() << "an environment without a runtime";
  } catch (const Error& e) {
    // The exception carries the stored load error unchanged, so a late failure still names the
    // library path.
    EXPECT_EQ(std::string(e.what()), rt.error());
  }
  Runtime unknown("");
  EXPECT_FALSE(unknown.ok());
  EXPECT_FALSE(unknown.error().empty());
}

// The fake library returns a null API table for whatever version is asked, so the Runtime must
// report both the version it wanted and the version string of the library it found.
TEST(OrtRuntime, AsksForApiVersion19) {
  Runtime rt(QM_FAKE_ORT_LIBRARY);
  EXPECT_FALSE(rt.ok());
  EXPECT_NE(rt.error().find("does not provide API version 19"), std::string::npos) << rt.error();
  EXPECT_NE(rt.error().find("0.0.0-fake"), std::string::npos) << rt.error();
  // Opening a library that is already loaded yields the same instance, so the variable still holds
  // what rt requested. This works only while rt keeps the library open; a fresh load would read 0.
  void* fake = dlopen(QM_FAKE_ORT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(fake, nullptr);
  const auto* requested = static_cast<const unsigned*>(dlsym(fake, "qm_fake_requested_version"));
  ASSERT_NE(requested, nullptr);
  EXPECT_EQ(*requested, 19u);
  dlclose(fake);
}

TEST(OrtRuntime, DamagedModelIsAnError) {
  Runtime& rt = Runtime::Default();
  ASSERT_TRUE(rt.ok()) << rt.error();
  Env env(rt, ORT_LOGGING_LEVEL_FATAL, "test");
  SessionOptions options(rt);
  const std::string junk = "not an onnx model";
  try {
    Session s(env, options, junk.data(), junk.size());
    FAIL() << "a session from junk";
  } catch (const Error& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  // A null pointer with length 0, as an empty read would give, must end in an Error too.
  EXPECT_THROW(Session(env, options, nullptr, 0), Error);
}

TEST(OrtRuntime, WrongInputCountIsAnError) {
  Runtime& rt = Runtime::Default();
  ASSERT_TRUE(rt.ok()) << rt.error();
  const auto bytes = convbridge::ReadModelBytes(kModels + "/mul2.onnx", false);
  Env env(rt, ORT_LOGGING_LEVEL_FATAL, "test");
  SessionOptions options(rt);
  Session session(env, options, bytes.data(), bytes.size());
  // The model takes one input, so an empty input list has to be refused.
  EXPECT_THROW(session.Run({}), Error);
  CpuMemory memory(rt);
  float x[4] = {};
  // A shape of {5} needs five floats but the buffer has four; accepting it would let the runtime
  // read past the end of x.
  EXPECT_THROW(memory.FloatTensor(x, 4, {5}), Error);
}

// The answer is 0 for both requests. Provider 0 passes silently, while another provider leaves a
// line on stderr that names the provider, the device and the CPU.
TEST(OrtRuntime, GpuRequestsAreServedOnTheCpu) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(ServeProvider(0, 0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  testing::internal::CaptureStderr();
  EXPECT_EQ(ServeProvider(1, 2), 0);
  const std::string line = testing::internal::GetCapturedStderr();
  EXPECT_NE(line.find("provider 1 (device 2)"), std::string::npos) << line;
  EXPECT_NE(line.find("CPU"), std::string::npos) << line;
}

}  // namespace
}  // namespace qm::ort
