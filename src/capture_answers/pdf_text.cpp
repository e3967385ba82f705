/*
 * Passes a path to the native PDF reader as a UTF-8 C string and turns the reply into a bool or an
 * optional string.
 */
#include "src/capture_answers/pdf_text.h"

#include <string>

#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "native/kestro_native.h"
#include "src/capture_answers/native_strings.h"

namespace kestro::capture_answers::pdf {

bool has_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  // A NUL byte would end the C string early and name another file.
  if (bytes.find('\0') != std::string::npos) return false;
  const std::string utf8 = text::to_utf8_lossy(bytes);
  // The named string keeps the pointer valid throughout the call.
  return kestro_pdf_has_text(utf8.c_str());
}

std::optional<std::string> extract_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  if (bytes.find('\0') != std::string::npos) return std::nullopt;
  const std::string utf8 = text::to_utf8_lossy(bytes);
  std::optional<std::string> text = take_native_string(kestro_extract_pdf_text(utf8.c_str()));
  // Blank text is returned as none, so callers need a single test.
  if (!text || text::is_blank(*text)) return std::nullopt;
  return text;
}

}  // namespace kestro::capture_answers::pdf
