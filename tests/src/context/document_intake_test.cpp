/*
 * Passes file names and bytes through prepare_material and checks the type, size and content that
 * come out, or the error text. Depending on the extension, bytes go to a PDF probe, to Office text
 * extraction or to text decoding, and the tests replace the probe with a recorder or with one that
 * fails when it runs. The second half calls utf8_text directly, to cover marks, UTF-16, the choice
 * between two code pages and the limit on control characters.
 */
#include "src/context/document_intake.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/context/office_text.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_folder.h"

namespace kestro::context::project_context {
namespace {

namespace fs = std::filesystem;

std::string fixture(std::string_view name) {
  return test_support::read_text(fs::path(test_support::source_dir()) / "tests/src/context/testdata" / name);
}

std::string outcome(const Result<PreparedMaterial>& result) {
  if (!result.ok()) return "error: " + result.error();
  // The size is that of the file handed in, not of the bytes shown in brackets, and the two differ
  // once text has been extracted or decoded.
  return result->mime_type + " ." + result->extension + " " + std::to_string(result->size_bytes) + " [" +
         std::string(result->bytes()) + "]";
}

// What a probe was shown: the file's bytes and mode, the folder's mode.
struct SeenPdf {
  fs::path path;
  std::string bytes;
  fs::perms file_mode{};
  fs::perms folder_mode{};
};

// Reads the file and both modes during the call, because the temporary folder is gone once
// prepare_material returns. The vector is captured by reference and has to outlive the probe.
PdfProbe recording_probe(std::vector<SeenPdf>& seen, bool answer) {
  return [&seen, answer](const fs::path& path) {
    seen.push_back({path, test_support::read_text(path), fs::status(path).permissions(),
                    fs::status(path.parent_path()).permissions()});
    return answer;
  };
}

PdfProbe no_probe() {
  return [](const fs::path&) {
    ADD_FAILURE() << "the PDF probe ran";
    return false;
  };
}

TEST(DocumentIntake, NamesSizesAndFormatChecks) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string expected;
  };
  // Names are trimmed and extensions compared without case, and the last extension decides, so
  // archive.tar.gz is refused. JSON is not parsed, just stored as text. An unsupported name is
  // reported before the content matters, and a file with a supported name is checked for emptiness
  // before its signature: empty.pdf is empty, not an invalid PDF.
  const Case cases[] = {
      {"Notes.TXT", "hello", "text/plain .txt 5 [hello]"},
      {"  report.Markdown\t", "# Title", "text/markdown .md 7 [# Title]"},
      {"a.md", "x", "text/markdown .md 1 [x]"},
      {"table.csv", "a,b", "text/csv .csv 3 [a,b]"},
      {"data.json", "{not json", "application/json .json 9 [{not json]"},
      {"archive.tar.gz", "x", "error: Supported formats: PDF, DOCX, XLSX, PPTX, TXT, MD, CSV, JSON"},
      {"   ", "x", "error: Supported formats: PDF, DOCX, XLSX, PPTX, TXT, MD, CSV, JSON"},
      {"README", "x", "error: Supported formats: PDF, DOCX, XLSX, PPTX, TXT, MD, CSV, JSON"},
      {"file.", "x", "error: Supported formats: PDF, DOCX, XLSX, PPTX, TXT, MD, CSV, JSON"},
      {"doc.rtf", "x", "error: Supported formats: PDF, DOCX, XLSX, PPTX, TXT, MD, CSV, JSON"},
      {"empty.txt", "", "error: The selected file is empty"},
      {"empty.pdf", "", "error: The selected file is empty"},
      {"short.pdf", "%PDF", "error: The selected file is not a valid PDF"},
      {"four.pdf", "%PDF-", "error: DOCUMENT_PDF_NO_TEXT"},
      {"html.pdf", "<html>", "error: The selected file is not a valid PDF"},
      {"letter.docx", "Dear Sir", "error: The selected file is not a valid Office document"},
      {"p.xlsx", "P", "error: The selected file is not a valid Office document"},
      {"zip.docx", fixture("no_document.docx"), "error: Office document is missing word/document.xml"},
      {"binary.txt", std::string("\x01\x02\x03\xFF", 4), "error: The selected file is not readable text"},
  };
  std::vector<SeenPdf> seen;
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(prepare_material(c.name, c.bytes, recording_probe(seen, false))), c.expected) << c.name;
  }
  // That one is four.pdf: its 5 bytes `%PDF-` are the whole signature, while short.pdf lacks the
  // hyphen. The recorder answers false, hence the missing-text error.
  ASSERT_EQ(seen.size(), 1u);  // only the well-formed PDF was probed
}

