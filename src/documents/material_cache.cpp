/*
 * Turns stored project files into parsed documents and keeps recent ones for reuse. get_all() does
 * the work in stages: it checks each file's metadata, finds or creates a slot per file under
 * lock_, reads and parses what is absent with no lock held, then publishes the results in the
 * slots. lock_ guards the entry list and the PDF reader, while each slot's own lock guards its
 * document; the two are never held together. session_context() feeds it the materials whose files
 * are present.
 */
#include "src/documents/material_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "base/core/os_error.h"
#include "base/core/whole_file.h"
#include "base/text/utf8.h"
#include "src/context/project_context_store.h"
#include "src/telemetry/reporting.h"

namespace kestro::documents {
namespace {

constexpr std::string_view kDocumentHeader = "PROJECT DOCUMENT: ";
constexpr std::string_view kNoPdfText = "[No locally extractable PDF text]";

std::string could_not_read(std::string_view file_name, std::string_view error) {
  return "Could not read " + std::string(file_name) + ": " + std::string(error);
}

constexpr std::string_view kPdfMimeType = "application/pdf";

// The document's text, with `pdf_text` as a PDF's.
std::string material_text(const SessionMaterial& material, std::optional<std::string> pdf_text) {
  std::string text = std::string(kDocumentHeader) + material.file_name + "\n\n";
  if (material.mime_type == kPdfMimeType) {
    // Only an absent result gives the note; a reader that returns an empty string leaves the body
    // empty.
    text += pdf_text ? *pdf_text : std::string(kNoPdfText);
  } else {
    text += text::to_utf8_lossy(material.bytes);
  }
  return text;
}

}  // namespace

std::string session_material_text(const SessionMaterial& material, const PdfText& pdf_text) {
  const bool pdf = material.mime_type == kPdfMimeType && pdf_text;
  return material_text(material, pdf ? pdf_text(material.path) : std::nullopt);
}

namespace {

PdfTexts one_by_one(PdfText pdf_text) {
  // An empty function must stay empty: wrapped in the lambda it would look usable to get_all() and
  // throw when called.
  if (!pdf_text) return {};
  return [pdf_text = std::move(pdf_text)](std::span<const std::filesystem::path> pdfs) {
    std::vector<std::optional<std::string>> texts;
    for (const std::filesystem::path& pdf : pdfs) texts.push_back(pdf_text(pdf));
    return texts;
  };
}

}  // namespace

MaterialCache::MaterialCache(PdfText pdf_text) : pdf_texts_(one_by_one(std::move(pdf_text))) {}

Result<SharedDocument> MaterialCache::get(const std::filesystem::path& path, const context::ProjectMaterial& material) {
  const Stored stored{path, &material};
  auto documents = KESTRO_TRY(get_all(std::span(&stored, 1)));
  // get_all() returns one document per input, so front() exists here.
  return documents.front();
}

Result<std::vector<SharedDocument>> MaterialCache::get_all(std::span<const Stored> stored) {
  // Metadata is taken before the contents are read. If a file changes in between, the entry keeps
  // the older time, and the next lookup sees the difference and parses again.
  std::vector<struct stat> infos(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (::stat(stored[i].path.c_str(), &infos[i]) != 0) {
      return Err(could_not_read(stored[i].material->fileName, os_error_text(errno)));
    }
  }

  std::vector<std::shared_ptr<Slot>> slots;
  PdfTexts pdf_texts;
  {
    ThreadLock guard(lock_);
    // The copy lets the slow PDF work run without lock_, and a reader swapped in meanwhile does
    // not affect this call.
    pdf_texts = pdf_texts_;
    for (std::size_t i = 0; i < stored.size(); ++i) {
      const std::filesystem::path& path = stored[i].path;
      const context::ProjectMaterial& material = *stored[i].material;
      const struct stat& info = infos[i];
      std::optional<Entry> kept;
      for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->path != path) continue;
        // The entry leaves the list whether or not it still matches: a match returns at the back
        // as most recently used, a stale one is dropped with its slot.
        Entry entry = std::move(*it);
        entries_.erase(it);
        // The id and file name are compared as well because the parsed document is built from
        // them, so a rename must parse again.
        if (entry.size == static_cast<std::uintmax_t>(info.st_size) && entry.mtime_seconds == info.st_mtim.tv_sec &&
            entry.mtime_nanos == info.st_mtim.tv_nsec && entry.id == material.id &&
            entry.file_name == material.fileName) {
          kept = std::move(entry);
        }
        break;
      }
      if (!kept) {
        kept = Entry{path,         material.id, material.fileName, static_cast<std::uintmax_t>(info.st_size),
                     info.st_mtim.tv_sec, info.st_mtim.tv_nsec, std::make_shared<Slot>()};
      }
      while (entries_.size() > kEntries - 1) entries_.pop_front();
      // Trimming to four before this push keeps the list at five. With six new files the first
      // entry has already been evicted, but `slots` still shares its slot, so this call can fill
      // and return it.
      slots.push_back(kept->slot);
      entries_.push_back(std::move(*kept));
    }
  }

  // What is parsed already is taken; the rest is read, and its PDFs go to the reader together.
  std::vector<SharedDocument> documents(stored.size());
  std::vector<SessionMaterial> read(stored.size());
  std::vector<std::filesystem::path> pdfs;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    {
      ThreadLock held(slots[i]->lock);
      documents[i] = slots[i]->document;
    }
    if (documents[i]) continue;
    const context::ProjectMaterial& material = *stored[i].material;
    auto bytes = read_whole_file(stored[i].path);
    if (!bytes.ok()) return Err(could_not_read(material.fileName, bytes.error().message));
    read[i] = SessionMaterial{material.fileName, material.mimeType, stored[i].path, std::move(bytes).value()};
    if (material.mimeType == kPdfMimeType) pdfs.push_back(stored[i].path);
  }
  std::vector<std::optional<std::string>> texts;
  if (!pdfs.empty() && pdf_texts) texts = pdf_texts(pdfs);
  // Pads with empty results when there is no reader or it returned too few, so the indexing below
  // stays in range.
  texts.resize(pdfs.size());

  // Advances only for PDFs that were not cached, the order in which `pdfs` was filled. With a
  // cached PDF, a new text file and a new PDF, texts[0] belongs to the third file.
  std::size_t next_pdf = 0;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (documents[i]) continue;
    const context::ProjectMaterial& material = *stored[i].material;
    std::optional<std::string> pdf_text;
    if (material.mimeType == kPdfMimeType) pdf_text = std::move(texts[next_pdf++]);
    auto parsed = std::make_shared<const Document>(material.id, material.fileName,
                                                   material_text(read[i], std::move(pdf_text)));
    ThreadLock fill(slots[i]->lock);
    // Another call, or the same file listed twice in this one, may have filled the slot already;
    // the first document wins and is what gets returned.
    if (!slots[i]->document) slots[i]->document = std::move(parsed);
    documents[i] = slots[i]->document;
  }
  return documents;
}

