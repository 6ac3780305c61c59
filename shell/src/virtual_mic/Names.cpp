/*
 * Recognises the virtual microphone by a case-blind search for its device name, and separately
 * splits a parameter line at blanks with one field replaced by a number.
 */
#include <unicode/ustring.h>

#include <string>
#include <vector>

#include "platform/Text.h"
#include "shell/virtual_mic/VirtualMic.h"

namespace qm::shell::virtual_mic {

bool is_virtual_mic_name(std::string_view name) {
  const std::u16string units = platform::WideFromUtf8(name);
  const auto length = static_cast<std::int32_t>(units.size());
  UErrorCode status = U_ZERO_ERROR;
  const std::int32_t needed =
      u_strToLower(nullptr, 0, reinterpret_cast<const UChar*>(units.data()), length, "", &status);
  // The first call only measures, so its overflow error is expected; any other failure counts as
  // no match.
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return false;
  std::u16string lower(static_cast<std::size_t>(needed), u'\0');
  status = U_ZERO_ERROR;
  u_strToLower(reinterpret_cast<UChar*>(lower.data()), needed, reinterpret_cast<const UChar*>(units.data()), length, "",
               &status);
  if (U_FAILURE(status)) return false;
  return lower.find(u"quillmere virtual device") != std::u16string::npos;
}

std::vector<std::string> replace_param_field(std::string_view line, std::uint32_t value) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t blank = line.find(' ', start);
    const std::string_view field =
        line.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start);
    // The size before the push is the field's index, so the ninth field is replaced. A shorter
    // line comes back unchanged, and two blanks in a row yield an empty field that counts too.
    fields.push_back(fields.size() == 8 ? std::to_string(value) : std::string(field));
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  return fields;
}

}  // namespace qm::shell::virtual_mic
