/*
 * Turns a shortcut text into modifier bits, a key code and an X keysym, or into an error naming
 * the part that is wrong. ParseAccelerator splits the text at the plus signs, reads the last part
 * as the key and those before it as modifiers, and gets the keysym from KeysymOfCode. That lookup
 * tries the table of named keys first and then the patterns. No state is kept between calls and no
 * display is needed.
 */
#include "shell/shortcuts/Accelerator.h"

#include <X11/keysym.h>

#include <array>
#include <utility>
#include <vector>

namespace qm::shell::shortcuts {
namespace {

struct NamedKey {
  std::string_view code;
  unsigned long keysym;
};

// The codes with a name of their own; letters, digits and F-keys follow a
// pattern (KeysymOfCode).
constexpr std::array kNamedKeys{
    NamedKey{"Space", XK_space},
    NamedKey{"ArrowUp", XK_Up},
    NamedKey{"ArrowDown", XK_Down},
    NamedKey{"ArrowLeft", XK_Left},
    NamedKey{"ArrowRight", XK_Right},
    NamedKey{"Home", XK_Home},
    NamedKey{"End", XK_End},
    NamedKey{"PageUp", XK_Page_Up},
    NamedKey{"PageDown", XK_Page_Down},
    NamedKey{"Insert", XK_Insert},
    NamedKey{"Delete", XK_Delete},
    NamedKey{"Escape", XK_Escape},
    NamedKey{"Enter", XK_Return},
    NamedKey{"Tab", XK_Tab},
    NamedKey{"Backspace", XK_BackSpace},
    NamedKey{"PrintScreen", XK_Print},
    NamedKey{"ScrollLock", XK_Scroll_Lock},
    NamedKey{"Pause", XK_Pause},
    NamedKey{"ContextMenu", XK_Menu},
    NamedKey{"NumpadAdd", XK_KP_Add},
    NamedKey{"NumpadSubtract", XK_KP_Subtract},
    NamedKey{"NumpadMultiply", XK_KP_Multiply},
    NamedKey{"NumpadDivide", XK_KP_Divide},
    NamedKey{"NumpadDecimal", XK_KP_Decimal},
    NamedKey{"NumpadEnter", XK_KP_Enter},
    NamedKey{"NumpadEqual", XK_KP_Equal},
    NamedKey{"Minus", XK_minus},
    NamedKey{"Equal", XK_equal},
    NamedKey{"BracketLeft", XK_bracketleft},
    NamedKey{"BracketRight", XK_bracketright},
    NamedKey{"Backslash", XK_backslash},
    NamedKey{"IntlBackslash", XK_less},
    NamedKey{"Semicolon", XK_semicolon},
    NamedKey{"Quote", XK_apostrophe},
    NamedKey{"Comma", XK_comma},
    NamedKey{"Period", XK_period},
    NamedKey{"Slash", XK_slash},
    NamedKey{"Backquote", XK_grave},
};

// Names match exactly, case included, so "Ctrl" is refused. ParseAccelerator also uses this list
// to recognise a modifier standing where the key should be.
constexpr std::array<std::pair<std::string_view, Modifier>, 4> kModifiers{{
    {"Control", kControl},
    {"Alt", kAlt},
    {"Shift", kShift},
    {"Super", kSuper},
}};

// The number after `prefix` when it is all the rest of `code`, in [low, high].
int NumberAfter(std::string_view code, std::string_view prefix, int low, int high) {
  // One or two characters must follow the prefix. This bounds n to 99 and makes
  // code[prefix.size()] below a valid index.
  if (!code.starts_with(prefix) || code.size() == prefix.size() || code.size() > prefix.size() + 2) return -1;
  int n = 0;
  for (char c : code.substr(prefix.size())) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  // Refuses a leading zero so that a key has one spelling: "F5" gives 5, "F05" gives -1. A single
  // "0" passes here and is left to the range check.
  if (code[prefix.size()] == '0' && code.size() > prefix.size() + 1) return -1;
  return n >= low && n <= high ? n : -1;
}

// The range must stay the same as in KeysymOfCode, or a key could be known there and still be
// refused without a modifier.
bool IsFunctionKey(std::string_view code) { return NumberAfter(code, "F", 1, 24) >= 0; }

}  // namespace

unsigned long KeysymOfCode(std::string_view code) {
  for (const NamedKey& key : kNamedKeys) {
    if (key.code == code) return key.keysym;
  }
  // The result is the keysym of the small letter: "KeyV" gives XK_a + 21, which is XK_v. Shift is
  // carried as a modifier bit, not by the keysym.
  if (code.size() == 4 && code.starts_with("Key") && code[3] >= 'A' && code[3] <= 'Z') {
    return XK_a + static_cast<unsigned long>(code[3] - 'A');
  }
  // The F-key keysyms are consecutive: "F5" gives XK_F1 + 4, which is XK_F5.
  if (const int n = NumberAfter(code, "F", 1, 24); n >= 0) return XK_F1 + static_cast<unsigned long>(n - 1);
  if (code.size() == 6 && code.starts_with("Digit") && code[5] >= '0' && code[5] <= '9') {
    return XK_0 + static_cast<unsigned long>(code[5] - '0');
  }
  // Exactly one digit may follow, so "Numpad10" falls through to 0.
  if (code.size() == 7 && code.starts_with("Numpad") && code[6] >= '0' && code[6] <= '9') {
    return XK_KP_0 + static_cast<unsigned long>(code[6] - '0');
  }
  return 0;
}

base::Result<Accelerator> ParseAccelerator(std::string_view text) {
  const auto invalid = [text](std::string_view why) {
    return base::Fail("Invalid shortcut \"" + std::string(text) + "\": " + std::string(why));
  };
  std::vector<std::string_view> parts;
  // Empty parts are kept: "Control++KeyA" gives "Control", "" and "KeyA", and an empty text gives
  // one empty part. So parts has at least one element and back() below is valid.
  for (std::size_t start = 0;;) {
    const std::size_t plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Accelerator accelerator;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i].empty()) return invalid("an empty part");
    unsigned bit = 0;
    for (const auto& [name, modifier] : kModifiers) {
      if (parts[i] == name) bit = modifier;
    }
    if (bit == 0) return invalid("\"" + std::string(parts[i]) + "\" is not a modifier");
    if (accelerator.modifiers & bit) return invalid("\"" + std::string(parts[i]) + "\" is given twice");
    accelerator.modifiers |= bit;
  }
  const std::string_view key = parts.back();
  if (key.empty()) return invalid("no key");
  // Asked before the lookup for the sake of the message; "Control+Shift" would otherwise be called
  // an unknown key code.
  for (const auto& modifier : kModifiers) {
    if (key == modifier.first) return invalid("a modifier alone is not a key");
  }
  accelerator.keysym = KeysymOfCode(key);
  if (accelerator.keysym == 0) return invalid("unknown key code \"" + std::string(key) + "\"");
  // Comes after the lookup, so "F25" is reported as unknown and not as a key lacking a modifier.
  if (accelerator.modifiers == 0 && !IsFunctionKey(key)) return invalid("a key other than F1 to F24 needs a modifier");
  accelerator.code = std::string(key);
  return accelerator;
}

}  // namespace qm::shell::shortcuts
