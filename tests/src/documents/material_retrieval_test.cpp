#include "src/documents/material_cache.h"
#include "src/documents/material_retrieval.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/utf8.h"
#include "tests/support/temp_folder.h"

namespace kestro::documents {
namespace {

using material_retrieval::fits;
using material_retrieval::select;

SharedDocument document(std::string id, std::string text) {
  return std::make_shared<const Document>(id, id + ".txt", std::move(text));
}

std::string ranges(const std::vector<Excerpt>& excerpts) {
  std::string out;
  for (const Excerpt& e : excerpts) {
    out += e.material_id + "[" + std::to_string(e.start_byte) + "," + std::to_string(e.end_byte) + ") ";
  }
  return out;
}

// Words without white space between them, so that only the window decides where chunks end.
std::string filler(std::size_t bytes, char c = 'x') { return std::string(bytes, c); }

TEST(DocumentChunks, CutAtWindowsAndLateWhiteSpace) {
  EXPECT_TRUE(Document("a", "a", "").chunks().empty());

  Document exact("a", "a", filler(1024));
  ASSERT_EQ(exact.chunks().size(), 1u);
  EXPECT_EQ(exact.chunks()[0].end, 1024u);

  // White space only at 400: too early to break at, so the window decides; the next chunk starts
  // 160 bytes before the end.
  Document early("a", "a", filler(400) + " " + filler(624));
  ASSERT_EQ(early.chunks().size(), 2u);
  EXPECT_EQ(early.chunks()[0].end, 1024u);
  EXPECT_EQ(early.chunks()[1].start, 864u);
  EXPECT_EQ(early.chunks()[1].end, 1025u);

  // White space at 600 and 700: the chunk ends at the later one, which is left out.
  Document late("a", "a", filler(600) + " " + filler(99) + " " + filler(700));
  EXPECT_EQ(late.chunks()[0].end, 700u);
  EXPECT_EQ(late.chunks()[1].start, 540u);

  // A two-byte character over byte 1024 ends the window before it.
  Document wide("a", "a", filler(1023) + "\u00e9" + filler(10));
  EXPECT_EQ(wide.chunks()[0].end, 1023u);
  for (const Chunk& chunk : wide.chunks()) {
    EXPECT_NE(static_cast<unsigned char>(wide.text()[chunk.start]) & 0xC0, 0x80u);
  }

  Document terms_of("a", "a", "Résumé, C++ and Ünïcode; a b 42");
  EXPECT_TRUE(terms_of.chunks()[0].terms.contains("résumé"));
  EXPECT_TRUE(terms_of.chunks()[0].terms.contains("ünïcode"));
  EXPECT_TRUE(terms_of.chunks()[0].terms.contains("42"));
  EXPECT_FALSE(terms_of.chunks()[0].terms.contains("a"));
}

TEST(Select, WholeDocumentsWhenTheyFit) {
  const std::vector<SharedDocument> docs{document("b", "second"), document("a", "first")};
  EXPECT_EQ(ranges(select(docs, "anything", 6000)), "b[0,6) a[0,5) ");  // given order, not sorted
  EXPECT_TRUE(select({}, "q", 6000).empty());

  // Raw texts fit but the JSON with its keys does not: the normal selection runs (and sorts).
  const std::size_t json_size = json::to_compact(std::vector<Excerpt>{docs[0]->excerpt(0, 6), docs[1]->excerpt(0, 5)})
                                    .size();
  const auto selected = select(docs, "second", json_size - 1);
  EXPECT_TRUE(fits(selected, json_size - 1));
  EXPECT_EQ(ranges(select(docs, "anything", 11)), "");  // too small for any excerpt
}

TEST(Select, LeadsThenBestChunksMergedAndSorted) {
  // Several chunks of text; "kestrel" occurs only at its end.
  std::string text;
  for (int i = 0; i < 100; ++i) text += "alpha beta gamma delta epsilon zeta eta theta iota kappa lambda mu nu xi\n";
  text += "the kestrel hovers";
  auto doc = document("doc", text);
  ASSERT_GT(doc->chunks().size(), 2u);

  // One document: the lead is its whole first chunk; the matching chunk comes after it.
  const auto one = select({doc}, "Tell me about the kestrel", 6000);
  ASSERT_EQ(one.size(), 2u) << ranges(one) << " chunks " << doc->chunks().size() << " len " << text.size();
  EXPECT_EQ(one[0].start_byte, 0u);
  EXPECT_EQ(one[0].end_byte, doc->chunks()[0].end);
  EXPECT_EQ(one[1].end_byte, text.size());
  EXPECT_TRUE(fits(one, 6000));

  // Five documents: each lead is at most 3000 / 5 - 240 = 360 bytes.
  std::vector<SharedDocument> five;
  for (char id : std::string("edcba")) five.push_back(document(std::string(1, id), text));
  const auto leads = select(five, "you are", 6000);  // stop words only: the fallback chunks
  ASSERT_FALSE(leads.empty());
  EXPECT_EQ(leads.front().material_id, "a");  // sorted by material id, not by document order
  for (const Excerpt& e : leads) {
    if (e.start_byte == 0) {
      EXPECT_LE(e.end_byte, 360u + 1024u);
    }
  }
  EXPECT_TRUE(fits(leads, 6000));
}

TEST(Select, ATouchingCandidateMergesWithTheLead) {
  // Chunk 1 is [0, 1021) (its last late white space), chunk 2 starts 160 bytes earlier, at 861,
  // and alone holds "falcon". A budget of 2202 makes the lead 1101 - 240 = 861 bytes: it ends
  // exactly where chunk 2 starts, and the two come out as one excerpt.
  const std::string text = filler(920, 'a') + " " + filler(100, 'b') + " falcon " + filler(3000, 'c');
  auto doc = document("a", text);
  ASSERT_GE(doc->chunks().size(), 2u);
  ASSERT_EQ(doc->chunks()[0].end, 1021u);
  ASSERT_EQ(doc->chunks()[1].start, 861u);
  EXPECT_EQ(ranges(select({doc}, "falcon", 2202)), "a[0," + std::to_string(doc->chunks()[1].end) + ") ");
  // Chunk 1 matching too: it lies over the lead and under the merged excerpt, which stays the same.
  EXPECT_EQ(ranges(select({doc}, "falcon " + filler(920, 'a'), 2202)), ranges(select({doc}, "falcon", 2202)));
}

TEST(Select, NeverExceedsTheBudgetAndNeverSplitsACharacter) {
  std::mt19937 random(7);
  const std::string_view pieces[] = {"kestrel ", "hawk ", "\u00e9t\u00e9 ", "\"quoted\" ", "back\\slash ",
                                     "\x01\x1f ", "\n", "\u3042\u3044 ", "falcon, "};
  for (int round = 0; round < 40; ++round) {
    std::vector<SharedDocument> docs;
    const int count = 1 + static_cast<int>(random() % 5);
    for (int d = 0; d < count; ++d) {
      std::string text;
      const int words = static_cast<int>(random() % 3000);
      for (int w = 0; w < words; ++w) text += pieces[random() % std::size(pieces)];
      docs.push_back(document("m" + std::to_string(random() % 3), text));
    }
    const std::size_t budget = 100 + random() % 8000;
    const auto excerpts = select(docs, "kestrel falcon \u00e9t\u00e9", budget);
    const std::string json = json::to_compact(excerpts);
    EXPECT_LE(json.size(), budget) << "round " << round;
    EXPECT_EQ(fits(excerpts, budget), json.size() <= budget);
    EXPECT_TRUE(kestro::text::is_valid_utf8(json));
  }
}

TEST(Fits, CountsTheCompactJsonWithEscapes) {
  const Excerpt e{"id\"1", "f\\n.txt", 0, 12, 345, "a\u00e9\x01\n\t"};
  const std::size_t exact = json::to_compact(std::vector<Excerpt>{e, e}).size();
  EXPECT_TRUE(fits({e, e}, exact));
  EXPECT_FALSE(fits({e, e}, exact - 1));
  EXPECT_TRUE(fits({}, 2));
  EXPECT_EQ(json::to_compact(e),
            R"({"material_id":"id\"1","file_name":"f\\n.txt","start_byte":0,"end_byte":12,"total_bytes":345,"text":"a)"
            "\u00e9"
            R"(\u0001\n\t"})");
}

struct CacheFixture : ::testing::Test {
  test_support::TempFolder folder;
  MaterialCache cache;

