// The Linux package: a .tar.gz of the install tree (entries relative to the
// tree's root, "./" allowed), unpacked into a private staging folder beside
// the tree and swapped in by two renames; the old tree stays as
// "<tree>.old" until the next start removes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/base/Result.h"

namespace qm::shell::updater {

// Above this the unpacked archive is refused.
inline constexpr std::uint64_t kMaxUnpackedBytes = 4ull << 30;

// A gzip stream (members one after another) decompressed.
base::Result<std::string> Gunzip(std::string_view data, std::uint64_t limit = kMaxUnpackedBytes);

// Unpacks a tar archive (ustar, GNU long names, pax paths) into the existing
// folder `dest`: regular files with their permission bits, folders and
// symbolic links. Refused: absolute names, "..", NUL bytes, entries through
// a link, a folder entry onto a link, hard links and device or pipe entries.
base::Status UnpackTar(std::string_view tar, const std::string& dest);

// The staging folder, the unpacking and the swap. Fails before touching the
// tree when its parent folder cannot take the staging folder:
// "Cannot install the update into <tree>: <reason>".
base::Status InstallPackage(std::string_view package, const std::string& tree);

// "<tree>.old": the tree the last installation replaced.
std::string OldTreePath(const std::string& tree);

}  // namespace qm::shell::updater