void MaterialCache::read_pdf_text_with(PdfText pdf_text) { read_pdf_texts_with(one_by_one(std::move(pdf_text))); }

void MaterialCache::read_pdf_texts_with(PdfTexts pdf_texts) {
  ThreadLock guard(lock_);
  pdf_texts_ = std::move(pdf_texts);
}

std::size_t MaterialCache::size() const {
  ThreadLock guard(lock_);
  return entries_.size();
}

Result<SessionContext> session_context(const context::ProjectContext& context,
                                       const std::filesystem::path& documents_directory, MaterialCache& cache) {
  SessionContext loaded;
  loaded.custom_instructions = context.customInstructions;
  std::vector<MaterialCache::Stored> stored;
  for (const context::ProjectMaterial& material : context.materials) {
    // A stored name that is not a plain file name is never joined to the folder, read or sent.
    std::optional<std::filesystem::path> path = context::project_context::material_path(documents_directory, material.localFileName);
    // The path is tested before it is dereferenced, as a refused name leaves the optional empty.
    if (!path || context::project_context::material_file_missing(*path)) {
      telemetry::log_error(kContextDocumentMissing);
      continue;
    }
    // The pointer refers to the element inside `context`, which outlives the get_all() call below.
    stored.push_back({std::move(*path), &material});
  }
  // A file that disappears after the check above fails the whole call instead of being skipped. An
  // empty list gives no documents and no error.
  loaded.documents = KESTRO_TRY(cache.get_all(stored));
  return loaded;
}

}  // namespace kestro::documents
