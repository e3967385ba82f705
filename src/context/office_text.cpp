/*
 * Extracts plain text from Word, PowerPoint and Excel documents, which are zip archives of XML
 * entries. Each extractor opens the archive, inflates the entries it needs through read_entry and
 * turns the XML events into text with tabs and line feeds. Two limits run through the code: a read
 * budget, passed by reference and shared by all entries of one document, bounds the inflated
 * bytes, and the output cap bounds the text. The input bytes are not copied when the archive is
 * opened, so they must stay alive as long as the archive is used.
 */
#include "src/context/office_text.h"

#include <zip.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "src/context/xml_reader.h"

namespace kestro::context::office_text {

// Owns the open zip. The shared pointer made in archive closes it with the last owner, and
// discarding releases it without writing anything back.
struct Archive::Handle {
  zip_t* zip = nullptr;
  ~Handle() {
    if (zip != nullptr) zip_discard(zip);
  }
};

namespace {

// Appends `piece` when the text has room for it under the output cap.
Status append_limited(std::string& text, std::string_view piece) {
  // The comparison comes first because the unsigned subtraction would wrap around. A piece goes in
  // whole or not at all.
  const std::size_t room = text.size() >= kOutputCap ? 0 : kOutputCap - text.size();
  if (room < piece.size()) return Err(kTooMuchText);
  text.append(piece);
  return {};
}

// Closes the entry on each way out of read_entry, which builds this only after the entry was
// opened.
struct ZipFile {
  zip_file_t* file;
  ~ZipFile() { zip_fclose(file); }
};

// The number between prefix and ".xml": decimal digits with an optional leading "+"; anything
// else sorts last.
std::uint64_t entry_number(std::string_view digits) {
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint64_t>::max();
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return kLast;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return kLast;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // The limit is rearranged so that the test itself cannot overflow: it holds exactly when value
    // * 10 + digit would exceed the maximum.
    if (value > (kLast - digit) / 10) return kLast;
    value = value * 10 + digit;
  }
  return value;
}

// An index into the shared strings: an optional "+", decimal digits, no overflow.
std::optional<std::size_t> shared_index(std::string_view digits, std::size_t count) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // With three strings "2" is the last valid index and "3" is refused.
  if (value >= count) return std::nullopt;
  return static_cast<std::size_t>(value);
}

bool is_one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Appends a text or reference event to `out`.
Status append_character_data(const xml::Event& event, std::string& out, bool limited) {
  // The cap applies only where the target is the output itself. Shared strings and cell values are
  // collected without it and are checked when append_sheet copies them into the text.
  if (event.kind == xml::EventKind::kText) {
    const std::string_view text = xml::decoded_text(event);
    if (limited) return append_limited(out, text);
    out.append(text);
    return {};
  }
  const std::string decoded = KESTRO_TRY(xml::decoded_reference(event.text));
  if (limited) return append_limited(out, decoded);
  out.append(decoded);
  return {};
}

std::string trimmed(std::string_view text) { return std::string(text::trim(text)); }

// The position in the returned list is the index that cells refer to, so each string item must add
// exactly one element, even an empty one.
Result<std::vector<std::string>> shared_strings(const Archive& archive, std::uint64_t& budget) {
  std::vector<std::string> strings;
  constexpr std::string_view kEntry = "xl/sharedStrings.xml";
  // A workbook may have no shared strings, so a missing entry gives an empty list here, where
  // read_entry would report an error.
  if (zip_name_locate(archive.handle().zip, std::string(kEntry).c_str(), 0) < 0) return strings;
  const std::string xml_text = KESTRO_TRY(read_entry(archive, kEntry, budget));
  xml::Reader reader(xml_text);
  std::string current;
  bool in_text = false;
  while (true) {
    const xml::Event event = KESTRO_TRY(reader.next());
    if (event.kind == xml::EventKind::kEndOfDocument) break;
    const std::string_view local = xml::local_name(event.name);
    switch (event.kind) {
      case xml::EventKind::kStart:
        if (local == "si") current.clear();
        // An item may hold several text elements, for example one for each formatted run; they are
        // joined in the same string. Text outside them is ignored.
        if (local == "t") in_text = true;
        break;
      case xml::EventKind::kEnd:
        if (local == "t") in_text = false;
        if (local == "si") {
          strings.push_back(std::move(current));
          // A moved-from string has no guaranteed content, so it is cleared before it is used
          // again.
          current.clear();
        }
        break;
      case xml::EventKind::kEmpty:
        // <si/> is an empty string that still takes its index.
        if (local == "si") strings.emplace_back();
        break;
      case xml::EventKind::kText:
      case xml::EventKind::kReference:
        if (in_text) KESTRO_TRY(append_character_data(event, current, false));
        break;
      default:
        break;
    }
  }
  return strings;
}

