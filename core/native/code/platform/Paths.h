// Folders the programs work in: the executable's folder, the per-user runtime
// and temporary folders, the XDG folders and the product's data folders.
//
// Control code: these calls read the environment and may create folders; do
// not call them on an audio thread.
//
// Windows-style variables (ProgramData, APPDATA, LOCALAPPDATA) are honoured
// when set; otherwise the XDG folders stand in for them. Paths join with '/'.
#pragma once

#include <string>
#include <string_view>

namespace qm::platform {

// Folder of the running executable (/proc/self/exe), without trailing '/'.
// Empty when it cannot be read.
std::string ExecutableDir();

// Full path of the running executable; empty when it cannot be read.
std::string ExecutablePath();

// Per-user folder of named objects and sockets: "<runtime>/quillmere", where
// <runtime> is $XDG_RUNTIME_DIR, else "/tmp/quillmere-<uid>". Created 0700 on
// first use. A folder that exists but is not ours (other owner, group or
// world access, a symlink) is refused: the result is then empty.
std::string RuntimeDir();

// $TMPDIR, else "/tmp" (no trailing '/').
std::string TempDir();

// "<temp>/Quillmere-<uid>", created 0700 and checked like RuntimeDir(). Use
// it for files of our own in the temporary folder. Empty when refused.
std::string PrivateTempDir();

// $HOME, else the password database's home; empty when neither is known.
std::string HomeDir();

// $XDG_DATA_HOME, else "$HOME/.local/share".
std::string XdgDataHome();
// $XDG_STATE_HOME, else "$HOME/.local/state".
std::string XdgStateHome();

// Program data: "$ProgramData/orvena/Quillmere", else
// "$XDG_DATA_HOME/orvena/Quillmere". Its cache is ProgramDataDir() + "/cache".
std::string ProgramDataDir();
std::string ProgramDataCacheDir();

// Roaming materials: "$APPDATA/orvena Quillmere/Materials", else
// "$XDG_DATA_HOME/orvena Quillmere/Materials".
std::string MaterialsDir();

// Base of the local data folder: $LOCALAPPDATA, else $XDG_STATE_HOME (the
// folder the maker and product folders go into).
std::string LocalAppDataBase();
// Local data: LocalAppDataBase() + "/orvena/Quillmere"; its logs in "/logs".
std::string LocalDataDir();
std::string LocalLogsDir();

// Joins two path parts with exactly one '/' between them. A '\' in `rel` is
// read as a separator. An empty `base` gives `rel` unchanged (never a path
// at the filesystem root).
std::string JoinPath(std::string_view base, std::string_view rel);

// The library folder that goes with a runtime folder: the build and install
// trees keep `core/runtime` and `resources/library` side by side, so
// ".../core/runtime" gives ".../resources/library".
std::string LibraryDirOf(std::string_view runtime_dir);

// Creates `path` and its missing parents with `mode` (existing folders are
// kept as they are). Returns true when the folder exists afterwards.
bool MakeDirs(const std::string& path, unsigned mode = 0755);

// Creates a private folder (0700) or accepts an existing one only when it is a
// real folder owned by the caller without group or world access.
bool EnsurePrivateDir(const std::string& path);

}  // namespace qm::platform
