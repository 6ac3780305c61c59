// Runs from a folder without the DeepFilterNet model: the working folder is
// where the model is looked for next.
#include "NoiseReductionManager.h"

#include "noise_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace {

// Restores the previous working folder on scope exit. The working folder belongs to the whole
// process, so declare this after the ScratchDir: destruction runs in reverse and leaves the folder
// before the ScratchDir goes.
class InFolder {
 public:
  explicit InFolder(const std::string& dir) : old_(std::filesystem::current_path()) {
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  ~InFolder() { EXPECT_EQ(chdir(old_.c_str()), 0); }

 private:
  std::string old_;
};

TEST(DeepFilterModel, WorkingFolderIsTheFallback) {
  noise_test::ScratchDir dir;
  // Copied before the folder changes, so a relative QM_DF_MODEL still resolves against the
  // starting folder.
  std::filesystem::copy_file(QM_DF_MODEL, dir.File("DeepFilterNet3_onnx.tar.gz"));
  InFolder in(dir.path());
  EXPECT_EQ(DeepFilterModelPath(), "DeepFilterNet3_onnx.tar.gz");
  std::string printed;
  // The two captures nest because they hold different streams. df is destroyed inside both, so
  // anything its destructor prints would also fail the comparisons.
  std::string errors = noise_test::CaptureStderr([&] {
    printed = noise_test::CaptureStdout([&] {
      MyDeepFilterNet df;
      EXPECT_NE(df.state(), nullptr);
      EXPECT_EQ(df.frame_length(), 480u);
    });
  });
  EXPECT_EQ(printed, "Using frame length: 480\n");
  EXPECT_EQ(errors, "");
}

TEST(DeepFilterModel, MissingModelLeavesNoState) {
  noise_test::ScratchDir dir;
  InFolder in(dir.path());
  std::string errors = noise_test::CaptureStderr([&] {
    MyDeepFilterNet df;
    EXPECT_EQ(df.state(), nullptr);
    EXPECT_EQ(df.frame_length(), 0u);
  });
  EXPECT_EQ(errors, "failed to create df state\n");
}

}  // namespace
