/*
 * Decodes a worker's output in one forward pass, joining the bytes of its pieces and stopping at
 * the first frame that does not hold up; what was joined before that point is still returned.
 */
#include "src/capture_answers/pdf_text_pieces.h"

#include <cstddef>

namespace kestro::capture_answers {
namespace {

// The longest length of a piece, in decimal digits.
constexpr std::size_t kMaxLengthDigits = 8;

}  // namespace

PdfTextPieces read_pdf_text_pieces(std::string_view output) {
  PdfTextPieces pieces;
  std::size_t at = 0;
  while (at < output.size()) {
    const std::size_t colon = output.find(':', at);
    if (colon == std::string_view::npos || colon == at || colon - at > kMaxLengthDigits) break;
    std::size_t length = 0;
    bool digits = true;
    for (std::size_t i = at; i < colon; ++i) {
      if (output[i] < '0' || output[i] > '9') digits = false;
      length = length * 10 + static_cast<std::size_t>(output[i] - '0');
    }
    // The size test comes before the index and keeps it in range. For "3:abc,0:," the colon is at
    // 1, the comma at 5, and the next piece starts at 6.
    if (!digits || output.size() - (colon + 1) < length + 1 || output[colon + 1 + length] != ',') break;
    if (length == 0) {
      pieces.whole = true;
      break;
    }
    pieces.text.append(output.substr(colon + 1, length));
    at = colon + 2 + length;
  }
  return pieces;
}

}  // namespace kestro::capture_answers
