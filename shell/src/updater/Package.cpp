/*
 * Replaces an installed folder tree with the contents of a gzip-compressed tar held in memory.
 * InstallPackage drives it: Gunzip expands the package, UnpackTar writes the entries into a
 * staging folder beside the tree, and two renames then swap the folders. The tree is not touched
 * until unpacking has succeeded. The previous tree stays under the name from OldTreePath until
 * RemoveOldTree or the next install deletes it. Errors travel up as base::Fail, and InstallPackage
 * adds the tree's path to them.
 */
#include "shell/updater/Package.h"
#include "shell/updater/Updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

namespace qm::shell::updater {
namespace {

constexpr std::size_t kBlock = 512;

std::string Errno(int error) { return std::strerror(error); }

// A NUL-ended field of a header.
std::string Field(const char* data, std::size_t size) {
  // The field may fill its whole width without a NUL, so the scan is bounded by `size`.
  std::size_t n = 0;
  while (n < size && data[n] != '\0') ++n;
  return std::string(data, n);
}

// An octal number field (or GNU's base-256 form).
std::optional<std::uint64_t> Number(const char* data, std::size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  // A set top bit marks the base-256 form; the remaining bits are a big-endian number.
  if (bytes[0] & 0x80) {
    std::uint64_t value = bytes[0] & 0x7f;
    for (std::size_t i = 1; i < size; ++i) {
      // Another shift by 8 would push set bits out of the 64, so such a value is refused instead
      // of wrapping.
      if (value >> 56) return std::nullopt;
      value = (value << 8) | bytes[i];
    }
    return value;
  }
  std::uint64_t value = 0;
  std::size_t i = 0;
  while (i < size && data[i] == ' ') ++i;
  bool any = false;
  for (; i < size && data[i] >= '0' && data[i] <= '7'; ++i) {
    // Below 2^60 a further octal digit still fits. As an example, "0000644" gives 6 * 64 + 4 * 8 +
    // 4 = 420.
    if (value >> 60) return std::nullopt;
    value = value * 8 + static_cast<std::uint64_t>(data[i] - '0');
    any = true;
  }
  for (; i < size; ++i) {
    if (data[i] != ' ' && data[i] != '\0') return std::nullopt;
  }
  // A field of only spaces and NULs reads as zero, not as damage.
  if (!any) return 0;
  return value;
}

bool ChecksumHolds(const char* header) {
  const auto stored = Number(header + 148, 8);
  if (!stored) return false;
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    // The sum was made before the checksum itself was known, with its eight bytes counted as
    // spaces, so they are counted that way here too.
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  }
  return sum == *stored;
}

// The pax records' "path" and "linkpath".
void ReadPax(std::string_view records, std::optional<std::string>& path, std::optional<std::string>& link) {
  // Each record is "<length> <key>=<value>\n", where the length counts the whole record, its own
  // digits included. "16 path=bin/app\n" has its space at 2, so the 12 characters from 3 on are
  // the record. A malformed record ends the reading, but values already found stay set.
  while (!records.empty()) {
    const auto space = records.find(' ');
    if (space == std::string_view::npos) return;
    std::size_t length = 0;
    for (char c : records.substr(0, space)) {
      if (c < '0' || c > '9') return;
      length = length * 10 + static_cast<std::size_t>(c - '0');
    }
    if (length <= space + 1 || length > records.size()) return;
    std::string_view record = records.substr(space + 1, length - space - 2);  // without the line feed
    const auto eq = record.find('=');
    if (eq != std::string_view::npos) {
      const auto key = record.substr(0, eq);
      const auto value = std::string(record.substr(eq + 1));
      if (key == "path") path = value;
      if (key == "linkpath") link = value;
    }
    records.remove_prefix(length);
  }
}

// The entry's name relative to the tree, or an error for an unsafe one.
base::Result<std::string> SafeName(std::string_view entry) {
  while (entry.substr(0, 2) == "./") entry.remove_prefix(2);
  while (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
  // "./" and "./bin/" become "" and "bin"; the empty name stands for the tree's root, which
  // UnpackTar skips.
  if (entry.empty() || entry == ".") return std::string();
  const std::string name(entry);
  if (name.find('\0') != std::string::npos) return base::Fail("The update package holds a name with a NUL byte");
  // This comes after the stripping, so ".//etc" is caught as "/etc".
  if (name.front() == '/') return base::Fail("The update package holds an absolute name: " + name);
  for (const auto& part : std::filesystem::path(name)) {
    // Whole components are compared, so "a..b" is allowed while "a/../b" is not.
    if (part == "..") return base::Fail("The update package holds a name with \"..\": " + name);
  }
  return name;
}

// Whether a folder on the way to `name` below `dest` is a link.
bool PassesALink(const std::string& dest, const std::string& name) {
  std::string path = dest;
  const std::filesystem::path rel(name);
  // The last component is left out because the callers deal with it themselves. `name` must not be
  // empty, or there is no element before end(). For "a/b/c", a and a/b are looked at; a folder
  // that does not exist yet counts as no link.
  auto last = std::prev(rel.end());
  for (auto it = rel.begin(); it != last; ++it) {
    path += '/';
    path += it->string();
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

base::Status MakeFolders(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return base::Fail("Cannot create " + path + ": " + error.message());
  return base::Done{};
}

base::Status WriteFile(const std::string& path, std::string_view data, unsigned mode) {
  ::unlink(path.c_str());
  // With the old name unlinked first, O_EXCL makes this a new file, so a repeated entry replaces
  // the earlier one instead of writing into it or through a link. The mask drops the set-id and
  // sticky bits.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (fd < 0) return base::Fail("Cannot create " + path + ": " + Errno(errno));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      const int error = errno;
      ::close(fd);
      return base::Fail("Cannot write " + path + ": " + Errno(error));
    }
    // A write may take only part of the data, so the loop goes on from there. The fchmod after it
    // sets the exact mode, since the umask can have cut the one given to open.
    done += static_cast<std::size_t>(n);
  }
  ::fchmod(fd, mode & 0777);
  if (::close(fd) != 0) return base::Fail("Cannot write " + path + ": " + Errno(errno));
  return base::Done{};
}

}  // namespace

base::Result<std::string> Gunzip(std::string_view data, std::uint64_t limit) {
  z_stream stream{};
  // Adding 16 makes zlib accept only the gzip wrapper, not a zlib or raw stream.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return base::Fail("Cannot start the decompression");
  std::string out;
  std::vector<char> buffer(256 * 1024);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  int status = Z_OK;
  while (true) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    status = inflate(&stream, Z_NO_FLUSH);
    // Input that stops early makes inflate report no progress, which ends the loop with a status
    // other than Z_STREAM_END and so fails below.
    if (status != Z_OK && status != Z_STREAM_END) break;
    out.append(buffer.data(), buffer.size() - stream.avail_out);
    // The limit holds for all members together and is checked after each buffer, so `out` passes
    // it by at most 256 KiB before the failure.
    if (out.size() > limit) {
      inflateEnd(&stream);
      return base::Fail("The update package unpacks to more than " + std::to_string(limit) + " bytes");
    }
    if (status == Z_STREAM_END) {
      if (stream.avail_in == 0) break;
      // The reset keeps the input position, so the next member is appended to the same output.
      inflateReset(&stream);  // another member follows
    }
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END) return base::Fail("The update package is not a complete gzip stream");
  return out;
}

