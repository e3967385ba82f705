/*
 * Splits XML text into events in a single forward pass, building no tree. next() looks at the
 * character at pos_ and takes a text run, a reference or, through markup(), one whole construct.
 * markup() pushes each opened name on open_ and pops it at the matching closing tag, so nesting
 * faults surface as they are read. Events hold views into the input; a tag's attributes are only
 * delimited here, and attributes() and unescape() take them apart when a caller wants them.
 */
#include "src/context/xml_reader.h"

#include <cstdint>

#include "base/text/utf8.h"

namespace kestro::context::xml {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A slash ends a name so that "<br/>" yields "br", and '=' does so for attribute names. Stopping
// at '<' lets markup() refuse "<a<b>" instead of taking "a<b" as the name.
bool ends_name(char c) { return is_space(c) || c == '/' || c == '>' || c == '=' || c == '<'; }

}  // namespace

// Reports pos_ as it stands at the call, counted from zero, so a caller must have pos_ on the
// faulty byte before failing.
Err<std::string> Reader::fail(std::string_view what) const {
  return Err(std::string(what) + " at byte " + std::to_string(pos_));
}

// Callers step over the opening characters first, so "<!-->" does not close itself. On failure
// pos_ stays at the start of the content.
Status Reader::skip_until(std::string_view terminator, std::string_view what) {
  const std::size_t end = input_.find(terminator, pos_);
  if (end == std::string_view::npos) return fail(std::string("Unexpected end of document inside ") + std::string(what));
  pos_ = end + terminator.size();
  return {};
}

// <!DOCTYPE ...> with its internal subset, skipped as text: quoted strings, comments and bracket
// nesting only decide where it ends.
Status Reader::skip_document_type() {
  int depth = 0;
  while (pos_ < input_.size()) {
    const char c = input_[pos_];
    if (c == '"' || c == '\'') {
      // A quoted string is jumped whole, so a '>' or ']' in an entity value cannot end the
      // declaration. Without a closing quote, pos_ stays on the opening one for the error.
      const std::size_t close = input_.find(c, pos_ + 1);
      if (close == std::string_view::npos) break;
      pos_ = close + 1;
      continue;
    }
    // Comments must be stepped over as a unit: the apostrophe in "<!-- don't -->" would otherwise
    // open a quoted string.
    if (input_.substr(pos_).starts_with("<!--")) {
      pos_ += 4;
      KESTRO_TRY(skip_until("-->", "a comment"));
      continue;
    }
    ++pos_;
    // In "<!DOCTYPE a [<!ENTITY b "c">]>" the first '>' is met at depth 1 and passed over; ']'
    // brings the depth back to 0, and the last '>' ends the declaration.
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
    if (c == '>' && depth == 0) return {};
  }
  return fail("Unexpected end of document inside a document type declaration");
}

Result<Event> Reader::next() {
  while (pos_ < input_.size()) {
    const char c = input_[pos_];
    if (c == '<') {
      auto event = KESTRO_TRY(markup());
      // Reading on here means that text around a comment arrives in pieces: "a<!-- b -->c" gives
      // the text events "a" and "c".
      if (event.kind == EventKind::kEndOfDocument) continue;  // skipped markup
      return event;
    }
    if (c == '&') {
      const std::size_t start = pos_ + 1;
      std::size_t end = start;
      // Stopping at a space, '<' or '&' makes a bare ampersand, as in "a & b;", fail here rather
      // than run on to a later semicolon.
      while (end < input_.size() && input_[end] != ';' && input_[end] != '<' && input_[end] != '&' &&
             !is_space(input_[end])) {
        ++end;
      }
      if (end >= input_.size() || input_[end] != ';' || end == start) {
        return fail("Unterminated or empty reference");
      }
      pos_ = end + 1;
      return Event{EventKind::kReference, {}, input_.substr(start, end - start)};
    }
    // The current character is neither '<' nor '&', so the run holds at least one byte and the
    // reader advances.
    const std::size_t start = pos_;
    while (pos_ < input_.size() && input_[pos_] != '<' && input_[pos_] != '&') ++pos_;
    return Event{EventKind::kText, {}, input_.substr(start, pos_ - start)};
  }
  if (!open_.empty()) {
    return fail("Unexpected end of document: element <" + std::string(open_.back()) + "> is not closed");
  }
  return Event{};
}