TEST(DocumentIntake, SizeLimitComesBeforeDecoding) {
  const std::string at_limit(kMaxMaterialBytes, 'a');
  const auto accepted = prepare_material("big.txt", at_limit, no_probe());
  ASSERT_TRUE(accepted.ok());
  EXPECT_EQ(accepted->size_bytes, kMaxMaterialBytes);
  // One byte more is refused even though the bytes could never be decoded.
  const std::string over(kMaxMaterialBytes + 1, '\0');
  EXPECT_EQ(outcome(prepare_material("big.txt", over, no_probe())), "error: Choose a file no larger than 5 MB");
  // These bytes have no PDF signature either, so the message shows that size is checked before
  // format.
  EXPECT_EQ(outcome(prepare_material("big.pdf", over, no_probe())), "error: Choose a file no larger than 5 MB");
}

TEST(DocumentIntake, PdfIsProbedThroughAPrivateTemporaryFileAndStoredUnchanged) {
  const std::string pdf = "%PDF-1.7 with some body";
  std::vector<SeenPdf> seen;
  const auto prepared = prepare_material("Paper.PDF", pdf, recording_probe(seen, true));
  ASSERT_TRUE(prepared.ok()) << prepared.error();
  EXPECT_EQ(outcome(prepared), "application/pdf .pdf 23 [" + pdf + "]");
  // The result points into the caller's buffer, so that buffer must outlive it.
  EXPECT_EQ(prepared->bytes().data(), pdf.data());  // borrowed, not copied
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bytes, pdf);
  EXPECT_EQ(seen[0].file_mode, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(seen[0].folder_mode, fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(seen[0].path.parent_path()));

  // A refused PDF leaves no file or folder either.
  EXPECT_EQ(outcome(prepare_material("scan.pdf", pdf, recording_probe(seen, false))), "error: DOCUMENT_PDF_NO_TEXT");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(fs::exists(seen[1].path.parent_path()));
}

TEST(DocumentIntake, OfficeDocumentsBecomeTheirText) {
  // 354 cannot be the size of the extracted text, which is 25 bytes long. Type and extension,
  // however, describe the text and no longer the workbook.
  EXPECT_EQ(outcome(prepare_material("Plan.xlsx", fixture("inline_strings.xlsx"), no_probe())),
            "text/plain .txt 354 [Sheet 1\nTom & Jerry\t7\na\tc]");
  EXPECT_EQ(outcome(prepare_material("bomb.docx", fixture("bomb.docx"), no_probe())),
            "error: " + std::string(office_text::kTooMuchText));
}

TEST(DocumentIntake, TextFilesInOtherEncodings) {
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      {"cyrillic_1251.txt", fixture("cyrillic_1251.txt"), "Привет мир, как дела?\n"},
      {"latin_1252.txt", fixture("latin_1252.txt"), "Café déjà vu à Noël.\n"},
      {"utf16_bom.txt", fixture("utf16_bom.txt"), "Grüße aus Köln\n"},
  };
  for (const Case& c : cases) {
    const auto prepared = prepare_material(c.name, c.bytes, no_probe());
    ASSERT_TRUE(prepared.ok()) << c.name;
    EXPECT_EQ(prepared->bytes(), c.expected) << c.name;
    EXPECT_EQ(prepared->size_bytes, c.bytes.size());
  }
}

std::string decoded(std::string_view bytes) {
  const auto text = utf8_text(bytes);
  if (!text) return "refused";
  return std::visit([](const auto& content) { return std::string(content); }, *text);
}

