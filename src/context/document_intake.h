// Document intake: whether an uploaded file may become a document of a context, what type it is
// and which bytes are stored. A PDF is stored unchanged when it has extractable text; Word,
// PowerPoint and Excel files are reduced to their text; plain-text formats are decoded to UTF-8.
// Every refusal is a sentence for the user, DOCUMENT_PDF_NO_TEXT or DOCUMENT_PDF_CHECK_TIMEOUT.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/core/result.h"
#include "src/context/errors.h"

namespace kestro::context::project_context {

// The largest upload; exactly this many bytes is accepted.
inline constexpr std::uint64_t kMaxMaterialBytes = 5'242'880;

// Stored bytes: the caller's own (a PDF, or text that already was UTF-8) or a new buffer.
using Content = std::variant<std::string_view, std::string>;

struct PreparedMaterial {
  Content content;
  std::string mime_type;
  // The stored file's extension, without a dot.
  std::string extension;
  // The size of the upload, not of `content`: what the context limits count.
  std::uint64_t size_bytes = 0;

  std::string_view bytes() const;
};

// Answers whether the PDF file at a path has extractable text; an error (kPdfCheckTimedOut) when it
// could not find out in time.
using PdfProbe = std::function<Result<bool>(const std::filesystem::path&)>;

// Checks and converts one upload. Stores nothing; a PDF is written to a private temporary file
// (mode 0600, in a fresh folder only this user can enter) for `probe`, and the file and its folder
// are removed again whatever the outcome. The result may borrow `bytes`. The application's probe is the capture layer's
// `pdf_has_text_in_worker`, handed in by the shell (see ContextResources): a PDF it cannot answer
// for within its bounds is refused with kPdfCheckTimedOut, not as a PDF without text.
Result<PreparedMaterial> prepare_material(std::string_view file_name, std::string_view bytes,
                                          const PdfProbe& probe);

// The bytes as UTF-8 text, or nothing when they are not readable text: UTF-8 (a byte-order mark
// is dropped), UTF-16 with a byte-order mark, or else Windows-1251 or Windows-1252, whichever the
// words look like. Decoded text is refused when it is empty, holds a NUL, or more than 1 % of its
// characters are control or replacement characters. Text that is already UTF-8 is not copied.
std::optional<Content> utf8_text(std::string_view bytes);

}  // namespace kestro::context::project_context
