#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "native/kestro_native.h"
#include "tests/support/pdf_fixtures.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using kestro::test_support::TempFolder;

constexpr std::string_view kNote = "\n\n[PDF text truncated at extraction limit]";
constexpr size_t kLimit = 4'194'304;

// Takes a returned string, so that every result is released exactly once.
std::optional<std::string> take(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  kestro_free_string(text);
  return copy;
}

std::optional<std::string> extract(const fs::path& path) { return take(kestro_extract_pdf_text(path.c_str())); }

std::optional<std::string> extract(const fs::path& path, size_t pages, size_t bytes) {
  return take(kestro_extract_pdf_text_with_limits(path.c_str(), pages, bytes, false));
}

bool valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// The fixtures are made once for the suite: ghostscript, img2pdf and qpdf take a moment each.
class PdfText : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = std::make_unique<TempFolder>();
    const fs::path& dir = folder_->path();
    using namespace kestro::test_support;
    // Text, a page of spaces only, an empty page, text again.
    ASSERT_TRUE(pdf_from_postscript(dir / "four.pdf",
                                    "72 720 moveto (Alpha \\200\\351) show showpage\n"
                                    "72 720 moveto (      ) show 72 700 moveto (   ) show showpage\n"
                                    "showpage\n"
                                    "72 720 moveto (Omega) show showpage\n"));
    ASSERT_TRUE(pdf_from_postscript(dir / "600.pdf",
                                    "1 1 600 { /n exch def 72 720 moveto (Page ) show n 10 string cvs show "
                                    "( end) show showpage } for\n"));
    // One page far over the byte limit: 700 lines of "€€€é " (12 bytes of UTF-8 each) x 500. The
    // font is large enough that Poppler keeps every character.
    ASSERT_TRUE(pdf_from_postscript(dir / "huge-page.pdf",
                                    "<< /PageSize [14000 8500] >> setpagedevice /HelvE findfont 11 scalefont setfont\n"
                                    "/chunk (\\200\\200\\200\\351 ) def\n"
                                    "0 1 699 { /row exch def 10 8480 row 12 mul sub moveto 500 { chunk show } repeat } for\n"
                                    "showpage\n"));
    ASSERT_TRUE(pdf_from_postscript(dir / "last.pdf", "72 720 moveto (Found at last) show showpage\n"));
    ASSERT_TRUE(image_only_pdf(dir / "images.pdf", 300));
    ASSERT_TRUE(concatenated_pdf(dir / "images-then-text.pdf", {dir / "images.pdf", dir / "last.pdf"}));
    ASSERT_TRUE(encrypted_pdf(dir / "encrypted.pdf", dir / "four.pdf"));
    write_text(dir / "notes.txt", "Plain text that is not a PDF.\n");
  }
  static void TearDownTestSuite() { folder_.reset(); }

  static fs::path fixture(const char* name) { return folder_->path() / name; }

  static inline std::unique_ptr<TempFolder> folder_;
};

TEST_F(PdfText, JoinsPagesWithTextByABlankLineAndSkipsBlankPages) {
  // The page of spaces and the empty page add neither text nor a separator.
  EXPECT_EQ(extract(fixture("four.pdf")), "Alpha €é\n\n\n\nOmega\n\n");
  EXPECT_TRUE(kestro_pdf_has_text(fixture("four.pdf").c_str()));
}

TEST_F(PdfText, LimitsCutBetweenWholeCharactersAndKeepRoomForTheNote) {
  const std::string note(kNote);
  struct Case {
    size_t pages;
    size_t bytes;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      // Within the limits: everything, no note.
      {4, 1000, "Alpha €é\n\n\n\nOmega\n\n"},
      // More pages than the page limit: the note follows the pages read.
      {1, 1000, "Alpha €é\n\n" + note},
      // 60 bytes leave 18 for text: the second page is started and cut, then the note.
      {512, 60, "Alpha €é\n\n\n\nOme" + note},
      // A limit no larger than the note keeps no room for it: "é" does not fit in the last byte.
      {512, 10, "Alpha €"},
      // Fewer than 3 bytes left: the next page is not started.
      {512, 14, "Alpha €é\n\n"},
      // 43 bytes keep 42 for the note and leave 1 for text: nothing fits, so no text at all.
      {512, 43, std::nullopt},
      {512, 0, std::nullopt},
      {0, 1000, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extract(fixture("four.pdf"), c.pages, c.bytes), c.expected) << c.pages << " pages, " << c.bytes << " bytes";
  }
}

