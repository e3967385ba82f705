// Rendering of operating-system errors in the form users and reports see them:
// "No such file or directory (os error 2)".
#pragma once

#include <string>
#include <string_view>

#include "base/core/result.h"

namespace kestro {

// The system's text for `code` followed by " (os error N)".
std::string os_error_text(int code);

// os_error_text(errno).
std::string last_os_error();

// An Err carrying last_os_error(), for `return os_err();` right after a failed system call.
inline Err<std::string> os_err() { return Err{last_os_error()}; }
inline Err<std::string> os_err(int code) { return Err{os_error_text(code)}; }

}  // namespace kestro