// Tells whether a cell's value is an index into the shared strings. Attributes that cannot be read
// count as no, and the value is then taken literally.
bool is_shared_string_cell(std::string_view raw_attributes) {
  auto attributes = xml::attributes(raw_attributes);
  if (!attributes.ok()) return false;
  for (const xml::Attribute& attribute : *attributes) {
    if (xml::local_name(attribute.name) == "t") return attribute.raw_value == "s";
  }
  return false;
}

// One worksheet's cells appended to `text`: tabs between the cells of a row, a line feed after
// each row with text.
Status append_sheet(std::string_view xml_text, const std::vector<std::string>& strings, std::string& text,
                    std::size_t header_end) {
  // The caller passes the text length just behind the sheet header as header_end, so the trimming
  // at the end stops there and cannot remove the header's own line feed.
  xml::Reader reader(xml_text);
  std::string value;
  bool shared = false;
  bool collecting = false;
  bool row_has_text = false;
  while (true) {
    const xml::Event event = KESTRO_TRY(reader.next());
    if (event.kind == xml::EventKind::kEndOfDocument) break;
    const std::string_view local = xml::local_name(event.name);
    switch (event.kind) {
      case xml::EventKind::kStart:
        if (local == "c") {
          value.clear();
          shared = is_shared_string_cell(event.text);
        } else if (local == "t" || local == "v") {
          // Collects stored values and inline text. A formula stands in another element, so only
          // its stored result is written.
          collecting = true;
        } else if (local == "row") {
          row_has_text = false;
        }
        break;
      case xml::EventKind::kEnd:
        if (local == "t" || local == "v") {
          collecting = false;
        } else if (local == "c") {
          std::string_view cell = value;
          if (shared) {
            const auto index = shared_index(value, strings.size());
            // One index that is not a number or is out of range fails the whole document.
            if (!index) return Err(kInvalidSharedString);
            cell = strings[*index];
          }
          // Empty cells leave no tab, so columns are not kept in line: "x", an empty cell and "y"
          // give "x", one tab and "y".
          if (cell.empty()) break;
          if (row_has_text) KESTRO_TRY(append_limited(text, "\t"));
          KESTRO_TRY(append_limited(text, cell));
          row_has_text = true;
        } else if (local == "row") {
          // A cell's own text may already end in a line feed; no second one is added then.
          if (row_has_text && !text.ends_with('\n')) KESTRO_TRY(append_limited(text, "\n"));
          row_has_text = false;
        }
        break;
      case xml::EventKind::kText:
      case xml::EventKind::kReference:
        if (collecting) KESTRO_TRY(append_character_data(event, value, false));
        break;
      default:
        break;
    }
  }
  while (text.size() > header_end && (text.back() == '\t' || text.back() == '\n')) text.pop_back();
  return {};
}

// True when a line other than the sheet headers holds text.
bool has_cell_text(std::string_view text) {
  // The result holds a header for each sheet even when all cells are empty, so testing it for
  // emptiness would not be enough.
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && !line.starts_with("Sheet ")) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace

Result<Archive> archive(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which remains the caller's.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    // The message is copied before the error is released, because its text belongs to the error
    // object.
    std::string message = std::string(kInvalidDocument) + zip_error_strerror(&error);
    zip_error_fini(&error);
    return Err(std::move(message));
  }
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY, &error);
  if (zip == nullptr) {
    // A failed open leaves the source with the caller, who must free it. After a successful open
    // the zip owns it.
    zip_source_free(source);
    std::string message = std::string(kInvalidDocument) + zip_error_strerror(&error);
    zip_error_fini(&error);
    return Err(std::move(message));
  }
  zip_error_fini(&error);
  auto handle = std::make_shared<Archive::Handle>();
  handle->zip = zip;
  return Archive(std::move(handle));
}