// The text handed over as it is read: a piece per page with text (its separator first), then the
// note; joined, the text the extraction returns.
TEST_F(PdfText, PiecesArePagesWithTextThenTheNote) {
  const kestro_pdf_text_sink collect = [](void* context, const char* text, size_t length) {
    static_cast<std::vector<std::string>*>(context)->emplace_back(text, length);
  };
  struct Case {
    const char* name;
    size_t pieces;
    bool note;
  };
  const Case cases[] = {{"four.pdf", 2, false}, {"600.pdf", 513, true}, {"images-then-text.pdf", 1, false}};
  for (const Case& c : cases) {
    std::vector<std::string> pieces;
    EXPECT_TRUE(kestro_extract_pdf_text_pieces(fixture(c.name).c_str(), collect, &pieces)) << c.name;
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    EXPECT_EQ(joined, extract(fixture(c.name))) << c.name;
    EXPECT_EQ(pieces.size(), c.pieces) << c.name;
    EXPECT_EQ(!pieces.empty() && pieces.back() == kNote, c.note) << c.name;
  }
  std::vector<std::string> none;
  EXPECT_FALSE(kestro_extract_pdf_text_pieces(fixture("images.pdf").c_str(), collect, &none));
  EXPECT_FALSE(kestro_extract_pdf_text_pieces(fixture("missing.pdf").c_str(), collect, &none));
  EXPECT_TRUE(none.empty());
}

TEST_F(PdfText, SixHundredPagesAreReadUpToPage512WithTheNote) {
  const auto text = extract(fixture("600.pdf"));
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("Page 1 end"), std::string::npos);
  EXPECT_NE(text->find("Page 512 end"), std::string::npos);
  EXPECT_EQ(text->find("Page 513 end"), std::string::npos);
  EXPECT_TRUE(text->ends_with("Page 512 end\n\n" + std::string(kNote))) << text->substr(text->size() - 80);
}

TEST_F(PdfText, APageOverTheByteLimitIsCutOnACharacterBoundary) {
#ifdef __SANITIZE_THREAD__
  // One thread through Poppler, which is not instrumented: ThreadSanitizer spends a minute and a
  // quarter here and has nothing to check. The plain and AddressSanitizer runners run it.
  GTEST_SKIP() << "single-threaded, and Poppler is not instrumented for ThreadSanitizer";
#endif
  const auto whole = extract(fixture("huge-page.pdf"), 512, 16 * kLimit);
  ASSERT_TRUE(whole.has_value());
  ASSERT_GT(whole->size(), kLimit);

  const auto text = extract(fixture("huge-page.pdf"));
  ASSERT_TRUE(text.has_value());
  EXPECT_LE(text->size(), kLimit);
  ASSERT_TRUE(text->ends_with(kNote));
  const std::string body = text->substr(0, text->size() - kNote.size());
  // Cut within the last character that would not fit: no more than 3 bytes short of the room.
  EXPECT_GE(body.size(), kLimit - kNote.size() - 3);
  EXPECT_TRUE(valid_utf8(body));
  EXPECT_EQ(whole->compare(0, body.size(), body), 0);
}

TEST_F(PdfText, TheProbeFindsTextAfterImageOnlyPages) {
  EXPECT_TRUE(kestro_pdf_has_text(fixture("images-then-text.pdf").c_str()));
  EXPECT_EQ(extract(fixture("images-then-text.pdf")), "Found at last\n\n");
  EXPECT_FALSE(kestro_pdf_has_text(fixture("images.pdf").c_str()));
  EXPECT_EQ(extract(fixture("images.pdf")), std::nullopt);

  // The marker of the probe mode: non-empty when a page has text, whatever the byte limit.
  const auto marker = take(kestro_extract_pdf_text_with_limits(fixture("images-then-text.pdf").c_str(), 512, 0, true));
  ASSERT_TRUE(marker.has_value());
  EXPECT_FALSE(marker->empty());
  // The page with text lies beyond a limit of 300 pages.
  EXPECT_EQ(take(kestro_extract_pdf_text_with_limits(fixture("images-then-text.pdf").c_str(), 300, 0, true)),
            std::nullopt);
}

TEST_F(PdfText, WhatCannotBeReadAsAPdfGivesNothing) {
  const fs::path paths[] = {fixture("notes.txt"), fixture("encrypted.pdf"), fixture("missing.pdf"), folder_->path()};
  for (const fs::path& path : paths) {
    EXPECT_EQ(extract(path), std::nullopt) << path;
    EXPECT_FALSE(kestro_pdf_has_text(path.c_str())) << path;
  }
  EXPECT_EQ(take(kestro_extract_pdf_text(nullptr)), std::nullopt);
  EXPECT_FALSE(kestro_pdf_has_text(nullptr));
}

TEST(NativeStrings, ReleasingNothingIsAllowed) {
  kestro_free_string(nullptr);
  kestro_system_audio_free_error(nullptr);
}

}  // namespace
