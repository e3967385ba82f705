// Drops files onto a window as a GTK file manager does, from a process of its own, through the X
// drag-and-drop protocol (XDND, version 5): it owns the drag's selection, offers text/uri-list and
// the same list as text (more than three types, so listed in XdndTypeList on its window), moves
// over the point, drops there and hands the URIs to whoever asks for them, until the target says it
// has finished.
//
//   xdnd_drop <window id> <x> <y> <path or address>...   (x and y on the root window)
//
// A path becomes a file URI; an argument that begins with a scheme ("https:", "file:"...) is
// offered as it is.
// Exit status 0 when the target accepted the drop and finished, 1 when it refused it, 2 on a
// usage or display error, 3 when the target did not answer in time.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Far longer than any machine needs; running into it fails the drop.
constexpr auto kPatience = std::chrono::seconds(30);

struct Atoms {
  Atom aware, enter, position, status, drop, finished, selection, action_copy, uri_list, targets, type_list, utf8_string,
      text_utf8, text;
  explicit Atoms(Display* display)
      : aware(XInternAtom(display, "XdndAware", False)),
        enter(XInternAtom(display, "XdndEnter", False)),
        position(XInternAtom(display, "XdndPosition", False)),
        status(XInternAtom(display, "XdndStatus", False)),
        drop(XInternAtom(display, "XdndDrop", False)),
        finished(XInternAtom(display, "XdndFinished", False)),
        selection(XInternAtom(display, "XdndSelection", False)),
        action_copy(XInternAtom(display, "XdndActionCopy", False)),
        uri_list(XInternAtom(display, "text/uri-list", False)),
        targets(XInternAtom(display, "TARGETS", False)),
        type_list(XInternAtom(display, "XdndTypeList", False)),
        utf8_string(XInternAtom(display, "UTF8_STRING", False)),
        text_utf8(XInternAtom(display, "text/plain;charset=utf-8", False)),
        text(XInternAtom(display, "text/plain", False)) {}
  // What the drag offers, in a GTK file manager's order.
  std::vector<Atom> offered() const { return {uri_list, utf8_string, text_utf8, text}; }
};

// An argument that is an address already: a scheme (a letter, then letters, digits, "+", "-" or
// ".") and a colon.
bool is_address(const std::string& argument) {
  const std::size_t colon = argument.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(argument[0]))) return false;
  return std::all_of(argument.begin(), argument.begin() + static_cast<std::ptrdiff_t>(colon), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

// "file://" and the path with every byte outside the unreserved set and "/" escaped.
std::string file_uri(const std::filesystem::path& path) {
  std::string uri = "file://";
  for (const unsigned char c : std::filesystem::absolute(path).string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  return uri;
}

void send(Display* display, Window target, Atom type, const long (&data)[5]) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.display = display;
  event.xclient.window = target;
  event.xclient.message_type = type;
  event.xclient.format = 32;
  for (int i = 0; i < 5; ++i) event.xclient.data.l[i] = data[i];
  XSendEvent(display, target, False, NoEventMask, &event);
  XFlush(display);
}

// Answers a request for the drag's data: the URIs as text/uri-list or as text, or the list of
// targets; anything else is refused.
void answer(Display* display, const Atoms& atoms, const XSelectionRequestEvent& request, const std::string& uris) {
  XEvent reply{};
  reply.xselection.type = SelectionNotify;
  reply.xselection.display = display;
  reply.xselection.requestor = request.requestor;
  reply.xselection.selection = request.selection;
  reply.xselection.target = request.target;
  reply.xselection.time = request.time;
  reply.xselection.property = None;
  const Atom property = request.property != None ? request.property : request.target;
  const std::vector<Atom> offered = atoms.offered();
  if (std::find(offered.begin(), offered.end(), request.target) != offered.end()) {
    XChangeProperty(display, request.requestor, property, request.target, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(uris.data()), static_cast<int>(uris.size()));
    reply.xselection.property = property;
  } else if (request.target == atoms.targets) {
    std::vector<Atom> targets = offered;
    targets.push_back(atoms.targets);
    XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(targets.data()), static_cast<int>(targets.size()));
    reply.xselection.property = property;
  }
  XSendEvent(display, request.requestor, False, NoEventMask, &reply);
  XFlush(display);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: xdnd_drop <window id> <x> <y> <path or address>...\n");
    return 2;
  }
  const Window target = std::strtoul(argv[1], nullptr, 0);
  const long x = std::strtol(argv[2], nullptr, 10);
  const long y = std::strtol(argv[3], nullptr, 10);
  std::string uris;
  for (int i = 4; i < argc; ++i) uris += (is_address(argv[i]) ? std::string(argv[i]) : file_uri(argv[i])) + "\r\n";

  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "xdnd_drop: no display\n");
    return 2;
  }
  const Atoms atoms(display);
  // The version the target speaks, from its XdndAware property.
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* value = nullptr;
  if (XGetWindowProperty(display, target, atoms.aware, 0, 1, False, XA_ATOM, &type, &format, &count, &after, &value) !=
          Success ||
      count != 1) {
    std::fprintf(stderr, "xdnd_drop: window 0x%lx takes no drops\n", target);
    return 2;
  }
  const long version = std::min(5L, static_cast<long>(*reinterpret_cast<Atom*>(value)));
  XFree(value);

  const Window source = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display, atoms.selection, source, CurrentTime);
  // More than three types: the target reads them from the source window's XdndTypeList.
  const std::vector<Atom> offered = atoms.offered();
  XChangeProperty(display, source, atoms.type_list, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
  send(display, target, atoms.enter,
       {static_cast<long>(source), (version << 24) | 1, static_cast<long>(offered[0]), static_cast<long>(offered[1]),
        static_cast<long>(offered[2])});
  // The drag enters a few pixels before the point and moves onto it, one position after the
  // target's answer to the one before, as a hand moves it; the drop follows the answer to the last.
  const long steps[][2] = {{x - 3, y - 3}, {x - 2, y - 2}, {x - 1, y - 1}, {x, y}};
  std::size_t step = 0;
  const auto move = [&] {
    send(display, target, atoms.position,
         {static_cast<long>(source), 0, (steps[step][0] << 16) | steps[step][1], CurrentTime,
          static_cast<long>(atoms.action_copy)});
  };
  move();

  bool dropped = false;
  int status = 3;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (XPending(display) == 0) {
      pollfd readable{ConnectionNumber(display), POLLIN, 0};
      (void)poll(&readable, 1, 100);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == SelectionRequest) {
      answer(display, atoms, event.xselectionrequest, uris);
    } else if (event.type == ClientMessage && event.xclient.message_type == atoms.status && !dropped) {
      if (++step < std::size(steps)) {
        move();
        continue;
      }
      if ((event.xclient.data.l[1] & 1) == 0) {
        std::fprintf(stderr, "xdnd_drop: the target refuses the drop at %ld,%ld\n", x, y);
        status = 1;
        break;
      }
      dropped = true;
      send(display, target, atoms.drop, {static_cast<long>(source), 0, CurrentTime, 0, 0});
    } else if (event.type == ClientMessage && event.xclient.message_type == atoms.finished) {
      // Version 5 says whether the target took the data.
      status = version < 5 || (event.xclient.data.l[1] & 1) != 0 ? 0 : 1;
      if (status != 0) std::fprintf(stderr, "xdnd_drop: the target finished without taking the drop\n");
      break;
    }
  }
  if (status == 3) std::fprintf(stderr, "xdnd_drop: the target did not finish the drop\n");
  XDestroyWindow(display, source);
  XCloseDisplay(display);
  return status;
}
