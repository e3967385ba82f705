/*
 * Checks how text is pulled out of Word, PowerPoint and Excel archives, and which documents are
 * refused. Archives come from stored fixtures or from make_zip and pass through extract_docx,
 * extract_pptx or extract_xlsx; outcome folds text or error into one string, so a table row can
 * expect either. Entry order, tagged text, separators and the XML reader are also tested on their
 * own. The later tests push entry, document and output sizes to their limits, one of them in a
 * child process with little memory.
 */
#include "src/context/office_text.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zip.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "src/context/xml_reader.h"
#include "tests/support/build_paths.h"
#include "tests/support/forked_child.h"
#include "tests/support/temp_folder.h"

namespace kestro::context::office_text {
namespace {

namespace fs = std::filesystem;

std::string fixture(std::string_view name) {
  return test_support::read_text(fs::path(test_support::source_dir()) / "tests/src/context/testdata" / name);
}

// A zip archive of the given entries (deflated), made with libzip's writer.
std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  test_support::TempFolder folder;
  const fs::path path = folder.path() / "made.zip";
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  // With an empty string as the archive, the extraction under test fails and its own expectation
  // reports the problem.
  if (zip == nullptr) return {};
  for (const auto& [name, data] : entries) {
    // The last argument 0 leaves the buffer with the caller, and libzip does not copy it. The data
    // is read in zip_close, so entries must stay alive and unchanged until then.
    zip_source_t* source = zip_source_buffer(zip, data.data(), data.size(), 0);
    zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8);
  }
  // libzip writes the archive on closing, so the file can be read only after this. It must also be
  // read before folder goes out of scope.
  zip_close(zip);
  return test_support::read_text(path);
}

std::string outcome(const Result<std::string>& result) { return result.ok() ? *result : "error: " + result.error(); }

std::string word(std::string_view body) {
  return "<?xml version=\"1.0\"?><w:document xmlns:w=\"w\"><w:body>" + std::string(body) + "</w:body></w:document>";
}

TEST(OfficeText, FixturesFromIndependentTools) {
  struct Case {
    std::string_view file;
    Result<std::string> (*extract)(std::string_view);
    std::string expected;
  };
  // Slide headers count positions, not file numbers: the text "ten" stands under Slide 3. The
  // shared string and inline string versions of the same table must give identical text.
  const Case cases[] = {
      {"pandoc.docx", extract_docx,
       "Notes\nFirst paragraph with emphasis.\nSecond paragraph & more.\nName\tRole\t\nAnn\tLead"},
      {"tabs_and_table.docx", extract_docx, "Left\tRight\nA\tB\t\nC\tD\t\nAfter the table"},
      {"pandoc.pptx", extract_pptx, "Slide 1\nAgenda\nWelcome\nPlans\n\nSlide 2\nResults\nGrowth was strong."},
      {"renamed_slides.pptx", extract_pptx, "Slide 1\none\n\nSlide 2\ntwo\n\nSlide 3\nten\n\nSlide 4\nunnumbered"},
      {"cp437_name.pptx", extract_pptx, "Slide 1\nplain\n\nSlide 2\numlaut"},
      {"shared_strings.xlsx", extract_xlsx, "Sheet 1\nName\tScore\nAnn\t12\nBob\tlate\n\nSheet 2\n1\t2\n3\t4"},
      {"openpyxl_inline.xlsx", extract_xlsx, "Sheet 1\nName\tScore\nAnn\t12\nBob\tlate\n\nSheet 2\n1\t2\n3\t4"},
      {"inline_strings.xlsx", extract_xlsx, "Sheet 1\nTom & Jerry\t7\na\tc"},
      {"bad_shared_index.xlsx", extract_xlsx, "error: " + std::string(kInvalidSharedString)},
      {"empty_sheets.xlsx", extract_xlsx, "error: " + std::string(kNoCells)},
      {"no_document.docx", extract_docx, "error: Office document is missing word/document.xml"},
      {"doctype_only.docx", extract_docx, "kept & shown"},
      // Entities of a document type are never declared, expanded or fetched.
      {"external_entity.docx", extract_docx, "error: Unknown XML entity: xxe"},
      {"billion_laughs.docx", extract_docx, "error: Unknown XML entity: lol9"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.extract(fixture(c.file))), c.expected) << c.file;
}

