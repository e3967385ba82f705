// Operating-system errors: the errno value that callers decide on, and the text users and reports
// see, "No such file or directory (os error 2)".
#pragma once

#include <string>
#include <string_view>

#include "base/core/coded_error.h"
#include "base/core/result.h"

namespace kestro {

// The system's text for `code` followed by " (os error N)".
std::string os_error_text(int code);

// os_error_text(errno).
std::string last_os_error();

// A failure that a system call reported: `code` is its errno value and `message` is
// os_error_text(code). A step that fails for another reason than a system call (a path without a
// directory, ...) has code 0 and a text of its own.
using OsError = CodedError<int>;

// {code, os_error_text(code)}.
OsError os_error(int code);

// An Err carrying last_os_error(), for `return os_err();` right after a failed system call.
inline Err<std::string> os_err() { return Err{last_os_error()}; }
inline Err<std::string> os_err(int code) { return Err{os_error_text(code)}; }

}  // namespace kestro