base::Status UnpackTar(std::string_view tar, const std::string& dest) {
  // Long names and pax values come in entries of their own ahead of the one they describe, so they
  // are kept here across loop rounds until a real entry uses them.
  std::optional<std::string> long_name, long_link, pax_path, pax_link;
  std::size_t at = 0;
  while (true) {
    if (at + kBlock > tar.size()) return base::Fail("The update package ends inside an entry");
    const char* header = tar.data() + at;
    // The first all-zero block is the only successful end; a tar that stops without one is
    // reported as cut off.
    if (std::all_of(header, header + kBlock, [](char c) { return c == '\0'; })) return base::Done{};
    if (!ChecksumHolds(header)) return base::Fail("The update package has a damaged entry header");
    const auto size = Number(header + 124, 12);
    if (!size) return base::Fail("The update package has a damaged entry size");
    const char type = header[156];
    at += kBlock;
    if (*size > tar.size() - at) return base::Fail("The update package ends inside an entry");
    const std::string_view body = tar.substr(at, *size);
    // Bodies are padded to whole blocks: 1000 bytes advance by 1024. If the padding is missing,
    // `at` passes the end and the check at the loop's top fails.
    at += (*size + kBlock - 1) / kBlock * kBlock;

    if (type == 'L' || type == 'K') {
      (type == 'L' ? long_name : long_link) = Field(body.data(), body.size());
      continue;
    }
    if (type == 'x') {
      ReadPax(body, pax_path, pax_link);
      continue;
    }
    if (type == 'g') continue;

    std::string name = Field(header, 100);
    const std::string prefix = Field(header + 345, 155);
    if (std::string_view(header + 257, 5) == "ustar" && !prefix.empty()) name = prefix + "/" + name;
    // Later assignments win: a pax path beats a GNU long name, which beats the header's own
    // fields.
    if (long_name) name = *long_name;
    if (pax_path) name = *pax_path;
    std::string link = long_link ? *long_link : pax_link ? *pax_link : Field(header + 157, 100);
    // Cleared before any `continue` below, so that a skipped root entry cannot pass its name on to
    // the next one.
    long_name.reset();
    long_link.reset();
    pax_path.reset();
    pax_link.reset();

    auto safe = SafeName(name);
    if (!safe) return base::Fail(safe.error());
    if (safe.value().empty()) continue;  // the root itself
    const std::string& rel = safe.value();
    // Links made by earlier entries are already on disk, so this has to run for each entry just
    // before it is written.
    if (PassesALink(dest, rel)) return base::Fail("The update package writes through a link: " + rel);
    const std::string path = dest + "/" + rel;
    // An unreadable mode falls back to 0644.
    const unsigned mode = static_cast<unsigned>(Number(header + 100, 8).value_or(0644));
    const auto parent = std::filesystem::path(path).parent_path().string();

    switch (type) {
      case '0':
      case '\0':
      case '7': {
        if (auto made = MakeFolders(parent); !made) return made;
        if (auto written = WriteFile(path, body, mode); !written) return written;
        break;
      }
      case '5': {
        struct stat st {};
        // PassesALink looks only at the parents, so a link at the folder's own path is checked
        // here.
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
          return base::Fail("The update package writes through a link: " + rel);
        }
        // The owner's bits are added to the mode afterwards so that later entries can be created
        // inside: 0555 becomes 0755.
        if (auto made = MakeFolders(path); !made) return made;
        ::chmod(path.c_str(), (mode & 0777) | 0700);
        break;
      }
      case '2': {
        // The target is stored as written, and later entries below the link are refused by
        // PassesALink.
        if (link.empty() || link.front() == '/') return base::Fail("The update package holds an absolute link: " + rel);
        if (auto made = MakeFolders(parent); !made) return made;
        ::unlink(path.c_str());
        if (::symlink(link.c_str(), path.c_str()) != 0) {
          return base::Fail("Cannot create the link " + path + ": " + Errno(errno));
        }
        break;
      }
      default:
        return base::Fail("The update package holds an entry of an unsupported kind: " + rel);
    }
  }
}

