// PDF text over Poppler: whether a PDF has text at all, and its text within fixed limits.
//
// The page text comes from Poppler in reading order as UTF-16; it is converted to UTF-8 here,
// character by character, so that a limit always cuts between whole characters.
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-page.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "native/kestro_native.h"

namespace {

constexpr size_t kMaxPages = 512;
constexpr size_t kMaxBytes = 4'194'304;
constexpr char kTruncationNote[] = "\n\n[PDF text truncated at extraction limit]";
constexpr size_t kTruncationNoteBytes = sizeof(kTruncationNote) - 1;
static_assert(kTruncationNoteBytes == 42);
constexpr char kSeparator[] = "\n\n";
constexpr size_t kSeparatorBytes = 2;
// The room below which no further page is started: a separator and at least one byte.
constexpr size_t kMinimumRoom = 3;
// What the probe returns when a page has text; only its being non-empty matters.
constexpr char kProbeMarker[] = "text";

// Poppler prints warnings about damaged or unusual files on standard error; a document that cannot
// be read is answered with NULL here, so its messages are dropped.
void silence_poppler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });
}

// White space and line breaks: the characters that do not make a page count as having text.
bool is_blank(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool has_text(const poppler::ustring& text) {
  for (const auto unit : text) {
    if (!is_blank(static_cast<char32_t>(unit))) return true;
  }
  return false;
}

// Writes the UTF-8 form of `text` into [out, out + room), whole characters only; an unpaired
// surrogate, which has no UTF-8 form, is written as "?". Returns the bytes written and whether
// every character fitted.
struct Converted {
  size_t bytes = 0;
  bool complete = true;
};

Converted convert_utf16(const poppler::ustring& text, char* out, size_t room) {
  Converted result;
  const size_t units = text.size();
  for (size_t i = 0; i < units;) {
    char32_t c = text[i];
    size_t consumed = 1;
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
      consumed = 2;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = U'?';
    }
    char encoded[4];
    size_t length = 0;
    if (c < 0x80) {
      encoded[length++] = static_cast<char>(c);
    } else if (c < 0x800) {
      encoded[length++] = static_cast<char>(0xC0 | (c >> 6));
      encoded[length++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      encoded[length++] = static_cast<char>(0xE0 | (c >> 12));
      encoded[length++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      encoded[length++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      encoded[length++] = static_cast<char>(0xF0 | (c >> 18));
      encoded[length++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      encoded[length++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      encoded[length++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    if (length > room - result.bytes) {
      result.complete = false;
      return result;
    }
    std::memcpy(out + result.bytes, encoded, length);
    result.bytes += length;
    i += consumed;
  }
  return result;
}

std::unique_ptr<poppler::document> open_document(const char* path) {
  if (path == nullptr) return nullptr;
  silence_poppler();
  std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
  // A document that needs a password cannot be read without one.
  if (!document || document->is_locked()) return nullptr;
  return document;
}

// The page's text in reading order (no padding to mimic the physical layout). Poppler ends every
// page with a form feed, its page-break marker, which is not part of the page's text.
poppler::ustring page_text(const poppler::document& document, size_t index) {
  std::unique_ptr<poppler::page> page(document.create_page(static_cast<int>(index)));
  if (!page) return {};
  poppler::ustring text = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout);
  if (!text.empty() && text.back() == u'\f') text.pop_back();
  return text;
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};

// Who hears of the text as it is written; nobody for a text returned whole.
struct Sink {
  kestro_pdf_text_sink call = nullptr;
  void* context = nullptr;

  void operator()(const char* text, size_t length) const {
    if (call != nullptr && length > 0) call(context, text, length);
  }
};

// The text of `document` within the limits, written into `buffer` (max_bytes + 1 bytes) and each
// page's piece handed to `sink` once it is written; the bytes written.
size_t extract(const poppler::document& document, size_t max_pages, size_t max_bytes, char* buffer, const Sink& sink) {
  const int count = document.pages();
  const size_t pages = count > 0 ? static_cast<size_t>(count) : 0;
  const size_t visited = pages < max_pages ? pages : max_pages;
  // Room is kept for the note whenever the limit leaves space for it.
  const size_t room = max_bytes > kTruncationNoteBytes ? max_bytes - kTruncationNoteBytes : max_bytes;
  size_t written = 0;
  bool truncated = pages > max_pages;
  for (size_t index = 0; index < visited; ++index) {
    const poppler::ustring text = page_text(document, index);
    if (!has_text(text)) continue;
    if (room - written < kMinimumRoom) {
      truncated = true;
      break;
    }
    const size_t piece = written;
    if (written > 0) {
      std::memcpy(buffer + written, kSeparator, kSeparatorBytes);
      written += kSeparatorBytes;
    }
    const Converted converted = convert_utf16(text, buffer + written, room - written);
    written += converted.bytes;
    sink(buffer + piece, written - piece);
    if (!converted.complete) {
      truncated = true;
      break;
    }
  }
  if (written > 0 && truncated && max_bytes - written >= kTruncationNoteBytes) {
    std::memcpy(buffer + written, kTruncationNote, kTruncationNoteBytes);
    sink(buffer + written, kTruncationNoteBytes);
    written += kTruncationNoteBytes;
  }
  return written;
}

}  // namespace

extern "C" char* kestro_extract_pdf_text_with_limits(const char* pdf_path, size_t max_pages, size_t max_bytes,
                                                      bool probe) {
  try {
    const auto document = open_document(pdf_path);
    if (!document) return nullptr;

    if (probe) {
      const int count = document->pages();
      const size_t pages = count > 0 ? static_cast<size_t>(count) : 0;
      const size_t visited = pages < max_pages ? pages : max_pages;
      for (size_t index = 0; index < visited; ++index) {
        if (has_text(page_text(*document, index))) return strdup(kProbeMarker);
      }
      return nullptr;
    }

    if (max_bytes == SIZE_MAX) return nullptr;
    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::malloc(max_bytes + 1)));
    if (!buffer) return nullptr;
    const size_t written = extract(*document, max_pages, max_bytes, buffer.get(), Sink{});
    if (written == 0) return nullptr;
    buffer.get()[written] = '\0';
    return buffer.release();
  } catch (...) {
    // Out of memory inside Poppler: no text.
    return nullptr;
  }
}

extern "C" char* kestro_extract_pdf_text(const char* pdf_path) {
  return kestro_extract_pdf_text_with_limits(pdf_path, kMaxPages, kMaxBytes, false);
}

extern "C" bool kestro_extract_pdf_text_pieces(const char* pdf_path, kestro_pdf_text_sink sink, void* context) {
  try {
    const auto document = open_document(pdf_path);
    if (!document) return false;
    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char*>(std::malloc(kMaxBytes + 1)));
    if (!buffer) return false;
    return extract(*document, kMaxPages, kMaxBytes, buffer.get(), Sink{sink, context}) > 0;
  } catch (...) {
    // Out of memory inside Poppler: no more text.
    return false;
  }
}

extern "C" bool kestro_pdf_has_text(const char* pdf_path) {
  char* marker = kestro_extract_pdf_text_with_limits(pdf_path, kMaxPages, 0, true);
  const bool found = marker != nullptr;
  kestro_free_string(marker);
  return found;
}