// The budget goes in and out: it is lowered by the bytes read, so later entries of the same
// document get only what is left.
Result<std::string> read_entry(const Archive& archive, std::string_view name, std::uint64_t& budget) {
  zip_t* zip = archive.handle().zip;
  const std::string entry(name);
  const zip_int64_t index = zip_name_locate(zip, entry.c_str(), 0);
  zip_file_t* opened = index < 0 ? nullptr : zip_fopen_index(zip, static_cast<zip_uint64_t>(index), 0);
  if (opened == nullptr) return Err(std::string(kMissingEntry) + entry);
  ZipFile file{opened};

  const std::uint64_t allowance = std::min(budget, kEntryCap);
  zip_stat_t stat;
  zip_stat_init(&stat);
  // An entry that does not declare its size is refused, since the checks below depend on that
  // size.
  if (zip_stat_index(zip, static_cast<zip_uint64_t>(index), 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
    return Err(std::string(kCouldNotRead) + entry + ": " + zip_strerror(zip));
  }
  // Refuses by the declared size before anything is inflated.
  if (stat.size > allowance) return Err(kTooMuchText);

  // At most one byte past the allowance, and never past what the entry declares: data beyond its
  // declared size is a lying entry, stopped before it can inflate any further.
  const std::uint64_t limit = std::min(allowance, static_cast<std::uint64_t>(stat.size)) + 1;
  std::string bytes;
  std::array<char, 64 * 1024> chunk;
  std::size_t total = 0;
  while (total < limit) {
    const std::uint64_t want = std::min<std::uint64_t>(chunk.size(), limit - total);
    const zip_int64_t got = zip_fread(file.file, chunk.data(), want);
    if (got < 0) return Err(std::string(kCouldNotRead) + entry + ": " + zip_file_strerror(file.file));
    if (got == 0) break;
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
    total += static_cast<std::size_t>(got);
  }
  // The loop may read one byte too many on purpose, to show that there is more. For an entry
  // declaring 100 bytes with an allowance of 1000 the limit is 101, and a 101st byte ends up here.
  if (total > stat.size || total > allowance) return Err(kTooMuchText);
  budget -= total;

  // The whole entry is checked before it is returned, so the XML reader is given only valid UTF-8.
  auto valid = text::validate_utf8(bytes);
  if (!valid.ok()) return Err(std::string(kCouldNotRead) + entry + ": " + valid.error());
  return bytes;
}

std::vector<std::string> numbered_entry_names(const Archive& archive, std::string_view prefix) {
  zip_t* zip = archive.handle().zip;
  std::vector<std::pair<std::uint64_t, std::string>> found;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    // libzip hands out names that are not UTF-8 decoded from code page 437.
    const char* raw = zip_get_name(zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (raw == nullptr) continue;
    std::string name = text::to_utf8_lossy(raw);
    // The length test keeps prefix and suffix from overlapping and the subtraction below from
    // wrapping. For the slide prefix, "ppt/slides/slide12.xml" leaves "12".
    if (!name.starts_with(prefix) || !name.ends_with(".xml") || name.size() < prefix.size() + 4) continue;
    const std::string_view middle = std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
    // The middle part is a view into the name. This works because the number is computed before
    // the name is actually moved, inside the call.
    found.emplace_back(entry_number(middle), std::move(name));
  }
  // Sorts by number, so slide 2 comes before slide 10, which plain text order would reverse. Names
  // with equal numbers keep their order in the archive.
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> names;
  names.reserve(found.size());
  for (auto& entry : found) names.push_back(std::move(entry.second));
  return names;
}

// Keeps separators from piling up. A tab takes the place of a line feed just before it: a table
// cell usually ends with a paragraph, so "A" and a line feed become "A" and a tab, and the next
// cell stays on the same line. Nothing is written at the start of the text.
Status push_separator(std::string& text, char separator) {
  if (separator == '\t') {
    if (text.empty()) return {};
    if (text.ends_with('\n')) text.pop_back();
    if (text.empty() || text.ends_with('\t')) return {};
    return append_limited(text, "\t");
  }
  if (text.empty() || text.ends_with('\n')) return {};
  return append_limited(text, "\n");
}

// Collects the content of text elements. The end of a line tag adds a line feed and the end of a
// cell tag a tab, so the caller decides with the two lists how a format is laid out.
Result<std::string> extract_tagged_text(std::string_view xml_text, std::span<const std::string_view> line_tags,
                                        std::span<const std::string_view> cell_tags) {
  xml::Reader reader(xml_text);
  std::string text;
  bool in_text = false;
  // Above zero while inside a list of tab stops, where tab elements are settings and must not
  // write anything.
  std::size_t open_tabs = 0;
  while (true) {
    const xml::Event event = KESTRO_TRY(reader.next());
    if (event.kind == xml::EventKind::kEndOfDocument) break;
    const std::string_view local = xml::local_name(event.name);
    switch (event.kind) {
      case xml::EventKind::kStart:
        if (local == "tabs") ++open_tabs;
        if (local == "t") in_text = true;
        break;
      case xml::EventKind::kEnd:
        // The check keeps the unsigned counter from wrapping below zero.
        if (local == "tabs" && open_tabs > 0) --open_tabs;
        if (local == "t") in_text = false;
        if (is_one_of(local, line_tags)) KESTRO_TRY(push_separator(text, '\n'));
        if (is_one_of(local, cell_tags) && open_tabs == 0) KESTRO_TRY(push_separator(text, '\t'));
        break;
      case xml::EventKind::kEmpty:
        if (local == "br") KESTRO_TRY(push_separator(text, '\n'));
        // A Word tab character; inside a tab-stop list the same element defines a stop instead.
        if (is_one_of(local, cell_tags) && open_tabs == 0 && !text.empty() && !text.ends_with('\t') &&
            !text.ends_with('\n')) {
          // Unlike push_separator, this does not replace a line feed, so a tab at the start of a
          // paragraph is left out and the paragraph break stays.
          KESTRO_TRY(append_limited(text, "\t"));
        }
        break;
      case xml::EventKind::kText:
      case xml::EventKind::kReference:
        if (in_text) KESTRO_TRY(append_character_data(event, text, true));
        break;
      default:
        break;
    }
  }
  return trimmed(text);
}

Result<std::string> extract_docx(std::string_view bytes) {
  const Archive document = KESTRO_TRY(archive(bytes));
  std::uint64_t budget = kReadBudget;
  // Only the main document entry is read, so text kept in other entries, such as headers or
  // footnotes, is not part of the result.
  const std::string xml_text = KESTRO_TRY(read_entry(document, "word/document.xml", budget));
  constexpr std::array<std::string_view, 2> kLineTags = {"p", "tr"};
  constexpr std::array<std::string_view, 2> kCellTags = {"tc", "tab"};
  std::string text = KESTRO_TRY(extract_tagged_text(xml_text, kLineTags, kCellTags));
  if (text.empty()) return Err(kNoWordText);
  return text;
}

Result<std::string> extract_pptx(std::string_view bytes) {
  const Archive document = KESTRO_TRY(archive(bytes));
  const std::vector<std::string> slides = numbered_entry_names(document, "ppt/slides/slide");
  if (slides.empty()) return Err(kNoSlides);
  std::uint64_t budget = kReadBudget;
  constexpr std::array<std::string_view, 1> kLineTags = {"p"};
  std::string text;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const std::string xml_text = KESTRO_TRY(read_entry(document, slides[i], budget));
    // No cell tags are passed, so slides get line feeds but no tabs from table cells.
    const std::string slide = KESTRO_TRY(extract_tagged_text(xml_text, kLineTags, {}));
    // Counts positions in the sorted list, not file numbers: with only slide1.xml and slide3.xml
    // the second one is written as "Slide 2". A slide without text still gets its header.
    KESTRO_TRY(append_limited(text, "Slide " + std::to_string(i + 1) + "\n"));
    KESTRO_TRY(append_limited(text, slide));
    KESTRO_TRY(append_limited(text, "\n\n"));
  }
  return trimmed(text);
}

Result<std::string> extract_xlsx(std::string_view bytes) {
  const Archive document = KESTRO_TRY(archive(bytes));
  std::uint64_t budget = kReadBudget;
  // Read before the sheets, because their cells hold only indexes into this list, and charged to
  // the same budget.
  const std::vector<std::string> strings = KESTRO_TRY(shared_strings(document, budget));
  const std::vector<std::string> sheets = numbered_entry_names(document, "xl/worksheets/sheet");
  if (sheets.empty()) return Err(kNoSheets);
  std::string text;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string xml_text = KESTRO_TRY(read_entry(document, sheets[i], budget));
    KESTRO_TRY(append_limited(text, "Sheet " + std::to_string(i + 1) + "\n"));
    // The length is passed by value and taken before the sheet is appended, so it marks the end of
    // the header written just above.
    KESTRO_TRY(append_sheet(xml_text, strings, text, text.size()));
    KESTRO_TRY(append_limited(text, "\n\n"));
  }
  std::string result = trimmed(text);
  if (!has_cell_text(result)) return Err(kNoCells);
  return result;
}

}  // namespace kestro::context::office_text
