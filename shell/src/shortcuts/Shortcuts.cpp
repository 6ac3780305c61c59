/*
 * Grabs keys on the X11 root window and reports their presses and releases to the page's channels.
 * The two operations check their arguments, parse the accelerator and pass it to one KeyGrabs that
 * they share. KeyGrabs maps key code and modifiers to the grabbed lock variants, the channel and a
 * held flag, and its event filter looks up key events in that map. The display and the filter are
 * set up at the first registration, so building the operations needs no display.
 */
#include "shell/shortcuts/Shortcuts.h"

#include <gdk/gdk.h>

#include <compare>
#include <optional>
#include <utility>
#include <vector>

#include "shell/commands/Decode.h"
#include "shell/shortcuts/Accelerator.h"

// Last: Xlib's macros (Status, Bool, None).
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace qm::shell::shortcuts {
namespace {

using base::Json;

// The state bits a press is compared by. It must hold each mask CoreMask can return, or a combo
// with a missing bit would never match in OnKey.
constexpr unsigned kCoreModifiers = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

// Alt is taken as Mod1 and Super as Mod4, the usual X assignment; unlike NumLock they are not
// looked up in the modifier map.
unsigned CoreMask(unsigned modifiers) {
  unsigned mask = 0;
  if (modifiers & kControl) mask |= ControlMask;
  if (modifiers & kAlt) mask |= Mod1Mask;
  if (modifiers & kShift) mask |= ShiftMask;
  if (modifiers & kSuper) mask |= Mod4Mask;
  return mask;
}

// The modifier bit the keyboard's NumLock key sets, from the modifier map;
// 0 when it has none.
unsigned NumLockMask(Display* display) {
  const KeyCode numlock = XKeysymToKeycode(display, XK_Num_Lock);
  if (numlock == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return 0;
  unsigned mask = 0;
  // The map is eight rows of max_keypermod key codes, and the row number is the modifier's bit
  // number: NumLock found in row 4 gives 1 << 4, which is Mod2Mask.
  for (int modifier = 0; modifier < 8 && mask == 0; ++modifier) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (map->modifiermap[modifier * map->max_keypermod + k] == numlock) {
        mask = 1u << modifier;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

// The lock states a grab must also cover, so that the shortcut fires with
// NumLock or CapsLock on.
std::vector<unsigned> LockVariants(Display* display) {
  // X compares the modifiers of a grab exactly, so each lock state needs its own grab. With
  // NumLock on Mod2 the variants are 0, LockMask, Mod2Mask and both together.
  std::vector<unsigned> variants{0, LockMask};
  const unsigned numlock = NumLockMask(display);
  // A NumLock bit that is also a core modifier or CapsLock is left out, since its variant would
  // repeat a grab or take another shortcut's.
  if (numlock != 0 && (numlock & (kCoreModifiers | LockMask)) == 0) {
    variants.push_back(numlock);
    variants.push_back(numlock | LockMask);
  }
  return variants;
}

// A grabbed key: its key code and the core modifiers of its accelerator.
struct Combo {
  unsigned keycode = 0;
  unsigned mask = 0;
  auto operator<=>(const Combo&) const = default;
};

// Owns the grabs, a reference to the display and the event filter. The filter holds a plain
// pointer to this object, so it cannot be copied and must take the filter away when it ends.
class KeyGrabs {
 public:
  KeyGrabs() = default;
  KeyGrabs(const KeyGrabs&) = delete;
  KeyGrabs& operator=(const KeyGrabs&) = delete;
  ~KeyGrabs() {
    if (!display_) return;
    Display* x = Xlib();
    gdk_x11_display_error_trap_push(display_);
    for (const auto& [combo, grab] : grabs_) Ungrab(x, combo, grab.variants);
    gdk_x11_display_error_trap_pop_ignored(display_);
    // Sends the buffered ungrabs at once. The display reference is dropped last because the steps
    // before it still use the display or its root window.
    XSync(x, False);
    gdk_window_remove_filter(root_, &KeyGrabs::Filter, this);
    g_object_unref(display_);
  }

  base::Result<base::Done> Register(const Accelerator& accelerator, const std::string& text,
                                    std::shared_ptr<services::ChannelSender> channel) {
    if (!Attach()) return base::Fail(std::string(kShortcutsUnavailable));
    Display* x = Xlib();
    const KeyCode keycode = XKeysymToKeycode(x, accelerator.keysym);
    // Key code 0 is AnyKey to XGrabKey, so going on would ask for every key.
    if (keycode == 0) return base::Fail("Shortcut " + text + " has no key on this keyboard");
    const Combo combo{keycode, CoreMask(accelerator.modifiers)};
    if (const auto found = grabs_.find(combo); found != grabs_.end()) {
      // Registered again (a reloaded page, say): the new channel takes it.
      found->second.channel = std::move(channel);
      // Forgets a press the old channel saw: its release is not sent to the new channel, and the
      // next press counts as a new one.
      found->second.held = false;
      return base::Done{};
    }
    const std::vector<unsigned> variants = LockVariants(x);
    // XGrabKey returns before the server has answered. The trap collects a refusal, and popping it
    // waits until the error code is known.
    gdk_x11_display_error_trap_push(display_);
    for (unsigned variant : variants) {
      XGrabKey(x, combo.keycode, combo.mask | variant, RootXid(), False, GrabModeAsync, GrabModeAsync);
    }
    const int error = gdk_x11_display_error_trap_pop(display_);
    if (error != Success) {
      // The variants that were granted go too: the accelerator is all or
      // nothing.
      gdk_x11_display_error_trap_push(display_);
      // Goes through all variants without asking which were granted; ungrabbing one that this
      // client does not hold has no effect.
      Ungrab(x, combo, variants);
      gdk_x11_display_error_trap_pop_ignored(display_);
      XSync(x, False);
      if (error == BadAccess) return base::Fail("Shortcut " + text + " is in use by another app");
      return base::Fail("Shortcut " + text + " cannot be registered (X error " + std::to_string(error) + ")");
    }
    grabs_[combo] = Grab{variants, std::move(channel), false};
    return base::Done{};
  }

  void Unregister(const Accelerator& accelerator) {
    if (!display_) return;
    Display* x = Xlib();
    // Built as in Register, so "Alt+Control+KeyV" finds what "Control+Alt+KeyV" registered.
    const Combo combo{XKeysymToKeycode(x, accelerator.keysym), CoreMask(accelerator.modifiers)};
    const auto found = grabs_.find(combo);
    if (found == grabs_.end()) return;
    gdk_x11_display_error_trap_push(display_);
    // Uses the variants stored with the grab, since the keyboard's NumLock bit may have changed in
    // the meantime.
    Ungrab(x, combo, found->second.variants);
    gdk_x11_display_error_trap_pop_ignored(display_);
    XSync(x, False);
    grabs_.erase(found);
  }

 private:
  struct Grab {
    std::vector<unsigned> variants;  // the lock states grabbed with it
    std::shared_ptr<services::ChannelSender> channel;
    bool held = false;  // pressed, not yet released
  };

  // GDK's display when it is an X11 one; the key filter on its root window
  // from the first use on.
  bool Attach() {
    // A failed attempt leaves display_ null, so the next registration tries again.
    if (display_) return true;
    GdkDisplay* display = gdk_display_get_default();
    if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
    display_ = GDK_DISPLAY(g_object_ref(display));
    root_ = gdk_screen_get_root_window(gdk_display_get_default_screen(display_));
    // A held key repeats as presses alone, without a release between them.
    Bool supported = False;
    // Otherwise each repeat would bring a release too, and OnKey would send a new pair of messages
    // for it.
    XkbSetDetectableAutoRepeat(Xlib(), True, &supported);
    gdk_window_add_filter(root_, &KeyGrabs::Filter, this);
    return true;
  }

  Display* Xlib() const { return gdk_x11_display_get_xdisplay(display_); }
  Window RootXid() const { return gdk_x11_window_get_xid(root_); }

  void Ungrab(Display* x, const Combo& combo, const std::vector<unsigned>& variants) const {
    for (unsigned variant : variants) XUngrabKey(x, combo.keycode, combo.mask | variant, RootXid());
  }

  static GdkFilterReturn Filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    const auto* event = static_cast<const XEvent*>(native);
    if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
    auto* self = static_cast<KeyGrabs*>(data);
    return self->OnKey(event->xkey, event->type == KeyPress) ? GDK_FILTER_REMOVE : GDK_FILTER_CONTINUE;
  }

  // A press counts once until its release; the release matches the key
  // alone, since the modifiers may be let go first.
  bool OnKey(const XKeyEvent& key, bool pressed) {
    bool ours = false;
    for (auto& [combo, grab] : grabs_) {
      if (combo.keycode != key.keycode) continue;
      if (pressed) {
        // Lock and mouse button bits are masked off first. Control+Alt+V with NumLock on still
        // matches, while an added Shift does not.
        if (combo.mask != (key.state & kCoreModifiers)) continue;
        // Set before the held check, so that repeated presses are also kept from GDK although
        // nothing is sent for them.
        ours = true;
        if (grab.held) continue;
        grab.held = true;
        if (grab.channel) grab.channel->Send(Json{{"state", "Pressed"}});
      } else if (grab.held) {
        ours = true;
        grab.held = false;
        if (grab.channel) grab.channel->Send(Json{{"state", "Released"}});
      }
    }
    return ours;
  }

  GdkDisplay* display_ = nullptr;
  GdkWindow* root_ = nullptr;
  std::map<Combo, Grab> grabs_;
};

std::optional<std::string> AcceleratorArg(const Json& args) {
  if (!args.is_object()) return std::nullopt;
  const auto found = args.find("accelerator");
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

std::map<std::string, webview::FacilityBody, std::less<>> ShortcutFacilities(std::shared_ptr<services::Page> page) {
  auto grabs = std::make_shared<KeyGrabs>();
  std::map<std::string, webview::FacilityBody, std::less<>> ops;
  ops["globalShortcut.register"] = [grabs, page](const Json& args) -> base::Result<Json> {
    const auto text = AcceleratorArg(args);
    if (!text) return base::Fail("globalShortcut.register needs an accelerator");
    const auto marker = args.contains("channel") ? commands::ParseChannelMarker(args["channel"]) : std::nullopt;
    if (!marker) return base::Fail("globalShortcut.register needs a channel");
    // Reached before any display is touched, so a bad argument gives the same error with or
    // without one.
    const auto accelerator = ParseAccelerator(*text);
    if (!accelerator) return base::Fail(accelerator.error());
    // Without a page the channel is null: the key is still grabbed, and OnKey sends nothing.
    const auto registered = grabs->Register(accelerator.value(), *text, page ? page->Channel(*marker) : nullptr);
    if (!registered) return base::Fail(registered.error());
    return Json(nullptr);
  };
  ops["globalShortcut.unregister"] = [grabs](const Json& args) -> base::Result<Json> {
    const auto text = AcceleratorArg(args);
    if (!text) return base::Fail("globalShortcut.unregister needs an accelerator");
    const auto accelerator = ParseAccelerator(*text);
    if (!accelerator) return base::Fail(accelerator.error());
    grabs->Unregister(accelerator.value());
    return Json(nullptr);
  };
  return ops;
}

}  // namespace qm::shell::shortcuts
