// The account manager and deep links.
#pragma once

#include <string_view>

namespace qm::shell::services {

class Account {
 public:
  virtual ~Account() = default;
  // Acts on sign-in callbacks and open links of the "quillmere" scheme;
  // ignores other URLs.
  virtual void HandleDeepLink(std::string_view url) = 0;
};

}  // namespace qm::shell::services
