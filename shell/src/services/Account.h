// The account manager and deep links.
#pragma once

#include <string_view>

#include "shell/services/AppHandle.h"

namespace qm::shell::services {

class Account {
 public:
  virtual ~Account() = default;
  // Acts on sign-in callbacks and open links of the "quillmere" scheme;
  // ignores other URLs.
  virtual void HandleDeepLink(std::string_view url) = 0;
  // The application whose window links raise and whose page gets the
  // sign-in events; called once before the first link.
  virtual void AttachApp(AppHandle&) {}
};

}  // namespace qm::shell::services
