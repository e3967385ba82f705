// Feeds arbitrary bytes to the Office document readers: the first byte chooses a Word, PowerPoint
// or Excel file (the rest is the zip archive) or a bare Word part (the rest is its XML, when it is UTF-8). A reader
// either refuses or gives valid UTF-8 text within the document text limit; it never crashes, never
// expands an entity and never reads past an entry's declared size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text/utf8.h"
#include "src/context/office_text.h"

namespace {

namespace office = kestro::context::office_text;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_text(const kestro::Result<std::string>& text) {
  if (!text.ok()) return;
  check(kestro::text::is_valid_utf8(*text));
  check(text->size() <= office::kOutputCap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: check_text(office::extract_docx(bytes)); break;
    case 1: check_text(office::extract_pptx(bytes)); break;
    case 2: check_text(office::extract_xlsx(bytes)); break;
    default: {
      // A part reaches the XML reader only after it was read as UTF-8.
      if (!kestro::text::is_valid_utf8(bytes)) return 0;
      constexpr std::string_view lines[] = {"p", "tr"};
      constexpr std::string_view cells[] = {"tc", "tab"};
      check_text(office::extract_tagged_text(bytes, lines, cells));
    }
  }
  return 0;
}
