/*
 * Helpers for testing the bridge as a loaded shared library: they open it, set up a scratch folder
 * with models, push signals through it block by block and inspect the sound or the printed lines.
 * A BridgeScratch must exist before a model is loaded, since it supplies the folder the content
 * models are looked up in.
 */
#include "BridgeTestSupport.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "testkit/Signals.h"

namespace qm::bridge_test {

BridgeLibrary::BridgeLibrary(const std::string& path) {
  // RTLD_NOW makes an unresolved symbol fail here, with a message, rather than in the middle of a
  // test.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* e = dlerror();
    error_ = e ? e : "dlopen failed";
    return;
  }
  create_ = reinterpret_cast<CreateConvBridgeFn>(dlsym(handle_, kCreateConvBridgeName));
  if (!create_) error_ = "no CreateConvBridge";
}

IConvBridge64* BridgeLibrary::Create() const { return create_ ? create_() : nullptr; }

const BridgeLibrary& BuildLibrary() {
  static BridgeLibrary library(QM_BRIDGE_LIBRARY);
  return library;
}

// The links give the test models the file names the bridge asks for. Working directory and
// environment belong to the whole process, so scratches must not overlap.
BridgeScratch::BridgeScratch() : dir_("qm-bridge") {
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd)) previous_ = cwd;
  namespace fs = std::filesystem;
  fs::create_directory(dir_.File("ai"));
  fs::create_symlink(SvcRtModel("content_256.onnx"), dir_.File("ai/256_9.onnx"));
  fs::create_symlink(SvcRtModel("content_768.onnx"), dir_.File("ai/768_12.onnx"));
  setenv("QUILLMERE_DESK_AI_MODULE_DIR", dir_.File("ai").c_str(), 1);
  if (chdir(dir_.path().c_str()) != 0) ADD_FAILURE() << "cannot enter " << dir_.path();
}

BridgeScratch::~BridgeScratch() {
  // Leaves the folder before dir_ is destroyed, which happens after this body.
  if (!previous_.empty() && chdir(previous_.c_str()) != 0) std::perror("chdir");
  unsetenv("QUILLMERE_DESK_AI_MODULE_DIR");
}

// The bridge looks for its outside library beside itself, so a copy lets a test decide what it
// finds.
std::string CopyBridgeInto(const std::string& dir) {
  namespace fs = std::filesystem;
  fs::copy_file(QM_BRIDGE_LIBRARY, dir + "/libConvBridge.so", fs::copy_options::overwrite_existing);
  fs::copy_file(QM_CONVRUNTIME_LIBRARY, dir + "/libConvRuntime.so", fs::copy_options::overwrite_existing);
  return dir + "/libConvBridge.so";
}

std::string SvcRtModel(const std::string& name) { return std::string(QM_SVCRT_MODELS_DIR) + "/" + name; }
std::string QrtvcModel(const std::string& name) { return std::string(QM_QRTVC_MODELS_DIR) + "/" + name; }

// Samples after the last whole block are dropped: 1000 samples in blocks of 480 return 960. Output
// the bridge leaves untouched shows up as fill. block must not be 0, or the loop never advances.
std::vector<float> Convert(IConvBridge64& bridge, const std::vector<float>& in, std::uint32_t block,
                           float fill) {
  std::vector<float> all;
  std::vector<float> out(block);
  for (std::size_t at = 0; at + block <= in.size(); at += block) {
    std::fill(out.begin(), out.end(), fill);
    EXPECT_EQ(bridge.ProcAudioBuffer(1, block, in.data() + at, out.data()), 0);
    all.insert(all.end(), out.begin(), out.end());
  }
  return all;
}

double PeakHz(const std::vector<float>& x, int rate) {
  // Smallest power of two that is at least eight times the length: 4800 samples give 65536.
  std::size_t n = 1;
  while (n < 8 * x.size()) n <<= 1;
  return qm::testkit::PeakFrequency(x, rate, n);
}

void BeginCapture() {
  // Flushes earlier output so that it does not land in the capture.
  std::fflush(stdout);
  testing::internal::CaptureStdout();
}

std::string EndCapture() {
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

// Counts without overlap, so "aa" occurs twice in "aaaa". The needle must not be empty, as the
// search would never move on.
int Count(const std::string& text, const std::string& needle) {
  int count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

}  // namespace qm::bridge_test