TEST(OfficeText, EntryNamesInCodePage437AreDecoded) {
  const std::string bytes = fixture("cp437_name.pptx");
  const Archive document = *archive(bytes);
  // The name with a number comes first. The ü of the other must arrive as its two UTF-8 bytes, C3
  // BC.
  EXPECT_EQ(numbered_entry_names(document, "ppt/slides/slide"),
            (std::vector<std::string>{"ppt/slides/slide1.xml", "ppt/slides/slide\xC3\xBCx.xml"}));
}

TEST(OfficeText, NumberedEntriesSortByTheirNumberAndKeepArchiveOrderOtherwise) {
  // The names probe what counts as a number: a plus sign and leading zeros do, a lone minus sign,
  // a letter or nothing does not. 18446744073709551616 is 2 to the power of 64, one more than 64
  // unsigned bits can hold, so it is treated as having no number.
  const std::string bytes = make_zip({{"s/slideB.xml", ""},
                                      {"s/slide+3.xml", ""},
                                      {"s/slide18446744073709551616.xml", ""},
                                      {"s/slide10.xml", ""},
                                      {"s/slide-.xml", ""},
                                      {"s/slide2.xml", ""},
                                      {"s/slide.xml", ""},
                                      {"s/slide1.xml.rels", ""},
                                      {"s/slide02.xml", ""}});
  const Archive document = *archive(bytes);
  // slide2 and slide02 both count as 2 and keep their archive order, then come 3 and 10. Names
  // without a usable number follow in archive order, and the .rels entry is left out because it
  // does not end in .xml.
  EXPECT_EQ(numbered_entry_names(document, "s/slide"),
            (std::vector<std::string>{"s/slide2.xml", "s/slide02.xml", "s/slide+3.xml", "s/slide10.xml",
                                      "s/slideB.xml", "s/slide18446744073709551616.xml", "s/slide-.xml",
                                      "s/slide.xml"}));
}

TEST(OfficeText, TaggedTextTable) {
  // These are names without the prefix, so "p" matches w:p. The first list ends a line and the
  // second ends a cell; "tab" covers both the tab character and the tab stop definition, which
  // share one name.
  constexpr std::array<std::string_view, 2> kLines = {"p", "tr"};
  constexpr std::array<std::string_view, 2> kCells = {"tc", "tab"};
  struct Case {
    std::string_view name;
    std::string body;
    std::string expected;
  };
  // The table row shows the steps: A and its paragraph give "A\n", the end of the cell turns that
  // into "A\t", B adds "B\t" in the same way, and the end of the row gives "A\tB\t\n". Trimming
  // happens at the ends of the whole text, so the tab before the inner newline stays.
  const Case cases[] = {
      {"line break", "<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t></w:r></w:p>", "a\nb"},
      {"tab character and tab stop give one tab",
       "<w:p><w:pPr><w:tabs><w:tab w:val=\"left\" w:pos=\"10\"/></w:tabs></w:pPr>"
       "<w:r><w:t>x</w:t><w:tab/><w:tab/><w:t>y</w:t></w:r></w:p>",
       "x\ty"},
      {"tab at the start of the text", "<w:p><w:r><w:tab/><w:t>x</w:t></w:r></w:p>", "x"},
      {"table row of two cells",
       "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>A</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>B</w:t></w:r></w:p>"
       "</w:tc></w:tr></w:tbl><w:p><w:r><w:t>end</w:t></w:r></w:p>",
       "A\tB\t\nend"},
      {"empty cells add no tab",
       "<w:tbl><w:tr><w:tc><w:p/></w:tc><w:tc><w:p><w:r><w:t>B</w:t></w:r></w:p></w:tc><w:tc><w:p/></w:tc></w:tr></w:tbl>"
       "<w:p><w:r><w:t>z</w:t></w:r></w:p>",
       "B\t\nz"},
      {"references", "<w:p><w:r><w:t>&lt;&#65;&#x42;&amp;&quot;&apos;&gt;</w:t></w:r></w:p>", "<AB&\"'>"},
      {"text outside t, comments, CDATA and instructions",
       "<w:p><w:r><w:instrText>HYPERLINK</w:instrText><!-- <w:t>no</w:t> --><w:t>a<![CDATA[b]]>c</w:t>"
       "<?pi <w:t>no</w:t>?></w:r></w:p>",
       "ac"},
      {"whitespace trimmed", "<w:p><w:r><w:t xml:space=\"preserve\">  x  </w:t></w:r></w:p><w:p/>", "x"},
      {"unknown entity", "<w:p><w:r><w:t>&nbsp;</w:t></w:r></w:p>", "error: Unknown XML entity: nbsp"},
      {"unknown entity outside t is not read", "<w:p><w:r><w:x>&nbsp;</w:x><w:t>y</w:t></w:r></w:p>", "y"},
      {"invalid character reference", "<w:p><w:r><w:t>&#0;</w:t></w:r></w:p>", "error: Invalid character reference &#0;"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(extract_tagged_text(word(c.body), kLines, kCells)), c.expected) << c.name;
  }
  // The byte position varies with the wrapper that word adds, so just the start of the message is
  // compared.
  const auto mismatched = extract_tagged_text(word("<w:p><w:t>a</w:p></w:t>"), kLines, kCells);
  ASSERT_FALSE(mismatched.ok());
  EXPECT_TRUE(mismatched.error().starts_with("Expected </w:t>, found </w:p> at byte ")) << mismatched.error();
  // The first input ends with its elements still open, the second inside an attribute value that
  // has no closing quote.
  EXPECT_FALSE(extract_tagged_text("<a><b>", kLines, kCells).ok());
  EXPECT_FALSE(extract_tagged_text("<a x=\"1></a>", kLines, kCells).ok());
}

