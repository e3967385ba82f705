// Files dropped onto a window by another program.
//
// The web engine hands a page no file for a drop that comes from another application (a file
// manager, the desktop, a mail client): the window's own process gets the drag's data instead, and
// the backend reports the local files it names to the window's file-drop observers. The page never
// sees a path; what the application makes of the files is its own business.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

namespace kestro::framework {

// A drop of files from another program.
struct FileDrop {
  // The regular files it named that this process may read, in the drag's order.
  std::vector<std::filesystem::path> files;
  // How many of its addresses were not such a file: another scheme or host, a folder, anything that
  // is not a regular file, a file that does not exist or cannot be read.
  std::size_t refused = 0;
  // Where it was dropped, in the page's CSS pixels from the webview's top left corner.
  double x = 0;
  double y = 0;
};

// Told, on the main thread, of each drop of files from another program onto a window's webview.
// An observer only watches: the page goes on seeing the drag and the drop as the engine shows them.
using FileDropObserver = std::function<void(const FileDrop&)>;

// The local files of a text/uri-list (RFC 2483): one address a line, lines ending in CR LF (a bare
// LF is taken too), lines beginning with "#" are comments, blank lines are skipped. Only "file"
// addresses of this machine (no host, or "localhost") are taken; each must name a regular file that
// this process can open for reading (links followed). `x` and `y` are left at zero.
FileDrop files_of_uri_list(std::string_view uri_list);

}  // namespace kestro::framework
