#include "src/documents/material_retrieval.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kestro::documents {
namespace {

bool is_boundary(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

std::size_t back_to_boundary(std::string_view text, std::size_t at) {
  while (at > 0 && !is_boundary(text, at)) --at;
  return at;
}

std::size_t forward_to_boundary(std::string_view text, std::size_t at) {
  while (at < text.size() && !is_boundary(text, at)) ++at;
  return at;
}

// Where the chunk starting at `start` whose window ends at `window_end` (inside the text) ends:
// at the last white-space character that begins at least kMinimumBreakOffset bytes after start,
// or at the window's end.
std::size_t chunk_end(std::string_view text, std::size_t start, std::size_t window_end) {
  std::size_t at = window_end;
  while (at > start) {
    std::size_t begin = at - 1;
    while (begin > start && !is_boundary(text, begin)) --begin;
    if (begin < start + material_retrieval::kMinimumBreakOffset) break;
    const text::Utf8Step step = text::decode_utf8_at(text, begin);
    if (step.valid && text::is_whitespace(step.scalar)) return begin;
    at = begin;
  }
  return window_end;
}

std::size_t digits(std::uint64_t value) {
  std::array<char, 20> buffer{};
  return static_cast<std::size_t>(std::to_chars(buffer.data(), buffer.data() + buffer.size(), value).ptr -
                                  buffer.data());
}

// The compact JSON length of one excerpt object.
std::size_t encoded_excerpt_len(const Excerpt& excerpt) {
  constexpr std::string_view kFixed = R"({"material_id":,"file_name":,"start_byte":,"end_byte":,"total_bytes":,"text":})";
  return kFixed.size() + context::job_context::encoded_len(excerpt.material_id) + context::job_context::encoded_len(excerpt.file_name) +
         digits(excerpt.start_byte) + digits(excerpt.end_byte) + digits(excerpt.total_bytes) +
         context::job_context::encoded_len(excerpt.text);
}

constexpr std::array<std::string_view, 21> kStopWords{"the", "and",  "for",   "with", "this", "that", "you",
                                                      "your", "about", "tell", "me",   "my",   "is",   "are",
                                                      "of",  "in",   "to",    "do",   "how",  "what", "yourself"};

struct Candidate {
  double score = 0;
  std::size_t document = 0;
  std::size_t chunk = 0;
};

// The list of chosen excerpts with the compact JSON length of each, so that trying a candidate
// costs a walk over the list and, only when it may fit, one count of its text.
class Selection {
 public:
  const std::vector<Excerpt>& excerpts() const { return excerpts_; }
  std::vector<Excerpt> take() { return std::move(excerpts_); }

  // The JSON length of the whole list.
  std::size_t total() const { return 2 + sum_ + (excerpts_.empty() ? 0 : excerpts_.size() - 1); }

  void push(Excerpt excerpt) {
    lengths_.push_back(encoded_excerpt_len(excerpt));
    sum_ += lengths_.back();
    excerpts_.push_back(std::move(excerpt));
  }
  void pop() {
    sum_ -= lengths_.back();
    lengths_.pop_back();
    excerpts_.pop_back();
  }

  // The excerpt [start, end) of `document` merged with every excerpt of the same document it
  // overlaps or touches, put at the end of the list, when the list then stays within `budget`.
  void merge_if_fits(const Document& document, std::size_t start, std::size_t end, std::size_t budget) {
    std::vector<std::size_t> merged;
    std::size_t merged_sum = 0;
    for (std::size_t i = 0; i < excerpts_.size(); ++i) {
      const Excerpt& excerpt = excerpts_[i];
      if (excerpt.material_id != document.id() || excerpt.start_byte > end || excerpt.end_byte < start) continue;
      start = std::min<std::size_t>(start, excerpt.start_byte);
      end = std::max<std::size_t>(end, excerpt.end_byte);
      merged.push_back(i);
      merged_sum += lengths_[i];
    }
    // Already chosen as it is: the same excerpt, moved to the end of the list as a merge would.
    if (merged.size() == 1 && excerpts_[merged[0]].start_byte == start && excerpts_[merged[0]].end_byte == end) {
      const auto at = static_cast<std::ptrdiff_t>(merged[0]);
      std::rotate(excerpts_.begin() + at, excerpts_.begin() + at + 1, excerpts_.end());
      std::rotate(lengths_.begin() + at, lengths_.begin() + at + 1, lengths_.end());
      return;
    }
    const std::size_t count = excerpts_.size() - merged.size() + 1;
    const std::size_t rest = 2 + (sum_ - merged_sum) + (count - 1);
    // Every byte of text takes at least one byte of JSON: most candidates stop here.
    if (rest + (end - start) > budget) return;
    Excerpt added = document.excerpt(start, end);
    const std::size_t length = encoded_excerpt_len(added);
    if (rest + length > budget) return;
    for (auto i = merged.rbegin(); i != merged.rend(); ++i) {
      sum_ -= lengths_[*i];
      excerpts_.erase(excerpts_.begin() + static_cast<std::ptrdiff_t>(*i));
      lengths_.erase(lengths_.begin() + static_cast<std::ptrdiff_t>(*i));
    }
    lengths_.push_back(length);
    sum_ += length;
    excerpts_.push_back(std::move(added));
  }

 private:
  std::vector<Excerpt> excerpts_;
  std::vector<std::size_t> lengths_;
  std::size_t sum_ = 0;
};

}  // namespace

Document::Document(std::string id, std::string file_name, std::string text)
    : id_(std::move(id)), file_name_(std::move(file_name)), text_(std::move(text)) {
  using namespace material_retrieval;
  const std::string_view whole = text_;
  std::size_t start = 0;
  while (start < whole.size()) {
    const std::size_t window_end = back_to_boundary(whole, std::min(start + kChunkBytes, whole.size()));
    const std::size_t end = window_end >= whole.size() ? whole.size() : chunk_end(whole, start, window_end);
    chunks_.push_back(Chunk{terms(whole.substr(start, end - start)), start, end});
    if (end >= whole.size()) break;
    const std::size_t back = end < kChunkOverlapBytes ? 0 : end - kChunkOverlapBytes;
    start = forward_to_boundary(whole, std::max(back, start + 1));
  }
}

Excerpt Document::excerpt(std::size_t start, std::size_t end) const {
  return Excerpt{id_, file_name_, start, end, text_.size(), text_.substr(start, end - start)};
}

namespace material_retrieval {

bool fits(const std::vector<Excerpt>& excerpts, std::size_t budget) {
  std::size_t length = 2 + (excerpts.empty() ? 0 : excerpts.size() - 1);
  for (const Excerpt& excerpt : excerpts) {
    length += encoded_excerpt_len(excerpt);
    if (length > budget) return false;
  }
  return length <= budget;
}

std::vector<Excerpt> select(const std::vector<SharedDocument>& documents, std::string_view query, std::size_t budget) {
  // 1. Whole documents, when they fit.
  std::size_t total = 0;
  for (const SharedDocument& document : documents) total += document->text().size();
  if (documents.empty() || budget >= total) {
    std::vector<Excerpt> whole;
    for (const SharedDocument& document : documents) whole.push_back(document->excerpt(0, document->text().size()));
    if (fits(whole, budget)) return whole;
  }

  // 2., 3. Query terms and their weights.
  Terms query_terms = terms(query);
  for (std::string_view stop : kStopWords) query_terms.erase(std::string(stop));
  std::vector<std::pair<std::string, double>> weights;
  for (const std::string& term : query_terms) {
    std::size_t df = 0;
    for (const SharedDocument& document : documents) {
      const auto& chunks = document->chunks();
      if (std::any_of(chunks.begin(), chunks.end(), [&](const Chunk& c) { return c.terms.contains(term); })) ++df;
    }
    weights.emplace_back(term, df <= 1 ? 1.0 : 1.0 / static_cast<double>(df));
  }

  // 4., 5. Scored chunks, best first, ties in document and chunk order.
  std::vector<Candidate> candidates;
  for (std::size_t d = 0; d < documents.size(); ++d) {
    const auto& chunks = documents[d]->chunks();
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      double score = 0;
      for (const auto& [term, weight] : weights) {
        if (chunks[c].terms.contains(term)) score += weight;
      }
      if (score > 0) candidates.push_back(Candidate{score, d, c});
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.score > b.score; });

