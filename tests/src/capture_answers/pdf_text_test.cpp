#include "src/capture_answers/pdf_text.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/pdf_fixtures.h"
#include "tests/support/temp_folder.h"

namespace kestro::capture_answers::pdf {
namespace {

using test_support::TempFolder;

TEST(PdfText, AsksTheNativeLayerAboutTheWholePath) {
  TempFolder folder;
  const auto with_text = folder.path() / "letter.pdf";
  const auto blank = folder.path() / "blank.pdf";
  ASSERT_TRUE(test_support::pdf_from_postscript(with_text, "72 720 moveto (Dear reader) show showpage\n"));
  ASSERT_TRUE(test_support::pdf_from_postscript(blank, "72 720 moveto (   ) show showpage\n"));

  EXPECT_TRUE(has_text(with_text));
  EXPECT_FALSE(has_text(blank));
  EXPECT_FALSE(has_text(folder.path() / "missing.pdf"));
  // Cut at the NUL byte the path would name the PDF with text: it is refused instead.
  EXPECT_FALSE(has_text(std::filesystem::path(with_text.native() + std::string("\0/other.pdf", 11))));

  // The text itself, for document excerpts: untrimmed when there is any, none when blank.
  const auto text = extract_text(with_text);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("Dear reader"), std::string::npos);
  EXPECT_FALSE(extract_text(blank).has_value());
  EXPECT_FALSE(extract_text(folder.path() / "missing.pdf").has_value());
  EXPECT_FALSE(extract_text(std::filesystem::path(with_text.native() + std::string("\0/other.pdf", 11))).has_value());
}

}  // namespace
}  // namespace kestro::capture_answers::pdf
