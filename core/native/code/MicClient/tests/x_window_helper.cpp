// Test helper: shows top-level windows on an X display, then waits to be
// killed. Every window carries this process's _NET_WM_PID.
//
//   micclient_x_window DISPLAY ARG...
//     utf8:TITLE     a window named TITLE by _NET_WM_NAME, "(legacy)" by WM_NAME
//     latin1:TITLE   a window named by WM_NAME only (STRING, the bytes as given)
//     machine:NAME   WM_CLIENT_MACHINE of the windows after it (else this host)
//
// Prints "ready" and the new windows' ids once the server has them.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

xcb_atom_t Atom(xcb_connection_t* c, const char* name) {
  xcb_intern_atom_reply_t* r =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(r);
  return a;
}

void Set(xcb_connection_t* c, xcb_window_t w, xcb_atom_t property, xcb_atom_t type, const std::string& text) {
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, property, type, 8, static_cast<std::uint32_t>(text.size()),
                      text.data());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int screenNumber = 0;
  xcb_connection_t* c = xcb_connect(argv[1], &screenNumber);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screenNumber && it.rem > 0; ++i) xcb_screen_next(&it);
  const xcb_screen_t* screen = it.data;
  const xcb_atom_t pidAtom = Atom(c, "_NET_WM_PID");
  const xcb_atom_t netName = Atom(c, "_NET_WM_NAME");
  const xcb_atom_t utf8 = Atom(c, "UTF8_STRING");
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::string machine = host;
  const std::uint32_t pid = static_cast<std::uint32_t>(getpid());

  std::string ids;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const std::size_t colon = arg.find(':');
    if (colon == std::string::npos) return 2;
    const std::string kind = arg.substr(0, colon), text = arg.substr(colon + 1);
    if (kind == "machine") {
      machine = text;
      continue;
    }
    const xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 40, 30, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, pidAtom, XCB_ATOM_CARDINAL, 32, 1, &pid);
    Set(c, w, XCB_ATOM_WM_CLIENT_MACHINE, XCB_ATOM_STRING, machine);
    if (kind == "utf8") {
      Set(c, w, netName, utf8, text);
      Set(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "(legacy)");
    } else if (kind == "latin1") {
      Set(c, w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, text);
    } else {
      return 2;
    }
    xcb_map_window(c, w);
    ids += ' ';
    ids += std::to_string(w);
  }
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // the server has it all
  std::printf("ready%s\n", ids.c_str());
  std::fflush(stdout);
  for (;;) pause();
}
