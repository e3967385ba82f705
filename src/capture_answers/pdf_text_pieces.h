// The reader of what a PDF text worker (pdf_text_worker.h) wrote on its standard output: the text
// as netstrings ("<length>:<bytes>,"), ended by an empty one ("0:,") once the text is whole. The
// worker parsed an untrusted PDF, so its output is read as untrusted too. Standard library only.
#pragma once

#include <string>
#include <string_view>

namespace kestro::capture_answers {

struct PdfTextPieces {
  std::string text;
  // The worker said its text is whole.
  bool whole = false;
};

// The pieces in `output` up to the first one that is incomplete or not a netstring (a length of
// more than 8 digits is not one).
PdfTextPieces read_pdf_text_pieces(std::string_view output);

}  // namespace kestro::capture_answers
