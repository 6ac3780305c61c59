/*
 * Turns a WavHeader into the first 44 bytes of a file and back, and finds the sample data in files
 * whose chunks are laid out differently. Writing and reading share header_ and data_offset_: the
 * setters fill header_, WriteHeader derives the size fields from it, and ReadHeader replaces it
 * with what the file holds. Open writes a header for 0 samples, so a writer calls WriteHeader
 * again with the real count once the samples are out. On the reading side ReadHeader measures the
 * file first, because FindChunk and ReadAt check every offset against file_length_.
 */
#include "convbridge/audio/WavFile.h"

#include <sys/stat.h>

#include <bit>
#include <cstring>
#include <type_traits>

namespace qm::convbridge {

// The fields add up to exactly 44 bytes, so this size also proves there is no padding; Bytes and
// FromBytes copy the struct whole and rely on that.
static_assert(sizeof(WavHeader) == 44 && std::is_standard_layout_v<WavHeader>,
              "WavHeader must match the stored layout");
static_assert(std::endian::native == std::endian::little, "the stored header is little-endian");

std::array<std::uint8_t, 44> WavHeader::Bytes() const {
  std::array<std::uint8_t, 44> b{};
  std::memcpy(b.data(), this, b.size());
  return b;
}

WavHeader WavHeader::FromBytes(const std::uint8_t* bytes44) {
  WavHeader h;
  std::memcpy(&h, bytes44, sizeof h);
  return h;
}

WavFile::~WavFile() {
  if (in_.is_open()) in_.close();
  if (out_.is_open()) out_.close();
}

int WavFile::Open(const std::string& path, int mode) {
  if (mode == kWrite) {
    out_.open(path, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!out_.is_open()) return kCannotOpen;
    return WriteHeader(0);
  }
  // A FIFO or a device would block or never end: regular files only.
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return kCannotOpen;
  in_.open(path, std::ios::binary | std::ios::in);
  if (!in_.is_open()) return kCannotOpen;
  return ReadHeader();
}

int WavFile::WriteHeader(std::uint32_t samples) {
  if (!out_.is_open()) return kNotOpen;
  // Example: 1000 samples, 16-bit mono at 44100 give data_size 2000, riff_size 2036 (the 44 header
  // bytes less the first 8, plus the data), block_align 2 and byte_rate 88200.
  const std::streampos where = out_.tellp();
  out_.seekp(0);
  const std::uint32_t bytes_per_sample = header_.bits_per_sample / 8u;
  header_.data_size = samples * bytes_per_sample;
  header_.riff_size = header_.data_size + 36;
  header_.block_align = static_cast<std::uint16_t>(bytes_per_sample * header_.channels);
  header_.byte_rate = static_cast<std::uint32_t>(header_.block_align) * header_.sample_rate;
  const auto bytes = header_.Bytes();
  out_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out_) return kWriteFailed;
  // In the call from Open the position was 0, so the stream stays at 44, ready for the first
  // sample. After 2000 data bytes it was 2044 and goes back there, so later writes append instead
  // of overwriting.
  if (where != std::streampos(-1) && where > std::streampos(44)) out_.seekp(where);
  data_offset_ = 44;
  return kOk;
}

bool WavFile::ReadAt(std::uint64_t offset, void* into, std::size_t count) {
  // Compared by subtraction, since offset + count could wrap around.
  if (offset > file_length_ || count > file_length_ - offset) return false;
  // An earlier read that hit the end leaves error bits set, and seekg would fail on them.
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(offset));
  in_.read(static_cast<char*>(into), static_cast<std::streamsize>(count));
  return static_cast<std::size_t>(in_.gcount()) == count;
}

std::optional<WavChunk> WavFile::FindChunk(const char (&id)[5]) {
  if (!in_.is_open()) return std::nullopt;
  std::uint64_t offset = 0;
  while (offset < file_length_) {
    std::uint8_t head[8];
    if (!ReadAt(offset, head, sizeof head)) return std::nullopt;
    std::uint32_t size = 0;
    std::memcpy(&size, head + 4, 4);
    if (std::memcmp(head, id, 4) == 0) {
      WavChunk c;
      std::memcpy(c.id.data(), head, 4);
      c.length = std::uint64_t{size} + 8;
      c.offset = offset;
      return c;
    }
    // 64-bit offsets: a crafted size moves past the end and ends the walk.
    offset += std::memcmp(head, "RIFF", 4) == 0 ? 12 : std::uint64_t{size} + 8;
  }
  return std::nullopt;
}

int WavFile::ReadHeader() {
  if (!in_.is_open()) return kNotOpen;
  in_.clear();
  in_.seekg(0, std::ios::end);
  const std::streamoff end = in_.tellg();
  file_length_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
  if (file_length_ < 44) return kInvalidHeader;

  std::uint8_t raw[44];
  // raw starts as the current header and is overwritten piece by piece, with header_ updated after
  // each piece. A file without "data" therefore fails but leaves its RIFF and format fields in
  // header_.
  const WavHeader current = header_;
  std::memcpy(raw, &current, sizeof raw);
  const auto riff = FindChunk("RIFF");
  if (!riff || !ReadAt(riff->offset, raw, 12)) return kInvalidHeader;
  header_ = WavHeader::FromBytes(raw);
  const auto fmt = FindChunk("fmt ");
  // 8 bytes of chunk head and the 16 basic format bytes; a longer format chunk has its extra bytes
  // ignored.
  if (!fmt || !ReadAt(fmt->offset, raw + 12, 24)) return kInvalidHeader;
  header_ = WavHeader::FromBytes(raw);
  const auto data = FindChunk("data");
  if (!data || !ReadAt(data->offset, raw + 36, 8)) return kInvalidHeader;
  header_ = WavHeader::FromBytes(raw);
  data_offset_ = data->offset + 8;
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(data_offset_));

  const WavHeader& h = header_;
  // FindChunk has already matched three of these ids; the form type "WAVE" is tested only here.
  if (std::memcmp(h.riff_id, "RIFF", 4) != 0 || std::memcmp(h.wave_id, "WAVE", 4) != 0 ||
      std::memcmp(h.fmt_id, "fmt ", 4) != 0 || std::memcmp(h.data_id, "data", 4) != 0) {
    return kInvalidHeader;
  }
  if (h.bits_per_sample != 8 && h.bits_per_sample != 16 && h.bits_per_sample != 32) return kInvalidHeader;
  if (h.audio_format != 1) return kInvalidHeader;
  return kOk;
}

}  // namespace qm::convbridge