  context::ProjectMaterial material(std::string id, std::string local, std::string mime = "text/plain") {
    return context::ProjectMaterial{id, id + " notes.txt", std::move(mime), std::move(local), 0};
  }
  void write(const std::string& name, std::string_view bytes) {
    std::ofstream(folder.path() / name, std::ios::binary) << bytes;
  }
};

TEST_F(CacheFixture, ParsesOnceAndAgainWhenTheFileChanges) {
  write("m1.txt", "first \xff version");
  auto m = material("m1", "m1.txt");
  auto a = cache.get(folder.path() / "m1.txt", m).value();
  EXPECT_EQ(a->text(), "PROJECT DOCUMENT: m1 notes.txt\n\nfirst \ufffd version");
  EXPECT_EQ(cache.get(folder.path() / "m1.txt", m).value(), a);  // the same parse

  write("m1.txt", "second, longer version");
  auto b = cache.get(folder.path() / "m1.txt", m).value();
  EXPECT_NE(b, a);
  EXPECT_EQ(b->text(), "PROJECT DOCUMENT: m1 notes.txt\n\nsecond, longer version");
  EXPECT_EQ(a->text().find("first"), 32u);  // handed-out documents stay valid

  auto renamed = m;
  renamed.fileName = "renamed.txt";
  EXPECT_NE(cache.get(folder.path() / "m1.txt", renamed).value(), b);

  for (int i = 2; i <= 6; ++i) {
    write("m" + std::to_string(i) + ".txt", "x");
    ASSERT_TRUE(cache.get(folder.path() / ("m" + std::to_string(i) + ".txt"), material("m", "x")).ok());
  }
  EXPECT_EQ(cache.size(), 5u);
}

TEST_F(CacheFixture, LoadsAContextSkippingMissingAndUnsafeNames) {
  write("m1.txt", "one");
  context::ProjectContext context;
  context.customInstructions = "Be brief";
  context.materials = {material("m1", "m1.txt"), material("gone", "gone.txt"), material("up", "../m1.txt")};
  ::testing::internal::CaptureStderr();
  auto loaded = session_context(context, folder.path(), cache);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(loaded->custom_instructions, "Be brief");
  ASSERT_EQ(loaded->documents.size(), 1u);
  EXPECT_EQ(loaded->documents[0]->id(), "m1");
  EXPECT_EQ(logged, std::string(kContextDocumentMissing) + "\n" + std::string(kContextDocumentMissing) + "\n");

  // A stored file that exists but cannot be read ends the call.
  std::filesystem::create_directory(folder.path() / "dir.txt");
  context.materials = {material("m1", "m1.txt"), material("d", "dir.txt")};
  auto failed = session_context(context, folder.path(), cache);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().starts_with("Could not read d notes.txt: ")) << failed.error();
}

