// The model archive reader against damaged archives: truncations and byte
// flips of valid ones, plain and gzip-compressed, some with their header
// checksums mended so that the fields behind the checksum are reached.
// Every read ends with a result (run under the address sanitizer too).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ModelArchive.h"
#include "archive_writer.h"
#include "deepfilter/deep_filter.h"

namespace qm::deepfilter {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxConfig = 1024;
const char kConfig[] = "# model\n[df]\nsr = 48000\nfft_size = 960\nhop_size = 480\n[train]\nlr = 0.1\n";

// Offsets of the headers the reader would visit, following the (possibly
// damaged) size fields.
std::vector<size_t> Headers(const std::string& tar) {
  std::vector<size_t> at;
  size_t next = 0;
  while (next + 512 <= tar.size() && tar[next] != '\0') {
    at.push_back(next);
    const std::string field = tar.substr(next + 124, 12);
    char* end = nullptr;
    const unsigned long long size = std::strtoull(field.c_str(), &end, 8);
    if (end == field.c_str()) break;
    next += 512 + (size + 511) / 512 * 512;
  }
  return at;
}

// Sets the checksum of every header the reader would visit, so that damage
// behind the checksum is reached.
void MendChecksums(std::string& tar) {
  for (size_t at : Headers(tar)) test::SealHeader(reinterpret_cast<unsigned char*>(&tar[at]));
}

class ModelArchiveTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("df-archive-test-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ModelArchiveTest, DamagedArchivesEndWithAResult) {
  const std::string seeds[] = {
      test::TarBytes({{"config.ini", kConfig}}),
      test::TarBytes({{"model/readme.txt", std::string(700, 'r')},
                      {std::string(120, 'p') + "/config.ini", kConfig},
                      {"enc.onnx", std::string(1500, 'e')}}),
      test::TarBytes({{"config.ini", std::string(kMaxConfig, '#')}, {"x/config.ini", kConfig}}),
  };
  const std::string path = (dir_ / "model.tar.gz").string();
  std::mt19937 rng(7);
  int found = 0, refused = 0, created = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string tar = seeds[i % 3];
    const int flips = 1 + int(rng() % 4);
    for (int j = 0; j < flips; ++j) {
      // Half of the flips land in the first header, where they matter most,
      // half of the new bytes are ones its number fields hold.
      const size_t span = rng() % 2 ? 512 : tar.size();
      tar[rng() % span] = rng() % 2 ? char(rng()) : "01234567 "[rng() % 9];
    }
    if (i % 3 == 0) {
      // A member's size rewritten (around the reader's limit, or anything).
      const std::vector<size_t> headers = Headers(tar);
      if (!headers.empty()) {
        const unsigned long long size = rng() % 2 ? rng() % (3 * kMaxConfig) : rng();
        char field[13];
        std::snprintf(field, sizeof field, "%011llo", size);
        tar.replace(headers[rng() % headers.size()] + 124, 11, field, 11);
      }
    }
    if (i % 2 == 0) MendChecksums(tar);
    if (i % 5 == 0) tar.resize(rng() % (tar.size() + 1));
    if (i % 4 < 2) {
      ASSERT_TRUE(test::WriteGzip(path, tar));
    } else {
      std::ofstream(path, std::ios::binary | std::ios::trunc).write(tar.data(), std::streamsize(tar.size()));
    }

    const auto member = ReadArchiveMember(path, "config.ini", kMaxConfig);
    if (!member) {
      ++refused;
      continue;
    }
    ++found;
    ASSERT_LE(member->size(), kMaxConfig) << i;
    IniSection(*member, "df");
    if (DFState* st = df_create(path.c_str(), 13.0f, "info")) {
      ++created;
      EXPECT_EQ(df_get_frame_length(st), 480u) << i;
      df_free(st);
    }
  }
  // The damage reaches both outcomes, and past the header checks.
  EXPECT_GT(found, 300);
  EXPECT_GT(refused, 300);
  EXPECT_GT(created, 0);
}

// Sections and lines of any shape: keys only from the asked section, never a
// read outside the text.
TEST(IniSection, DamagedTextsKeepToTheirSection) {
  EXPECT_EQ(IniSection("[df]\nhop_size = 480\n[x]\nhop_size = 1\n", "df").at("hop_size"), "480");
  EXPECT_EQ(IniSection("[ df ]\r\n a = 1 \r\n", "df").at("a"), "1");
  const std::string edges[] = {"[", "]", "[]", "[df", "=", "[df]\n=", "[df]\n= x", "[df]\nk =", "\n\n\n", ""};
  for (const std::string& text : edges) IniSection(text, "df");
  EXPECT_TRUE(IniSection("[df\nk = v\n", "df").empty());

  std::mt19937 rng(3);
  const std::string seed = kConfig;
  for (int i = 0; i < 2000; ++i) {
    std::string text = seed;
    for (int j = 0; j < 1 + int(rng() % 6); ++j) text[rng() % text.size()] = "[]=#;\n\r \t\0ab"[rng() % 12];
    text.resize(rng() % (text.size() + 1));
    for (const auto& [key, value] : IniSection(text, "df")) {
      ASSERT_EQ(key.find('\n'), std::string::npos) << text;
      ASSERT_EQ(value.find('\n'), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace qm::deepfilter
