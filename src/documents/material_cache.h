// The documents of a project context, loaded for answering: a cache of at most five parsed
// documents (the capture answers own it and share it with the Listen answers), revalidated against
// the stored file on every lookup, and the loading of a context's documents in order.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/core/thread_mutex.h"
#include "src/documents/material_retrieval.h"
#include "src/context/project_context.h"

namespace kestro::documents {

inline constexpr std::string_view kContextDocumentMissing = "A context document is missing; answering without it";

// What a document's text is built from.
struct SessionMaterial {
  std::string file_name;
  std::string mime_type;
  std::filesystem::path path;
  std::string bytes;
};

// How a PDF's text is read: in this process over the native PDF reader, or the same through a
// worker process; none when the PDF has no text that can be read.
using PdfText = std::function<std::optional<std::string>(const std::filesystem::path& pdf)>;
// The same for several PDFs at once, in their order: how the application reads them in workers
// that run side by side, so that the documents of one answer wait for one deadline together.
using PdfTexts = std::function<std::vector<std::optional<std::string>>(std::span<const std::filesystem::path> pdfs)>;

// "PROJECT DOCUMENT: " + the file name + two line feeds + the text: a PDF's text as `pdf_text` reads
// it (or a note that it has none, also when there is no `pdf_text`), any other file's bytes as
// UTF-8 with invalid sequences replaced.
std::string session_material_text(const SessionMaterial& material, const PdfText& pdf_text);

class MaterialCache {
 public:
  static constexpr std::size_t kEntries = 5;

  // PDFs are read with `pdf_text` (the area that owns the cache reads them in its own process)
  // until read_pdf_text_with hands the cache another reader; without one they have no text.
  MaterialCache() = default;
  explicit MaterialCache(PdfText pdf_text);

  // Documents parsed from now on read PDFs with `pdf_text`, one after another, or with
  // `pdf_texts`, all PDFs of one call at once (the application's workers).
  void read_pdf_text_with(PdfText pdf_text);
  void read_pdf_texts_with(PdfTexts pdf_texts);

  // The parsed document of `material`, stored at `path`: reused while the file's size and
  // modification time and the material's id and name are unchanged, else parsed again. Errors:
  // "Could not read {file name}: {system error}".
  Result<SharedDocument> get(const std::filesystem::path& path, const context::ProjectMaterial& material);

  // A stored file and the material it holds.
  struct Stored {
    std::filesystem::path path;
    const context::ProjectMaterial* material = nullptr;
  };
  // get() of each, in their order, the PDFs that need parsing read together; the first error
  // ends the call. Two calls that parse the same document at once may both parse it; the cache
  // keeps the first.
  Result<std::vector<SharedDocument>> get_all(std::span<const Stored> stored);

  std::size_t size() const;

 private:
  struct Slot {
    ThreadMutex lock;
    SharedDocument document KESTRO_GUARDED_BY(lock);
  };
  struct Entry {
    std::filesystem::path path;
    std::string id;
    std::string file_name;
    std::uintmax_t size = 0;
    std::int64_t mtime_seconds = 0;
    std::int64_t mtime_nanos = 0;
    std::shared_ptr<Slot> slot;
  };

  mutable ThreadMutex lock_;
  std::deque<Entry> entries_ KESTRO_GUARDED_BY(lock_);  // least recently used first
  PdfTexts pdf_texts_ KESTRO_GUARDED_BY(lock_);
};

struct SessionContext {
  std::string custom_instructions;
  std::vector<SharedDocument> documents;
};

// The context's custom instructions and its documents in order, from `documents_directory`. A
// missing stored file, or a stored name that is not a plain file name, is logged and skipped; any
// other failure ends the call with its text.
Result<SessionContext> session_context(const context::ProjectContext& context,
                                       const std::filesystem::path& documents_directory,
                                       MaterialCache& cache);

}  // namespace kestro::documents