std::string OldTreePath(const std::string& tree) { return tree + ".old"; }

void RemoveOldTree(const std::string& tree) {
  if (tree.empty()) return;  // the tree is unknown
  std::error_code ignored;
  // Errors are dropped, and a missing old tree is no error either.
  std::filesystem::remove_all(OldTreePath(tree), ignored);
}

base::Status InstallPackage(std::string_view package, const std::string& tree) {
  std::string root = tree;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  const std::filesystem::path path(root);
  const std::string parent = path.parent_path().string();
  auto fail = [&root](const std::string& reason) {
    return base::Fail("Cannot install the update into " + root + ": " + reason);
  };
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return fail("it is not a folder");
  // Staging shares the tree's parent because rename cannot cross file systems.
  std::string staging = parent + "/." + path.filename().string() + ".staging-XXXXXX";
  // mkdtemp fills in the X's in place and makes the folder with mode 0700, so the tree's own mode
  // is copied onto it after unpacking.
  if (!::mkdtemp(staging.data())) return fail(Errno(errno));
  auto cleanup = [&staging] {
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
  };
  auto tar = Gunzip(package);
  if (!tar) {
    cleanup();
    return fail(tar.error());
  }
  if (auto unpacked = UnpackTar(tar.value(), staging); !unpacked) {
    cleanup();
    return fail(unpacked.error());
  }
  ::chmod(staging.c_str(), st.st_mode & 07777);
  const std::string old = OldTreePath(root);
  std::error_code ignored;
  // A leftover old tree has to go first, since rename cannot replace a folder that is not empty.
  std::filesystem::remove_all(old, ignored);
  if (::rename(root.c_str(), old.c_str()) != 0) {
    const int error = errno;
    cleanup();
    return fail(Errno(error));
  }
  // Between the two renames nothing exists at `root`. If this one fails, the old tree is moved
  // back and staging removed.
  if (::rename(staging.c_str(), root.c_str()) != 0) {
    const int error = errno;
    ::rename(old.c_str(), root.c_str());
    cleanup();
    return fail(Errno(error));
  }
  return base::Done{};
}

}  // namespace qm::shell::updater
