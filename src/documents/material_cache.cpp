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

}  // namespace

std::string session_material_text(const SessionMaterial& material, const PdfText& pdf_text) {
  std::string text = std::string(kDocumentHeader) + material.file_name + "\n\n";
  if (material.mime_type == "application/pdf") {
    std::optional<std::string> extracted = pdf_text ? pdf_text(material.path) : std::nullopt;
    text += extracted ? *extracted : std::string(kNoPdfText);
  } else {
    text += text::to_utf8_lossy(material.bytes);
  }
  return text;
}

MaterialCache::MaterialCache(PdfText pdf_text) : pdf_text_(std::move(pdf_text)) {}

Result<SharedDocument> MaterialCache::get(const std::filesystem::path& path, const context::ProjectMaterial& material) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return Err(could_not_read(material.fileName, os_error_text(errno)));

  std::shared_ptr<Slot> slot;
  PdfText pdf_text;
  {
    ThreadLock guard(lock_);
    pdf_text = pdf_text_;
    std::optional<Entry> kept;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->path != path) continue;
      Entry entry = std::move(*it);
      entries_.erase(it);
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
    slot = kept->slot;
    entries_.push_back(std::move(*kept));
  }

  ThreadLock fill(slot->lock);
  if (slot->document) return slot->document;
  auto bytes = read_whole_file(path);
  if (!bytes.ok()) return Err(could_not_read(material.fileName, bytes.error().message));
  std::string text = session_material_text(SessionMaterial{material.fileName, material.mimeType, path, *bytes}, pdf_text);
  slot->document = std::make_shared<const Document>(material.id, material.fileName, std::move(text));
  return slot->document;
}

void MaterialCache::read_pdf_text_with(PdfText pdf_text) {
  ThreadLock guard(lock_);
  pdf_text_ = std::move(pdf_text);
}

std::size_t MaterialCache::size() const {
  ThreadLock guard(lock_);
  return entries_.size();
}

Result<SessionContext> session_context(const context::ProjectContext& context,
                                       const std::filesystem::path& documents_directory, MaterialCache& cache) {
  SessionContext loaded;
  loaded.custom_instructions = context.customInstructions;
  for (const context::ProjectMaterial& material : context.materials) {
    // A stored name that is not a plain file name is never joined to the folder, read or sent.
    std::optional<std::filesystem::path> path = context::project_context::material_path(documents_directory, material.localFileName);
    if (!path || context::project_context::material_file_missing(*path)) {
      telemetry::log_error(kContextDocumentMissing);
      continue;
    }
    loaded.documents.push_back(KESTRO_TRY(cache.get(*path, material)));
  }
  return loaded;
}

}  // namespace kestro::documents
