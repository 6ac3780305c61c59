// Opening a web address in the desktop's browser. The account module opens
// its sign-in and profile pages through a UrlOpener; XdgOpener runs
// `xdg-open <url>` as an argument vector (never a shell). No failure text
// holds the address: it may carry a one-time token.
#pragma once

#include <chrono>
#include <string>

#include "shell/base/Result.h"

namespace qm::shell::auth {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  // The error is the opener's own sentence, without the URL.
  virtual base::Status Open(const std::string& url) = 0;
};

// `xdg-open` found through PATH, in a session of its own with its standard
// streams on /dev/null (its messages may quote the URL). Waits up to `wait`
// for it to end: a
// non-zero exit is the failure "xdg-open exited with status <n>"; one still
// running then counts as opened (some browsers keep it until they close) and
// is reaped when it ends.
class XdgOpener final : public UrlOpener {
 public:
  explicit XdgOpener(std::chrono::milliseconds wait = std::chrono::seconds(5)) : wait_(wait) {}
  base::Status Open(const std::string& url) override;

 private:
  std::chrono::milliseconds wait_;
};

}  // namespace qm::shell::auth
