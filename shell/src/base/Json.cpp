/*
 * The replace handler keeps dump from throwing on invalid UTF-8; indent -1 keeps it on one line.
 */
#include "shell/base/Json.h"

#include "shell/base/Utf8.h"

namespace qm::shell::base {

std::string CompactJson(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json JsonText(std::string_view text) { return Json(ToValidUtf8(text)); }

}  // namespace qm::shell::base