  // 6. Without a match: the first, middle, last and quarter chunks of every document.
  if (candidates.empty()) {
    using Position = std::size_t (*)(std::size_t);
    const Position positions[] = {
        [](std::size_t) -> std::size_t { return 0; },
        [](std::size_t n) { return (n - 1) / 2; },
        [](std::size_t n) { return n - 1; },
        [](std::size_t n) { return (n - 1) / 4; },
        [](std::size_t n) { return 3 * (n - 1) / 4; },
    };
    for (Position position : positions) {
      for (std::size_t d = 0; d < documents.size(); ++d) {
        const std::size_t n = documents[d]->chunks().size();
        if (n > 0) candidates.push_back(Candidate{0, d, position(n)});
      }
    }
  }

  // 7. A lead of every document within half the budget.
  Selection selection;
  const std::size_t half = budget / 2;
  for (const SharedDocument& document : documents) {
    if (document->chunks().empty()) continue;
    const std::size_t share = half / documents.size();
    std::size_t lead = share > 240 ? share - 240 : 0;
    lead = back_to_boundary(document->text(), std::min(lead, document->chunks().front().end));
    if (lead == 0) continue;
    selection.push(document->excerpt(0, lead));
    if (selection.total() > half) selection.pop();
  }

  // 8. The candidates, each merged with what it touches, as long as the whole list fits.
  for (const Candidate& candidate : candidates) {
    const Document& document = *documents[candidate.document];
    const Chunk& chunk = document.chunks()[candidate.chunk];
    selection.merge_if_fits(document, chunk.start, chunk.end, budget);
  }
  std::vector<Excerpt> selected = selection.take();

  // 9. By material id, then offset.
  std::stable_sort(selected.begin(), selected.end(), [](const Excerpt& a, const Excerpt& b) {
    if (a.material_id != b.material_id) return a.material_id < b.material_id;
    return a.start_byte < b.start_byte;
  });
  return selected;
}

}  // namespace material_retrieval

}  // namespace kestro::documents
