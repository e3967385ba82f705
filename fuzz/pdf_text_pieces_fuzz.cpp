// Feeds arbitrary bytes, as the output of a PDF text worker that parsed a hostile PDF, to the
// reader of its pieces. The text read is made of the output's bytes only (never longer than it),
// and writing it again as one piece with the end reads back the same text, whole.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/capture_answers/pdf_text_pieces.h"

namespace {

namespace capture = kestro::capture_answers;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "pdf_text_pieces_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const capture::PdfTextPieces pieces = capture::read_pdf_text_pieces(output);
  check(pieces.text.size() <= output.size(), "more text than the worker wrote");

  const std::string again =
      (pieces.text.empty() ? std::string() : std::to_string(pieces.text.size()) + ":" + pieces.text + ",") + "0:,";
  const capture::PdfTextPieces reread = capture::read_pdf_text_pieces(again);
  check(reread.whole && reread.text == pieces.text, "the text does not read back");
  return 0;
}
