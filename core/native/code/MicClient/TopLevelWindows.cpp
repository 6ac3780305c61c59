#include "TopLevelWindows.h"

#include <dlfcn.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <type_traits>

#include "platform/Text.h"

namespace qm::micclient {
namespace {

// libxcb, loaded at first use and kept: without it there are no windows.
struct Xcb {
  decltype(&xcb_connect) connect;
  decltype(&xcb_connection_has_error) hasError;
  decltype(&xcb_disconnect) disconnect;
  decltype(&xcb_get_setup) getSetup;
  decltype(&xcb_setup_roots_iterator) roots;
  decltype(&xcb_screen_next) nextScreen;
  decltype(&xcb_intern_atom) internAtom;
  decltype(&xcb_intern_atom_reply) internAtomReply;
  decltype(&xcb_query_tree) queryTree;
  decltype(&xcb_query_tree_reply) queryTreeReply;
  decltype(&xcb_query_tree_children) children;
  decltype(&xcb_query_tree_children_length) childrenLength;
  decltype(&xcb_get_property) getProperty;
  decltype(&xcb_get_property_reply) getPropertyReply;
  decltype(&xcb_get_property_value) value;
  decltype(&xcb_get_property_value_length) valueLength;
};

const Xcb* LoadXcb() {
  static const Xcb* const loaded = []() -> const Xcb* {
    void* h = dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!h) return nullptr;
    static Xcb x;
    bool ok = true;
    auto bind = [&](auto& f, const char* name) {
      f = reinterpret_cast<std::remove_reference_t<decltype(f)>>(dlsym(h, name));
      ok = ok && f != nullptr;
    };
    bind(x.connect, "xcb_connect");
    bind(x.hasError, "xcb_connection_has_error");
    bind(x.disconnect, "xcb_disconnect");
    bind(x.getSetup, "xcb_get_setup");
    bind(x.roots, "xcb_setup_roots_iterator");
    bind(x.nextScreen, "xcb_screen_next");
    bind(x.internAtom, "xcb_intern_atom");
    bind(x.internAtomReply, "xcb_intern_atom_reply");
    bind(x.queryTree, "xcb_query_tree");
    bind(x.queryTreeReply, "xcb_query_tree_reply");
    bind(x.children, "xcb_query_tree_children");
    bind(x.childrenLength, "xcb_query_tree_children_length");
    bind(x.getProperty, "xcb_get_property");
    bind(x.getPropertyReply, "xcb_get_property_reply");
    bind(x.value, "xcb_get_property_value");
    bind(x.valueLength, "xcb_get_property_value_length");
    if (!ok) {
      dlclose(h);
      return nullptr;
    }
    return &x;
  }();
  return loaded;
}

struct Free {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, Free>;

// Longest property read, in 32-bit units: a title of 4096 bytes, a client
// list of 4096 windows.
constexpr xcb_atom_t kNone = XCB_ATOM_NONE;
constexpr std::uint32_t kLongest = 1024;
constexpr std::uint32_t kMostWindows = 4096;

class Display {
 public:
  Display(const Xcb& x, const char* name) : x_(x), c_(x.connect(name, nullptr)) {}
  ~Display() {
    if (c_) x_.disconnect(c_);  // also frees a connection that failed
  }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  bool ok() const { return c_ && !x_.hasError(c_); }

  xcb_atom_t Atom(const char* name) {
    xcb_generic_error_t* e = nullptr;
    Reply<xcb_intern_atom_reply_t> r(x_.internAtomReply(
        c_, x_.internAtom(c_, 1, static_cast<std::uint16_t>(std::char_traits<char>::length(name)), name), &e));
    std::free(e);
    return r ? r->atom : kNone;
  }

  xcb_get_property_cookie_t Ask(xcb_window_t w, xcb_atom_t property, xcb_atom_t type, std::uint32_t units) {
    return x_.getProperty(c_, 0, w, property, type, 0, units);
  }
  // The property's type and bytes; type XCB_ATOM_NONE when it is not set or
  // the window is gone.
  struct Property {
    xcb_atom_t type = XCB_ATOM_NONE;
    std::uint8_t format = 0;
    std::string bytes;
  };
  Property Answer(xcb_get_property_cookie_t cookie) {
    xcb_generic_error_t* e = nullptr;
    Reply<xcb_get_property_reply_t> r(x_.getPropertyReply(c_, cookie, &e));
    std::free(e);
    Property p;
    if (!r || r->type == XCB_ATOM_NONE) return p;
    p.type = r->type;
    p.format = r->format;
    const int n = x_.valueLength(r.get());
    if (n > 0) p.bytes.assign(static_cast<const char*>(x_.value(r.get())), static_cast<std::size_t>(n));
    return p;
  }

