#include "src/autopilot/pdf_text.h"

#include <string>

#include "base/text/utf8.h"
#include "native/kestro_native.h"

namespace kestro::autopilot::pdf {

bool has_text(const std::filesystem::path& path) {
  const std::string& bytes = path.native();
  // A NUL byte would end the C string early and name another file.
  if (bytes.find('\0') != std::string::npos) return false;
  const std::string utf8 = text::to_utf8_lossy(bytes);
  return kestro_pdf_has_text(utf8.c_str());
}

}  // namespace kestro::autopilot::pdf
