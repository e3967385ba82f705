#include "src/capture_answers/pdf_text_worker.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "native/kestro_native.h"
#include "src/capture_answers/pdf_worker_process.h"

namespace kestro::capture_answers {
namespace {

// The native layer's limit on a PDF's text, the truncation note included, and the note it ends a
// cut text with.
constexpr std::size_t kMaxTextBytes = 4'194'304;
constexpr std::string_view kTruncationNote = "\n\n[PDF text truncated at extraction limit]";
// What a worker may write: the text and the frames of its pieces (one per page of the 512 it
// reads at most, the note and the end).
constexpr std::size_t kMaxOutputBytes = kMaxTextBytes + 65'536;
// The longest length of a piece, in decimal digits.
constexpr std::size_t kMaxLengthDigits = 8;

// ---- the worker

void write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // No one reads any more.
      std::_Exit(1);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_piece(std::string_view piece) {
  write_all(std::to_string(piece.size()) + ":");
  write_all(piece);
  write_all(",");
}

void hand_over(void*, const char* text, size_t length) {
  if (length > 0) write_piece(std::string_view(text, length));
}

// ---- the application

// `text` cut to at most `limit` bytes, between whole characters.
void cut_to(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

std::optional<std::string> text_of(const std::optional<PdfWorkerRun>& run) {
  if (!run) return std::nullopt;
  PdfTextPieces pieces = read_pdf_text_pieces(run->output);
  std::string text = text::to_utf8_lossy(pieces.text);
  if (text::is_blank(text)) return std::nullopt;
  if (!pieces.whole && !text.ends_with(kTruncationNote)) {
    // Ended before its text was whole: what it handed over is kept as a text cut at a limit is.
    cut_to(text, kMaxTextBytes - kTruncationNote.size());
    text += kTruncationNote;
  }
  cut_to(text, kMaxTextBytes);
  return text;
}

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

std::optional<std::string> pdf_text_in_worker(const std::filesystem::path& pdf, const PdfTextWorker& worker) {
  return std::move(pdf_texts_in_workers(std::span(&pdf, 1), worker).front());
}

std::vector<std::optional<std::string>> pdf_texts_in_workers(std::span<const std::filesystem::path> pdfs,
                                                             const PdfTextWorker& worker) {
  const auto runs =
      run_pdf_workers(worker.executable, kPdfTextWorkerSwitch, pdfs, {worker.start, worker.deadline}, kMaxOutputBytes);
  std::vector<std::optional<std::string>> texts;
  texts.reserve(runs.size());
  for (const auto& run : runs) texts.push_back(text_of(run));
  return texts;
}

bool pdf_text_worker_requested(const std::vector<std::string>& args) {
  return args.size() == 3 && args[1] == kPdfTextWorkerSwitch;
}

void run_pdf_text_worker_if_requested(const std::vector<std::string>& args) {
  if (!pdf_text_worker_requested(args)) return;
  enter_pdf_worker();
  // As pdf::extract_text passes the path on: invalid bytes replaced.
  const std::string path = text::to_utf8_lossy(args[2]);
  (void)kestro_extract_pdf_text_pieces(path.c_str(), &hand_over, nullptr);
  write_piece({});
  // Nothing of the application was started, so there is nothing to tear down.
  std::_Exit(0);
}

}  // namespace kestro::capture_answers
