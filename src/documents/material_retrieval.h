// Excerpts of a project's documents for answer requests: each document is cut once into
// overlapping chunks with their term sets, and a query picks the best-matching parts within a byte
// budget counted over the excerpts' compact JSON.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "src/context/job_context.h"

namespace kestro::documents {

inline constexpr std::size_t kExcerptBudgetBytes = 6000;

namespace material_retrieval {

inline constexpr std::size_t kChunkBytes = 1024;
inline constexpr std::size_t kChunkOverlapBytes = 160;
// A chunk breaks at white space only from this many bytes after its start.
inline constexpr std::size_t kMinimumBreakOffset = 513;

using context::job_context::terms;
using context::job_context::Terms;

}  // namespace material_retrieval

// The chosen part of a document; the one record for a document excerpt in the system.
struct Excerpt {
  std::string material_id;
  std::string file_name;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  std::uint64_t total_bytes = 0;
  std::string text;

  friend bool operator==(const Excerpt&, const Excerpt&) = default;

  static constexpr auto describe() {
    return json::record("Excerpt", json::field(&Excerpt::material_id, "material_id"),
                        json::field(&Excerpt::file_name, "file_name"),
                        json::field(&Excerpt::start_byte, "start_byte"), json::field(&Excerpt::end_byte, "end_byte"),
                        json::field(&Excerpt::total_bytes, "total_bytes"), json::field(&Excerpt::text, "text"));
  }
};

struct Chunk {
  material_retrieval::Terms terms;
  std::size_t start = 0;
  std::size_t end = 0;
};

// A parsed document, cut into chunks when it is made and never changed afterwards.
class Document {
 public:
  Document(std::string id, std::string file_name, std::string text);

  const std::string& id() const { return id_; }
  const std::string& file_name() const { return file_name_; }
  const std::string& text() const { return text_; }
  const std::vector<Chunk>& chunks() const { return chunks_; }

  // The bytes [start, end) of the text (both on character boundaries) as an excerpt.
  Excerpt excerpt(std::size_t start, std::size_t end) const;

 private:
  std::string id_;
  std::string file_name_;
  std::string text_;
  std::vector<Chunk> chunks_;
};

using SharedDocument = std::shared_ptr<const Document>;

namespace material_retrieval {

// Whether the compact JSON list of `excerpts` is at most `budget` bytes.
bool fits(const std::vector<Excerpt>& excerpts, std::size_t budget);

// The excerpts of `documents` that best match `query` within `budget` bytes: whole documents when
// they fit, else a lead of each document and the best chunks, merged where they touch, ordered by
// material id and offset.
std::vector<Excerpt> select(const std::vector<SharedDocument>& documents, std::string_view query, std::size_t budget);

}  // namespace material_retrieval

}  // namespace kestro::documents