  // A root's top-level windows, bottom of the stack first.
  std::vector<xcb_window_t> TopLevel(xcb_window_t root, xcb_atom_t clientStacking) {
    std::vector<xcb_window_t> windows;
    if (clientStacking != XCB_ATOM_NONE) {
      const Property p = Answer(Ask(root, clientStacking, XCB_ATOM_WINDOW, kMostWindows));
      if (p.type == XCB_ATOM_WINDOW && p.format == 32) {
        windows.resize(p.bytes.size() / sizeof(xcb_window_t));
        std::copy_n(p.bytes.data(), windows.size() * sizeof(xcb_window_t), reinterpret_cast<char*>(windows.data()));
        return windows;
      }
    }
    xcb_generic_error_t* e = nullptr;
    Reply<xcb_query_tree_reply_t> tree(x_.queryTreeReply(c_, x_.queryTree(c_, root), &e));
    std::free(e);
    if (tree) {
      const xcb_window_t* w = x_.children(tree.get());
      windows.assign(w, w + x_.childrenLength(tree.get()));
    }
    return windows;
  }

  std::vector<xcb_window_t> Roots() const {
    std::vector<xcb_window_t> roots;
    for (xcb_screen_iterator_t it = x_.roots(x_.getSetup(c_)); it.rem > 0; x_.nextScreen(&it))
      roots.push_back(it.data->root);
    return roots;
  }

 private:
  const Xcb& x_;
  xcb_connection_t* c_;
};

bool PlainAscii(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char ch) { return ch == '\t' || (ch >= 0x20 && ch < 0x7F); });
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return std::string();
  return name;
}

}  // namespace

std::vector<TopLevelWindow> ListX11Windows(std::uint32_t processId, const char* display) {
  std::vector<TopLevelWindow> found;
  const Xcb* x = processId != 0 ? LoadXcb() : nullptr;
  if (!x) return found;
  Display d(*x, display);
  if (!d.ok()) return found;
  const xcb_atom_t pidAtom = d.Atom("_NET_WM_PID");
  if (pidAtom == XCB_ATOM_NONE) return found;  // no client ever named its process
  const xcb_atom_t netName = d.Atom("_NET_WM_NAME");
  const xcb_atom_t utf8 = d.Atom("UTF8_STRING");
  const xcb_atom_t stacking = d.Atom("_NET_CLIENT_LIST_STACKING");
  const std::string host = HostName();

  for (const xcb_window_t root : d.Roots()) {
    std::vector<xcb_window_t> windows = d.TopLevel(root, stacking);
    std::reverse(windows.begin(), windows.end());
    // Every window's process id in one round trip, then the titles of ours.
    std::vector<xcb_get_property_cookie_t> pids;
    for (const xcb_window_t w : windows) pids.push_back(d.Ask(w, pidAtom, XCB_ATOM_CARDINAL, 1));
    std::vector<xcb_window_t> ours;
    for (std::size_t i = 0; i < windows.size(); ++i) {
      const Display::Property p = d.Answer(pids[i]);
      std::uint32_t pid = 0;
      if (p.type != XCB_ATOM_CARDINAL || p.format != 32 || p.bytes.size() != sizeof pid) continue;
      std::copy_n(p.bytes.data(), sizeof pid, reinterpret_cast<char*>(&pid));
      if (pid == processId) ours.push_back(windows[i]);
    }
    struct Asked {
      xcb_get_property_cookie_t machine, netName, name;
    };
    std::vector<Asked> asked;
    for (const xcb_window_t w : ours) {
      asked.push_back({d.Ask(w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_ANY, 64),
                       d.Ask(w, netName != kNone ? netName : xcb_atom_t{XCB_ATOM_WM_NAME}, XCB_ATOM_ANY, kLongest),
                       d.Ask(w, XCB_ATOM_WM_NAME, XCB_ATOM_ANY, kLongest)});
    }
    for (const Asked& a : asked) {
      // A process id counts only on this machine.
      Display::Property machine = d.Answer(a.machine);
      const Display::Property net = d.Answer(a.netName);
      const Display::Property name = d.Answer(a.name);
      while (!machine.bytes.empty() && machine.bytes.back() == '\0') machine.bytes.pop_back();
      if (!machine.bytes.empty() && machine.bytes != host) continue;
      TopLevelWindow w{processId, {}};
      if (netName != XCB_ATOM_NONE && net.type == utf8 && !net.bytes.empty()) {
        w.title = qm::platform::WideFromUtf8(net.bytes);
      } else if (name.type == utf8) {
        w.title = qm::platform::WideFromUtf8(name.bytes);
      } else if (name.type == XCB_ATOM_STRING || PlainAscii(name.bytes)) {
        w.title = qm::platform::WideFromBytes(name.bytes);  // ISO 8859-1
      }
      found.push_back(std::move(w));
    }
  }
  return found;
}

}  // namespace qm::micclient
