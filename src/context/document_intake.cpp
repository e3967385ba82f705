/*
 * Decides what an upload becomes in storage: the extension of its name picks a row of a fixed
 * table, and the row's kind picks the check and the conversion. A PDF goes through a temporary
 * file to the caller's probe and is then kept as it came, an Office file is replaced by its
 * extracted text, and a text file is kept or converted to UTF-8. Bytes that need no conversion are
 * passed on as a view, so the caller's buffer has to outlive the result. No state is shared
 * between calls.
 */
#include "src/context/document_intake.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <system_error>
#include <utility>

#include "base/core/os_error.h"
#include "base/core/unique_fd.h"
#include "base/text/ascii.h"
#include "base/text/encoding.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "src/context/office_text.h"

namespace kestro::context::project_context {
namespace {

enum class Kind { kPdf, kOffice, kText };

// `extract` is set for the kOffice rows alone, and prepare_material calls it there without a null
// check.
struct Format {
  std::string_view extension;
  std::string_view mime_type;
  std::string_view stored_extension;
  Kind kind;
  Result<std::string> (*extract)(std::string_view);
};

// The size has to match the number of rows: a spare one would be filled with empty fields, and its
// empty extension would match a name that ends in a dot.
constexpr std::array<Format, 9> kFormats = {{
    {"pdf", "application/pdf", "pdf", Kind::kPdf, nullptr},
    {"docx", "text/plain", "txt", Kind::kOffice, &office_text::extract_docx},
    {"xlsx", "text/plain", "txt", Kind::kOffice, &office_text::extract_xlsx},
    {"pptx", "text/plain", "txt", Kind::kOffice, &office_text::extract_pptx},
    {"txt", "text/plain", "txt", Kind::kText, nullptr},
    {"md", "text/markdown", "md", Kind::kText, nullptr},
    {"markdown", "text/markdown", "md", Kind::kText, nullptr},
    {"csv", "text/csv", "csv", Kind::kText, nullptr},
    {"json", "application/json", "json", Kind::kText, nullptr},
}};

// Takes what follows the last dot, so " Report.PDF " finds the pdf row, ".txt" counts as a text
// file, and "notes." or "a.tar.gz" finds nothing. The pointer refers to the constant table and
// stays valid.
const Format* format_of(std::string_view file_name) {
  const std::string_view name = text::trim(file_name);
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return nullptr;
  std::string extension(name.substr(dot + 1));
  for (char& c : extension) c = text::ascii_lower(c);
  for (const Format& format : kFormats) {
    if (format.extension == extension) return &format;
  }
  return nullptr;
}

// Letter bytes of the code-page heuristic: ASCII letters, 0xC0 to 0xFF, and 0xA8 / 0xB8 (Ё and ё
// in Windows-1251).
bool is_high_letter(unsigned char b) { return b >= 0xC0 || b == 0xA8 || b == 0xB8; }
bool is_ascii_letter(unsigned char b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

// Windows-1251 when more words are made only of high letters (at least two) than of a mix of high
// and ASCII letters; Windows-1252 otherwise.
bool looks_cyrillic(std::string_view bytes) {
  // The first two count words, the other three describe the current word. "Привет" in Windows-1251
  // is six high letters and counts as cyrillic; "café" in Windows-1252 has one high and three
  // ASCII letters and counts as mixed. A tie, such as no high letters at all, gives Windows-1252.
  std::size_t cyrillic = 0;
  std::size_t mixed = 0;
  std::size_t letters = 0;
  std::size_t high = 0;
  std::size_t ascii = 0;
  auto end_word = [&] {
    if (letters >= 2 && high == letters) ++cyrillic;
    if (high > 0 && ascii > 0) ++mixed;
    letters = high = ascii = 0;
  };
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (is_high_letter(b)) {
      ++letters;
      ++high;
    } else if (is_ascii_letter(b)) {
      ++letters;
      ++ascii;
    } else {
      end_word();
    }
  }
  // A word that runs to the end of the text has no separator after it to close it.
  end_word();
  return cyrillic > mixed;
}

// Tab, line feed, form feed and carriage return are ordinary in text. NUL is not covered, since
// passes_character_check refuses it before asking.
bool is_suspicious(char32_t c) {
  if (c >= 0x01 && c <= 0x1F) return c != 0x09 && c != 0x0A && c != 0x0C && c != 0x0D;
  return (c >= 0x7F && c <= 0x9F) || c == text::kReplacementCharacter;
}

// Decoded text is usable when it is not empty, has no NUL, and at most 1 % of its characters are
// control or replacement characters.
bool passes_character_check(std::string_view decoded) {
  if (decoded.empty()) return false;
  std::size_t characters = 0;
  std::size_t suspicious = 0;
  for (std::size_t pos = 0; pos < decoded.size();) {
    const text::Utf8Step step = text::decode_utf8_at(decoded, pos);
    pos += step.length;
    if (step.scalar == 0) return false;
    ++characters;
    if (is_suspicious(step.scalar)) ++suspicious;
  }
  // One suspicious character in 100 passes, one in 99 does not; multiplying avoids the rounding of
  // a division.
  return characters >= suspicious * 100;
}

// A fresh folder only this user can enter (mkdtemp makes it with the mode 0700), removed with
// whatever is left in it when the owner goes.
class PrivateFolder {
 public:
  static Result<PrivateFolder> make() {
    std::error_code ec;
    const std::filesystem::path system = std::filesystem::temp_directory_path(ec);
    if (ec) return Err(os_error_text(ec.value()));
    std::string pattern = (system / "kestro-intake-XXXXXX").string();
    // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) return os_err();
    return PrivateFolder(std::filesystem::path(pattern));
  }
  // Empties the source explicitly, because its destructor would otherwise delete the folder the
  // new owner still uses.
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Writes `bytes` to a file (mode 0600) in a fresh private folder, asks `probe` about it and removes
// both.
Result<bool> probe_pdf(std::string_view bytes, const PdfProbe& probe) {
  // Declared before the descriptor and alive until the probe has returned, so the file exists for
  // as long as the probe reads it.
  const PrivateFolder folder = KESTRO_TRY(PrivateFolder::make());
  const std::filesystem::path file = folder.path() / "document.pdf";
  unique_fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return os_err();
  std::size_t written = 0;
  while (written < bytes.size()) {
    // A write may take fewer bytes than asked or be interrupted by a signal; the loop resumes
    // after the bytes already written.
    const ssize_t n = ::write(fd.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_err();
    }
    written += static_cast<std::size_t>(n);
  }
  // Closed before the probe opens the file, and checked because some write errors are reported
  // only on close.
  if (int code = fd.close()) return os_err(code);
  return probe(file);
}

}  // namespace

// The view points into the caller's upload or into this object, so it must not outlive either.
std::string_view PreparedMaterial::bytes() const {
  if (const auto* borrowed = std::get_if<std::string_view>(&content)) return *borrowed;
  return std::get<std::string>(content);
}

// The byte-order marks are tested first: a marked UTF-8 text is itself valid UTF-8 and would keep
// its mark, and a UTF-16 mark would be taken for two code-page characters.
std::optional<Content> utf8_text(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.starts_with("\xEF\xBB\xBF")) {
    const std::string_view rest = bytes.substr(3);
    if (!text::is_valid_utf8(rest)) return std::nullopt;
    return Content(rest);
  }
  if (bytes.size() >= 2 && (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE"))) {
    const bool big_endian = bytes[0] == '\xFE';
    auto decoded = text::decode_utf16_strict(bytes.substr(2), big_endian);
    if (!decoded.ok() || !passes_character_check(*decoded)) return std::nullopt;
    return Content(std::move(decoded).value());
  }
  if (text::is_valid_utf8(bytes)) return Content(bytes);
  // The dereference below relies on both labels being known to the decoder.
  const auto encoding = text::Encoding::for_label(looks_cyrillic(bytes) ? "windows-1251" : "windows-1252");
  std::string decoded = text::decode(bytes, *encoding);
  if (!passes_character_check(decoded)) return std::nullopt;
  return Content(std::move(decoded));
}

// The name is judged before the bytes, so an empty file of an unknown type is reported as
// unsupported. An error of the probe or an extractor is returned with its own text; kPdfNoText
// stands only for a probe that answered false.
Result<PreparedMaterial> prepare_material(std::string_view file_name, std::string_view bytes,
                                          const PdfProbe& probe) {
  const Format* format = format_of(file_name);
  if (format == nullptr) return Err(kUnsupportedFormat);
  if (bytes.empty()) return Err(kEmptyFile);
  if (bytes.size() > kMaxMaterialBytes) return Err(kFileTooLarge);

  PreparedMaterial prepared;
  prepared.mime_type = format->mime_type;
  prepared.extension = format->stored_extension;
  prepared.size_bytes = bytes.size();
  switch (format->kind) {
    case Kind::kPdf: {
      if (bytes.size() <= 4 || !bytes.starts_with("%PDF-")) return Err(kInvalidPdf);
      // Scanned or image-only PDFs are refused here rather than stored and answered from nothing.
      if (!KESTRO_TRY(probe_pdf(bytes, probe))) return Err(kPdfNoText);
      prepared.content = bytes;
      break;
    }
    case Kind::kOffice: {
      // Office Open XML files are zip archives, which begin with "PK"; anything else is refused
      // before the extractor sees it.
      if (bytes.size() < 2 || !bytes.starts_with("PK")) return Err(kInvalidOffice);
      prepared.content = KESTRO_TRY(format->extract(bytes));
      break;
    }
    case Kind::kText: {
      auto decoded = utf8_text(bytes);
      if (!decoded) return Err(kUnreadableText);
      prepared.content = std::move(*decoded);
      break;
    }
  }
  return prepared;
}

}  // namespace kestro::context::project_context
