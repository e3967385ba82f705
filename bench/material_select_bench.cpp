// Excerpt selection over five 5 MB documents: the cost of cutting each document into chunks with
// their term sets (paid once, when a document enters the cache) and of one selection for a
// question (paid per answer), for a query that matches and one that falls back.
//
//   material_select_bench
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "src/documents/material_retrieval.h"

namespace {

using Clock = std::chrono::steady_clock;
using kestro::documents::Document;
using kestro::documents::SharedDocument;

std::string document_text(unsigned seed, std::size_t bytes) {
  static const char* const kWords[] = {"interview", "kestrel", "latency", "schema", "database", "answer",
                                       "résumé", "design", "queue", "leader", "election", "cache",
                                       "consistency", "the", "and", "of", "to", "stream", "partition", "replica"};
  std::mt19937 random(seed);
  std::string text;
  text.reserve(bytes + 32);
  while (text.size() < bytes) {
    text += kWords[random() % std::size(kWords)];
    text += (random() % 12 == 0) ? ".\n" : " ";
  }
  return text;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  constexpr std::size_t kBytes = 5'000'000;
  std::vector<SharedDocument> documents;
  const auto cut_start = Clock::now();
  for (unsigned i = 0; i < 5; ++i) {
    documents.push_back(std::make_shared<const Document>("material-" + std::to_string(i), "doc.txt",
                                                         document_text(i, kBytes)));
  }
  const double cut = seconds_since(cut_start);
  std::size_t chunks = 0;
  for (const auto& d : documents) chunks += d->chunks().size();
  std::printf("cutting 5 x 5 MB into %zu chunks: %.2f s (%.1f MB/s)\n", chunks, cut, 25.0 / cut);

  for (const char* query : {"How would you design a cache with leader election?", "tell me about you"}) {
    constexpr int kRounds = 5;
    const auto start = Clock::now();
    std::size_t excerpts = 0;
    for (int round = 0; round < kRounds; ++round) {
      excerpts = kestro::documents::material_retrieval::select(documents, query, kestro::documents::kExcerptBudgetBytes)
                     .size();
    }
    const double each = seconds_since(start) / kRounds;
    std::printf("select \"%s\": %.1f ms per query, %zu excerpts\n", query, each * 1000, excerpts);
  }
  return 0;
}
