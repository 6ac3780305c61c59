// Whole-file reads for the shell's record files, with the operating
// system's error text ("No such file or directory (os error 2)").
#pragma once

#include <string>
#include <string_view>

#include "shell/base/Result.h"

namespace qm::shell::base {

// The error text of errno value `error`.
std::string OsErrorText(int error);

// The file's bytes.
Result<std::string> ReadFileBytes(const std::string& path);
// The file's bytes when they are valid UTF-8 ("stream did not contain valid
// UTF-8" otherwise).
Result<std::string> ReadFileText(const std::string& path);

// Replaces `path` with `bytes` whole: written to a new file beside it (the
// old file's permissions, 0644 for a new one), synced, then renamed over it,
// so a reader or a crash sees the old file or the new one, never a part. No
// temporary file is left behind.
Status ReplaceFile(const std::string& path, std::string_view bytes);

}  // namespace qm::shell::base