TEST(OfficeText, SeparatorsNeverDouble) {
  struct Case {
    std::string text;
    char separator;
    std::string expected;
  };
  // A tab removes a newline at the end before it is added, while a newline leaves a tab in place.
  // Nothing is added to empty text, so "\n" followed by a tab ends up empty: the newline goes and
  // no text is left to separate.
  const Case cases[] = {
      {"", '\t', ""},      {"a", '\t', "a\t"},   {"a\n", '\t', "a\t"}, {"\n", '\t', ""},
      {"a\t", '\t', "a\t"}, {"a\t\n", '\t', "a\t"}, {"", '\n', ""},      {"a", '\n', "a\n"},
      {"a\n", '\n', "a\n"}, {"a\t", '\n', "a\t\n"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    ASSERT_TRUE(push_separator(text, c.separator).ok());
    // The separator is printed as its number, 9 or 10, because the character itself would be
    // invisible in the message.
    EXPECT_EQ(text, c.expected) << "[" << c.text << "] + " << int(c.separator);
  }
  // Text already at the cap has no room for a separator; one byte below, the separator fills it
  // exactly.
  std::string full(kOutputCap, 'a');
  EXPECT_EQ(push_separator(full, '\n').error(), kTooMuchText);
  std::string almost(kOutputCap - 1, 'a');
  EXPECT_TRUE(push_separator(almost, '\n').ok());
  EXPECT_EQ(almost.size(), kOutputCap);
}

TEST(OfficeText, WorkbookCellsAndRows) {
  // In the third row the cell without content and the cell with an empty value add no tab, which
  // leaves "a\tc". The index "+1" is read as 1, and the last row, having no cells, adds no line.
  const std::string sheet =
      "<worksheet><sheetData><row><c><v>1</v></c><c><v>2</v></c></row><row><c><v>3</v></c><c><v>4</v></c></row>"
      "<row><c t=\"inlineStr\"><is><t>a</t></is></c><c/><c><v></v></c><c t=\"str\"><v>c</v></c></row>"
      "<row><c t=\"s\"><v>+1</v></c></row><row></row></sheetData></worksheet>";
  // Index 1 is split into two runs that must join to "one". The empty item keeps index 2, so
  // "three" stays at index 3.
  const std::string strings = "<sst><si><t>zero</t></si><si><r><t>o</t></r><r><t>ne</t></r></si><si/><si><t>three</t></si></sst>";
  EXPECT_EQ(outcome(extract_xlsx(make_zip({{"xl/sharedStrings.xml", strings}, {"xl/worksheets/sheet1.xml", sheet}}))),
            "Sheet 1\n1\t2\n3\t4\na\tc\none");
  struct Case {
    std::string value;
    bool valid;
  };
  // The list has indexes 0 to 3, so 4 is the first one out of range. A minus sign, an empty value,
  // trailing letters and a number too long for 64 bits are refused with the same error.
  for (const Case& c : std::initializer_list<Case>{{"2", true}, {"4", false}, {"-1", false}, {"", false}, {"1a", false},
                                                   {"99999999999999999999999", false}}) {
    const std::string one = "<worksheet><sheetData><row><c t=\"s\"><v>" + c.value + "</v></c><c><v>x</v></c></row>"
                            "</sheetData></worksheet>";
    const auto text = extract_xlsx(make_zip({{"xl/sharedStrings.xml", strings}, {"xl/worksheets/sheet1.xml", one}}));
    if (c.valid) {
      EXPECT_EQ(outcome(text), "Sheet 1\nx") << c.value;  // the empty string adds nothing, yet has its index
    } else {
      EXPECT_EQ(outcome(text), "error: " + std::string(kInvalidSharedString)) << c.value;
    }
  }
}

TEST(OfficeText, DocumentLevelRefusals) {
  EXPECT_EQ(outcome(extract_docx(make_zip({{"word/document.xml", word("<w:p><w:t> </w:t></w:p>")}}))),
            "error: " + std::string(kNoWordText));
  // A relationship file lies in a folder below the slides and must not count as a slide.
  EXPECT_EQ(outcome(extract_pptx(make_zip({{"ppt/slides/_rels/slide1.xml.rels", ""}}))),
            "error: " + std::string(kNoSlides));
  EXPECT_EQ(outcome(extract_xlsx(make_zip({{"xl/sharedStrings.xml", "<sst/>"}}))), "error: " + std::string(kNoSheets));
  // The first header ends with a newline, no text follows, and a blank line separates the slides,
  // which gives three newlines in a row.
  EXPECT_EQ(outcome(extract_pptx(make_zip({{"ppt/slides/slide1.xml", "<p:sld/>"}, {"ppt/slides/slide2.xml", "<p:sld/>"}}))),
            "Slide 1\n\n\nSlide 2");  // a slide without text keeps its header
  const std::string not_zip = "PK this is not an archive";
  const std::string opened = outcome(extract_docx(not_zip));
  EXPECT_TRUE(opened.starts_with("error: " + std::string(kInvalidDocument))) << opened;
  // The longer message shows that a detail follows the fixed text.
  EXPECT_GT(opened.size(), ("error: " + std::string(kInvalidDocument)).size());
  // E9 is é in Latin-1, but in UTF-8 it would need two more bytes after it, so the entry must be
  // refused and not guessed at.
  const std::string latin1 = outcome(extract_docx(make_zip({{"word/document.xml", "<w:t>\xE9</w:t>"}})));
  EXPECT_TRUE(latin1.starts_with("error: Could not read word/document.xml: invalid utf-8")) << latin1;
}

TEST(OfficeText, BudgetsBoundEveryEntryAndTheWholeDocument) {
#ifdef __SANITIZE_THREAD__
  // Archives of tens of mebibytes read on one thread: a minute under ThreadSanitizer with nothing
  // to check. The AddressSanitizer runner runs it.
  GTEST_SKIP() << "single-threaded";
#endif
  // One entry above 16 MiB.
  const std::string large(kEntryCap + 1, ' ');
  EXPECT_EQ(outcome(extract_docx(make_zip({{"word/document.xml", large}}))), "error: " + std::string(kTooMuchText));
  // Exactly 16 MiB is read.
  std::string at_cap = word("<w:p><w:t>ok</w:t></w:p>");
  // The padding is white space after the root element, which changes the entry's size but not its
  // text.
  at_cap.resize(kEntryCap, ' ');
  EXPECT_EQ(outcome(extract_docx(make_zip({{"word/document.xml", at_cap}}))), "ok");
  // Three sheets of 12 MiB each: the third finds less than its size left of the 32 MiB.
  std::string sheet = "<worksheet><sheetData><row><c><v>1</v></c></row></sheetData></worksheet>";
  // Two sheets use 24 MiB and leave 8, less than the 12 the third needs. Each is below the limit
  // for one entry, so only the sum can cause the refusal.
  sheet.resize(12u << 20, ' ');
  EXPECT_EQ(outcome(extract_xlsx(make_zip({{"xl/worksheets/sheet1.xml", sheet},
                                           {"xl/worksheets/sheet2.xml", sheet},
                                           {"xl/worksheets/sheet3.xml", sheet}}))),
            "error: " + std::string(kTooMuchText));
  EXPECT_EQ(outcome(extract_xlsx(make_zip({{"xl/worksheets/sheet1.xml", sheet}, {"xl/worksheets/sheet2.xml", sheet}}))),
            "Sheet 1\n1\n\nSheet 2\n1");
  // More than 4 MiB of text.
  const std::string text = word("<w:p><w:t>" + std::string(kOutputCap + 1, 'x') + "</w:t></w:p>");
  EXPECT_EQ(outcome(extract_docx(make_zip({{"word/document.xml", text}}))), "error: " + std::string(kTooMuchText));
}

TEST(OfficeText, ZipBombStopsAtItsDeclaredSizeWithinBoundedMemory) {
  if (test_support::fork_may_deadlock()) GTEST_SKIP() << "forking here could hang under the sanitizer";
  const std::string bomb = fixture("bomb.docx");
  // The address space limit applies to a whole process, so it is set in a child and ends with it.
  // The fixture is read before the fork, outside the limit.
  const std::string result = test_support::run_in_child([&] {
    // 32 MiB more than now: the 100 MB the entry inflates to can never fit.
    rlimit limit{};
    ::getrlimit(RLIMIT_AS, &limit);
    // The first field of statm is the size of the address space in pages; if it can't be read,
    // zero stays and the cap is 32 MiB in total.
    unsigned long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
      std::fclose(statm);
    }
    // With pages of 4096 bytes, 10,000 pages give 40,960,000 + 33,554,432 = 74,514,432 bytes.
    const rlim_t cap = static_cast<rlim_t>(pages) * 4096 + (rlim_t{32} << 20);
    limit.rlim_cur = cap;
    ::setrlimit(RLIMIT_AS, &limit);
    return outcome(extract_docx(bomb));
  });
  EXPECT_EQ(result, "error: " + std::string(kTooMuchText));
}

TEST(XmlReader, DocumentTypesAreSkippedUnread) {
  // The "]>" inside the comment must not end the document type, nor the quoted ">" the start tag.
  xml::Reader reader("<!DOCTYPE a [<!ENTITY e SYSTEM \"/etc/passwd\"> <!-- ]> --> ]><a x='>'>&e;</a>");
  auto start = reader.next();
  ASSERT_TRUE(start.ok()) << start.error();
  EXPECT_EQ(start->kind, xml::EventKind::kStart);
  EXPECT_EQ(start->name, "a");
  EXPECT_EQ((*xml::attributes(start->text))[0].raw_value, ">");
  const auto reference = reader.next();
  EXPECT_EQ(reference->kind, xml::EventKind::kReference);
  // The document type does declare e, but as its declarations are skipped, the name stays unknown.
  // The error appears on decoding, not on reading the event.
  EXPECT_EQ(xml::decoded_reference(reference->text).error(), "Unknown XML entity: e");
  EXPECT_EQ(reader.next()->kind, xml::EventKind::kEnd);
  EXPECT_EQ(reader.next()->kind, xml::EventKind::kEndOfDocument);
}

}  // namespace
}  // namespace kestro::context::office_text
