#include "micclient/VirtualMicName.h"

#include <cstdlib>
#include <string>
#include <string_view>

namespace qm::micclient {

bool IsOwnVirtualMicName(const char* name) {
  if (!name) return false;
  const std::string_view text(name);
  if (const char* value = std::getenv("QUILLMERE_DESK_VIRTUAL_MIC_NAME"); value && *value) {
    constexpr std::size_t kValueBytes = 260 - 1;
    const std::string_view wanted = std::string_view(value).substr(0, kValueBytes);
    if (text.find(wanted) != std::string_view::npos) return true;
  }
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find("(quillmere virtual device)") != std::string::npos ||
         lower.find("(orvena virtual") != std::string::npos;
}

}  // namespace qm::micclient