// The library reads no PDF itself: a PDF's text is what the cache's reader gives, and a cache without
// one finds none. A reader handed later applies to what is parsed from then on.
TEST_F(CacheFixture, PdfsAreReadWithTheReaderTheCacheHolds) {
  write("p.pdf", "%PDF-1.4 not read here");
  const auto pdf = material("p", "p.pdf", "application/pdf");
  const auto text_of = [&](MaterialCache& reading) { return reading.get(folder.path() / "p.pdf", pdf).value()->text(); };
  EXPECT_EQ(text_of(cache), "PROJECT DOCUMENT: p notes.txt\n\n[No locally extractable PDF text]");

  std::vector<std::filesystem::path> asked;
  MaterialCache reading([&](const std::filesystem::path& path) -> std::optional<std::string> {
    asked.push_back(path);
    return "page one";
  });
  EXPECT_EQ(text_of(reading), "PROJECT DOCUMENT: p notes.txt\n\npage one");
  EXPECT_EQ(asked, std::vector<std::filesystem::path>{folder.path() / "p.pdf"});

  reading.read_pdf_text_with([](const std::filesystem::path&) { return std::optional<std::string>(); });
  EXPECT_EQ(text_of(reading), "PROJECT DOCUMENT: p notes.txt\n\npage one");  // still the same parse
  write("p.pdf", "%PDF-1.4 changed, and longer");
  EXPECT_EQ(text_of(reading), "PROJECT DOCUMENT: p notes.txt\n\n[No locally extractable PDF text]");
  EXPECT_EQ(asked.size(), 1u);
}

}  // namespace
}  // namespace kestro::documents
