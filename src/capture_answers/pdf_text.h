// The PDF text check over the native PDF reader, for the application's paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kestro::capture_answers::pdf {

// Whether the PDF at `path` has text other than white space on one of its first 512 pages. A path
// that is not valid UTF-8 is passed on with the invalid bytes replaced; a path with a NUL byte, a
// file that cannot be read as a PDF and an encrypted PDF all give false.
bool has_text(const std::filesystem::path& path);

// The PDF's text (at most 512 pages and 4 MiB), untrimmed, when it holds a character other than
// white space; none for a path that cannot be passed on, a file the reader cannot use, or blank
// text.
std::optional<std::string> extract_text(const std::filesystem::path& path);

}  // namespace kestro::capture_answers::pdf
