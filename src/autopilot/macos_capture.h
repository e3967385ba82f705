// The application side of the native capture layer: small wrappers that turn the application's
// paths into the C strings the native functions take.
#pragma once

#include <filesystem>

namespace kestro::autopilot::macos_capture {

// Whether the PDF at `path` has text other than white space on one of its first 512 pages. A path
// that is not valid UTF-8 is passed on with the invalid bytes replaced; a path with a NUL byte, a
// file that cannot be read as a PDF and an encrypted PDF all give false.
bool pdf_has_text(const std::filesystem::path& path);

}  // namespace kestro::autopilot::macos_capture
