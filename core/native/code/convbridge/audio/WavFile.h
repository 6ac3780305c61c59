// RIFF/WAVE container: writes the 44-byte canonical header for a format and
// a sample count, and reads a file's header by walking its chunks ("RIFF",
// "fmt ", "data"), recording where the sample data begin. Moves no samples
// itself; readers get the input stream positioned at the data.
//
// Control code: file I/O; never call on an audio thread. One owner, one
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace qm::convbridge {

// The canonical header, byte for byte (little-endian) as stored.
struct WavHeader {
  char riff_id[4] = {'R', 'I', 'F', 'F'};
  std::uint32_t riff_size = 36;
  char wave_id[4] = {'W', 'A', 'V', 'E'};
  char fmt_id[4] = {'f', 'm', 't', ' '};
  std::uint32_t fmt_size = 16;
  std::uint16_t audio_format = 1;
  std::uint16_t channels = 1;
  std::uint32_t sample_rate = 44100;
  std::uint32_t byte_rate = 88200;
  std::uint16_t block_align = 2;
  std::uint16_t bits_per_sample = 16;
  char data_id[4] = {'d', 'a', 't', 'a'};
  std::uint32_t data_size = 0;

  std::array<std::uint8_t, 44> Bytes() const;
  static WavHeader FromBytes(const std::uint8_t* bytes44);
};

struct WavChunk {
  std::array<char, 4> id{};
  std::uint64_t length = 0;  // size field + 8
  std::uint64_t offset = 0;
};

class WavFile {
 public:
  enum Result : int {
    kOk = 0,
    kCannotOpen = 1,
    kNotOpen = 2,
    kInvalidHeader = 3,
    kWriteFailed = 4,
  };
  static constexpr int kWrite = 1;

  WavFile() = default;
  ~WavFile();
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;

  void SetSampleRate(std::uint32_t rate) { header_.sample_rate = rate; }
  void SetBitsPerSample(std::uint16_t bits) { header_.bits_per_sample = bits; }
  void SetChannels(std::uint16_t channels) { header_.channels = channels; }

  // mode kWrite creates or truncates the file and writes the header for 0
  // samples; any other mode opens it for reading and reads the header. Only
  // a regular file (or a link to one) is opened for reading: anything else
  // is kCannotOpen.
  int Open(const std::string& path, int mode);
  // Writes the header for `samples` samples (over all channels) at the
  // start, then returns to where writing stood.
  int WriteHeader(std::uint32_t samples);
  int ReadHeader();
  // Walks the chunks from offset 0 ("RIFF" advances 12 bytes, any other
  // chunk its size + 8); not found when the walk reaches the end.
  std::optional<WavChunk> FindChunk(const char (&id)[5]);

  const WavHeader& header() const noexcept { return header_; }
  std::uint32_t SampleRate() const noexcept { return header_.sample_rate; }
  std::uint64_t data_offset() const noexcept { return data_offset_; }
  // Length of the file opened for reading.
  std::uint64_t file_length() const noexcept { return file_length_; }

  bool reading() const { return in_.is_open(); }
  bool writing() const { return out_.is_open(); }
  std::ifstream& input() noexcept { return in_; }
  std::ofstream& output() noexcept { return out_; }

 private:
  bool ReadAt(std::uint64_t offset, void* into, std::size_t count);

  std::ifstream in_;
  std::ofstream out_;
  WavHeader header_;
  std::uint64_t data_offset_ = 0;
  std::uint64_t file_length_ = 0;
};

}  // namespace qm::convbridge