std::string utf16le(std::u16string_view text) {
  std::string bytes = "\xFF\xFE";
  // Units are written one by one, low byte first, with no check of surrogate pairs, so the table
  // can also build invalid UTF-16.
  for (char16_t unit : text) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

TEST(Utf8Text, DecodingTable) {
  // E9 would open a three-byte UTF-8 sequence, but a space follows it. Its 5 bytes count towards
  // the totals of 100 below.
  const std::string high_letter_word = "caf\xE9 ";  // not UTF-8: reaches the code-page step
  struct Case {
    std::string_view name;
    std::string bytes;
    std::string expected;
  };
  // A NUL passes in valid UTF-8 but is refused in UTF-16 and in code pages. Between the code
  // pages, words with high letters decide, and a tie goes to the Western one. Control characters
  // may make up 1 % of the text: 5 + 94 + 1 characters with one control pass, 5 + 93 + 2 with two
  // do not, and a single C1 control among 6 characters is already too much. Tab, line feed, form
  // feed and return do not count.
  const Case cases[] = {
      {"UTF-8 with its mark", "\xEF\xBB\xBFplain \xC3\xA9", "plain \xC3\xA9"},
      {"mark then invalid UTF-8", "\xEF\xBB\xBF\xE9t\xE9", "refused"},
      {"mark then a NUL is not checked", std::string("\xEF\xBB\xBF" "a\0b", 6), std::string("a\0b", 3)},
      {"UTF-8 with a NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"UTF-16 big-endian", std::string("\xFE\xFF\x00h\x04\x10", 6), "h\xD0\x90"},
      {"UTF-16 little-endian", utf16le(u"Hi"), "Hi"},
      {"UTF-16 mark only", "\xFF\xFE", "refused"},
      {"UTF-16 odd length", "\xFF\xFEh", "refused"},
      {"UTF-16 unpaired surrogate", utf16le(u"a\xD800"), "refused"},
      {"UTF-16 with a NUL", utf16le(std::u16string(u"a\0b", 3)), "refused"},
      {"two Russian words", "\xCF\xF0\xE8\xE2\xE5\xF2 \xEC\xE8\xF0", "Привет мир"},
      {"Ё and ё are letters", "\xA8\xE0 \xB8\xE0 x\xE9", "Ёа ёа xй"},
      {"two French words", "\xE9t\xE9 d\xE9j\xE0", "été déjà"},
      {"a tie is Western", "\xCF\xF0 a\xE9", "Ïð aé"},
      {"single high letters are no words", "\xC0 \xC1 \xC2", "À Á Â"},
      {"a NUL in a code page", high_letter_word + std::string(1, '\0'), "refused"},
      {"1 control character in 100", high_letter_word + std::string(94, 'a') + "\x01", high_letter_word.substr(0, 3) + "é " + std::string(94, 'a') + "\x01"},
      {"2 control characters in 100", high_letter_word + std::string(93, 'a') + "\x01\x02", "refused"},
      {"tab, line feed, form feed and return are fine", high_letter_word + "\t\n\f\r", "café \t\n\f\r"},
      {"C1 controls count", high_letter_word + "\x81", "refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(decoded(c.bytes), c.expected) << c.name;

  // The 1 % rule for UTF-16: 99 letters and one control pass, 98 and two fail.
  EXPECT_NE(decoded(utf16le(std::u16string(99, u'a') + u"\x01")), "refused");
  EXPECT_EQ(decoded(utf16le(std::u16string(98, u'a') + u"\x01\x02")), "refused");
  // One U+FFFD in 100 characters is accepted. It takes three bytes in UTF-8, so 99 + 3 = 102.
  EXPECT_EQ(decoded(utf16le(std::u16string(99, u'a') + u"\xFFFD")).size(), 102u);
}

TEST(Utf8Text, TextThatIsAlreadyUtf8IsNotCopied) {
  const std::string plain = "plain text";
  const auto text = utf8_text(plain);
  ASSERT_TRUE(text && std::holds_alternative<std::string_view>(*text));
  // Equal addresses prove that the view refers to the caller's bytes. With a mark, the view starts
  // 3 bytes further on, still without a copy.
  EXPECT_EQ(std::get<std::string_view>(*text).data(), plain.data());
  const std::string marked = "\xEF\xBB\xBFmarked";
  const auto without_mark = utf8_text(marked);
  ASSERT_TRUE(without_mark && std::holds_alternative<std::string_view>(*without_mark));
  EXPECT_EQ(std::get<std::string_view>(*without_mark).data(), marked.data() + 3);
}

}  // namespace
}  // namespace kestro::context::project_context
