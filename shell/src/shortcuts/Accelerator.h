// Accelerator texts as the page writes them: the held modifiers ("Control",
// "Alt", "Shift", "Super") and one key code in the keyboard-event code form
// ("KeyV", "Digit1", "F5", "ArrowUp", "Numpad1", "Backquote", ...), joined
// by "+". A key alone is allowed only for F1 to F24.
#pragma once

#include <string>
#include <string_view>

#include "shell/base/Result.h"

namespace qm::shell::shortcuts {

enum Modifier : unsigned {
  kControl = 1u << 0,
  kAlt = 1u << 1,
  kShift = 1u << 2,
  kSuper = 1u << 3,
};

struct Accelerator {
  unsigned modifiers = 0;    // Modifier bits
  std::string code;          // the key code, "KeyV"
  unsigned long keysym = 0;  // its X keysym
  bool operator==(const Accelerator&) const = default;
};

// The X keysym of a page key code; 0 for a code the table does not have.
unsigned long KeysymOfCode(std::string_view code);

// The accelerator of a text; modifiers in any order, each once.
base::Result<Accelerator> ParseAccelerator(std::string_view text);

}  // namespace qm::shell::shortcuts