// Markup at pos_ (a '<'). Skipped constructs come back as kEndOfDocument.
Result<Event> Reader::markup() {
  const std::string_view rest = input_.substr(pos_);
  if (rest.starts_with("<!--")) {
    pos_ += 4;
    KESTRO_TRY(skip_until("-->", "a comment"));
    return Event{};
  }
  if (rest.starts_with("<![CDATA[")) {
    pos_ += 9;
    KESTRO_TRY(skip_until("]]>", "a CDATA section"));
    return Event{};
  }
  if (rest.starts_with("<?")) {
    pos_ += 2;
    KESTRO_TRY(skip_until("?>", "a processing instruction"));
    return Event{};
  }
  if (rest.starts_with("<!DOCTYPE")) {
    pos_ += 9;
    KESTRO_TRY(skip_document_type());
    return Event{};
  }
  // Must follow the comment, CDATA and DOCTYPE tests, because all three begin with this shorter
  // prefix.
  if (rest.starts_with("<!")) return fail("Unexpected markup declaration");

  const bool closing = rest.starts_with("</");
  const std::size_t tag_start = pos_;
  pos_ += closing ? 2 : 1;
  const std::size_t name_start = pos_;
  while (pos_ < input_.size() && !ends_name(input_[pos_])) ++pos_;
  const std::string_view name = input_.substr(name_start, pos_ - name_start);
  if (name.empty()) return fail("Expected an element name");

  if (closing) {
    while (pos_ < input_.size() && is_space(input_[pos_])) ++pos_;
    if (pos_ >= input_.size() || input_[pos_] != '>') return fail("Expected '>' to end a closing tag");
    ++pos_;
    if (open_.empty() || open_.back() != name) pos_ = tag_start;  // faults point at the tag
    // The empty stack is ruled out first, since back() below needs at least one open element.
    if (open_.empty()) return fail("Closing tag </" + std::string(name) + "> without an opening tag");
    if (open_.back() != name) {
      return fail("Expected </" + std::string(open_.back()) + ">, found </" + std::string(name) + ">");
    }
    open_.pop_back();
    return Event{EventKind::kEnd, name, {}};
  }

  // Attributes: the tag ends at the first '>' outside a quoted value.
  const std::size_t attributes_start = pos_;
  while (pos_ < input_.size()) {
    const char c = input_[pos_];
    if (c == '"' || c == '\'') {
      const std::size_t close = input_.find(c, pos_ + 1);
      if (close == std::string_view::npos) break;
      pos_ = close + 1;
      continue;
    }
    if (c == '<') return fail("Unexpected '<' inside a tag");
    if (c == '>') {
      // For "<a b="c"/>" the attributes start at 2 and '>' is at 9; the slash at 8 marks the
      // element empty and is cut off, leaving " b="c"".
      const bool empty = pos_ > attributes_start && input_[pos_ - 1] == '/';
      const std::size_t attributes_end = empty ? pos_ - 1 : pos_;
      const std::string_view raw = input_.substr(attributes_start, attributes_end - attributes_start);
      ++pos_;
      // An empty element is not pushed on open_, and no kEnd follows it; callers must treat this
      // event as both start and end.
      if (empty) return Event{EventKind::kEmpty, name, raw};
      open_.push_back(name);
      return Event{EventKind::kStart, name, raw};
    }
    ++pos_;
  }
  return fail("Unexpected end of document inside a tag");
}

std::string_view local_name(std::string_view qualified) {
  const std::size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// Repeats name, '=', quoted value until only spaces remain, so blank input gives an empty list.
// Repeated names are all kept, and the results are views into `raw`.
Result<std::vector<Attribute>> attributes(std::string_view raw) {
  std::vector<Attribute> result;
  std::size_t pos = 0;
  while (true) {
    while (pos < raw.size() && is_space(raw[pos])) ++pos;
    if (pos >= raw.size()) return result;
    const std::size_t name_start = pos;
    while (pos < raw.size() && !ends_name(raw[pos])) ++pos;
    const std::string_view name = raw.substr(name_start, pos - name_start);
    while (pos < raw.size() && is_space(raw[pos])) ++pos;
    if (name.empty() || pos >= raw.size() || raw[pos] != '=') {
      return Err(std::string("Malformed attribute in a tag"));
    }
    ++pos;
    while (pos < raw.size() && is_space(raw[pos])) ++pos;
    if (pos >= raw.size() || (raw[pos] != '"' && raw[pos] != '\'')) {
      return Err(std::string("Attribute value without quotes"));
    }
    const char quote = raw[pos];
    const std::size_t close = raw.find(quote, pos + 1);
    if (close == std::string_view::npos) return Err(std::string("Unterminated attribute value"));
    // The length leaves out both quotes: for "" the closing quote is at pos + 1, which gives 0.
    result.push_back(Attribute{name, raw.substr(pos + 1, close - pos - 1)});
    pos = close + 1;
  }
}

// Needs no decoding, because next() ends a text run at '&' and reports references separately.
std::string_view decoded_text(const Event& event) { return event.text; }

Result<std::string> decoded_reference(std::string_view name) {
  if (name == "lt") return std::string("<");
  if (name == "gt") return std::string(">");
  if (name == "amp") return std::string("&");
  if (name == "apos") return std::string("'");
  if (name == "quot") return std::string("\"");
  if (!name.starts_with('#')) return Err(std::string(kUnknownEntity) + std::string(name));
  std::string_view digits = name.substr(1);
  int base = 10;
  // Only a lowercase x selects hexadecimal; "#X41" is read as decimal and fails at the X.
  if (digits.starts_with('x')) {
    base = 16;
    digits.remove_prefix(1);
  }
  std::uint32_t value = 0;
  bool valid = !digits.empty();
  for (char c : digits) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    // Checking the value before it grows prevents overflow: at most 0x10FFFF times 16 plus 15
    // still fits 32 bits. The last digit can pass the limit, so the range is tested again after
    // the loop.
    if (digit < 0 || value > 0x10FFFF) {
      valid = false;
      break;
    }
    // For "#x41" the value goes from 4 to 4 * 16 + 1 = 65, the letter A.
    value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(digit);
  }
  // Surrogate halves are not characters and have no valid UTF-8 form; zero would put a NUL into
  // the text.
  if (!valid || value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return Err("Invalid character reference &" + std::string(name) + ";");
  }
  std::string out;
  text::append_utf8(out, static_cast<char32_t>(value));
  return out;
}

// Each replacement goes straight to `out` and is not scanned again, so "&amp;lt;" becomes "&lt;"
// and not "<".
Result<std::string> unescape(std::string_view raw) {
  std::string out;
  std::size_t pos = 0;
  while (pos < raw.size()) {
    const std::size_t amp = raw.find('&', pos);
    out.append(raw.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos));
    if (amp == std::string_view::npos) break;
    const std::size_t semicolon = raw.find(';', amp);
    if (semicolon == std::string_view::npos) return Err(std::string("Unterminated or empty reference"));
    out += KESTRO_TRY(decoded_reference(raw.substr(amp + 1, semicolon - amp - 1)));
    pos = semicolon + 1;
  }
  return out;
}

}  // namespace kestro::context::xml
