#include "base/core/os_error.h"

#include <cerrno>
#include <cstring>

namespace kestro {

std::string os_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  std::string out = text ? text : "Unknown error";
  out += " (os error ";
  out += std::to_string(code);
  out += ')';
  return out;
}

std::string last_os_error() { return os_error_text(errno); }

OsError os_error(int code) { return OsError{code, os_error_text(code)}; }

}  // namespace kestro
