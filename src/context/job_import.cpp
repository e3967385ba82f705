/*
 * Turns the HTML of a job page into the plain text of one posting. extract_with_labels estimates
 * the nesting on the raw markup before it parses, then prefers JobPosting objects in JSON-LD
 * scripts, which posting_text renders as labelled sections, and otherwise reads the text of likely
 * page elements. Either result ends in checked_text, which applies the length limits and turns
 * away bot and login walls. Nodes belong to the Document they were parsed into and must not
 * outlive it. The cancel flag is polled during tree walks and between scripts.
 */
#include "src/context/job_import.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "base/text/ascii.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "src/context/job_context.h"
#include "src/context/job_text.h"

namespace kestro::context::job_import {

namespace {

// Written in lower case because checked_text searches a lower-cased copy of the text.
constexpr std::array<std::string_view, 6> kWallPhrases = {
    "verify you are human", "checking your browser", "enable javascript",
    "access denied",        "just a moment",         "sign in to continue"};

// Relaxed order is enough, since no other data is read on the strength of this flag. A null
// pointer means that the work cannot be cancelled.
bool is_cancelled(const std::atomic<bool>* cancelled) {
  return cancelled != nullptr && cancelled->load(std::memory_order_relaxed);
}

// ---- the nesting estimate

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

using text::ascii_lower;

bool one_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Where a tag that starts at `pos` ends (just after its ">"), quoted attribute values skipped.
std::size_t tag_end(std::string_view html, std::size_t pos, bool& self_closing) {
  // A quote or tag that is never closed runs to the end of the page, which also ends the scan of
  // the caller.
  char quote = 0;
  for (std::size_t i = pos; i < html.size(); ++i) {
    const char c = html[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      // `i > pos` keeps the look-back within the range given: a ">" right at `pos` has no slash
      // before it there.
      self_closing = i > pos && html[i - 1] == '/';
      return i + 1;
    }
  }
  self_closing = false;
  return html.size();
}

struct Tag {
  std::string name;  // lower case
  std::size_t start = 0;  // the position of its "<"
  bool closing = false;
  bool self_closing = false;
};

// Calls fn(tag) for each start and end tag of `html` in order, outside comments and the content
// of raw-text elements (scripts, styles, ...), until fn returns false. A cheap tokenizer, not the
// parser: enough to estimate nesting and to find end tags.
template <class Fn>
void scan_tags(std::string_view html, Fn&& fn) {
  // Each branch moves `pos` forward or returns, so the scan ends on malformed markup too.
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string_view::npos) {
    const std::string_view rest = html.substr(pos);
    if (rest.starts_with("<!--")) {
      // The search starts behind the four characters of the opener. A comment left open swallows
      // the rest of the page.
      const std::size_t end = html.find("-->", pos + 4);
      pos = end == std::string_view::npos ? html.size() : end + 3;
      continue;
    }
    bool self_closing = false;
    // Doctypes and processing instructions are stepped over without a call to `fn`.
    if (rest.size() >= 2 && (rest[1] == '!' || rest[1] == '?')) {
      pos = tag_end(html, pos + 1, self_closing);
      continue;
    }
    const bool closing = rest.size() >= 2 && rest[1] == '/';
    const std::size_t name_start = pos + (closing ? 2 : 1);
    // A "<" without a letter after it, as in "a < b", is plain text; the scan goes on at the next
    // character.
    if (name_start >= html.size() || !ascii_alpha(html[name_start])) {
      ++pos;
      continue;
    }
    Tag tag;
    tag.start = pos;
    tag.closing = closing;
    std::size_t i = name_start;
    while (i < html.size() && (ascii_alpha(html[i]) || (html[i] >= '0' && html[i] <= '9'))) {
      tag.name += ascii_lower(html[i++]);
    }
    pos = tag_end(html, i, self_closing);
    tag.self_closing = self_closing;
    if (!fn(static_cast<const Tag&>(tag))) return;
    if (closing || self_closing ||
        !one_of(tag.name, {"script", "style", "textarea", "title", "xmp", "iframe", "noembed",
                           "noframes", "plaintext"})) {
      continue;
    }
    // Raw text: skip to the element's end tag.
    for (std::size_t end = pos;; end += 2) {
      end = html.find("</", end);
      if (end == std::string_view::npos) return;
      std::size_t j = end + 2;
      std::string name;
      // The bound lets one letter more than the name be read, so "</scripts" gives "scripts" and
      // does not pass for the end of "script".
      while (j < html.size() && ascii_alpha(html[j]) && name.size() <= tag.name.size()) {
        name += ascii_lower(html[j++]);
      }
      if (name == tag.name) {
        // `pos` is left on the "</" itself, so the outer loop reports this end tag as well and the
        // depth count in nests_too_deep comes down again.
        pos = end;
        break;
      }
    }
  }
}

// The parser moves text that ends right at a form's end tag out of the form (it drops the form
// from its open elements before placing the pending text). An empty comment before each such end
// tag places the text first, inside the form; comments give no text.
std::string place_form_text(std::string_view html) {
  std::string out;
  std::size_t copied = 0;
  // "<form>a</form>" becomes "<form>a<!----></form>". scan_tags skips script content, so a
  // "</form>" inside a JSON-LD string is left alone and the JSON stays as it was.
  scan_tags(html, [&](const Tag& tag) {
    if (tag.closing && tag.name == "form") {
      out.append(html.substr(copied, tag.start - copied));
      out += "<!---->";
      copied = tag.start;
    }
    return true;
  });
  // Copies what follows the last form end tag, or the whole input when there is none.
  out.append(html.substr(copied));
  return out;
}

// ---- parsing

struct GumboDeleter {
  // Parsing uses copies of the default options that keep its allocator functions, so freeing with
  // the defaults matches.
  void operator()(GumboOutput* output) const { gumbo_destroy_output(&kGumboDefaultOptions, output); }
};
using Parsed = std::unique_ptr<GumboOutput, GumboDeleter>;

GumboOptions parse_options() {
  GumboOptions options = kGumboDefaultOptions;
  // Gumbo's default keeps every parse error with a copy of the open-element stack: quadratic in
  // time and memory on a page of deeply nested tags.
  options.max_errors = 0;
  return options;
}

// The parse tree points into its source, so the two live together and never move.
struct Document {
  // Members are destroyed in reverse order, so the tree goes before the text it points into.
  std::string source;
  Parsed parsed;
};

std::unique_ptr<Document> parse(std::string_view html, const GumboOptions& options) {
  auto document = std::make_unique<Document>();
  // The source has to be final before the parse: a later change could reallocate it under the
  // tree.
  document->source = place_form_text(html);
  document->parsed.reset(
      gumbo_parse_with_options(&options, document->source.data(), document->source.size()));
  return document;
}

std::unique_ptr<Document> parse_document(std::string_view html) { return parse(html, parse_options()); }

std::unique_ptr<Document> parse_fragment(std::string_view html) {
  GumboOptions options = parse_options();
  // Parses as if inside a body element. The root is then an html element that holds the fragment's
  // nodes, and clean_text can start there.
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  return parse(html, options);
}

// Gumbo gives templates their own node type but stores them as elements, so `v.element` is valid
// for both.
bool is_element(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

// These three kinds share `v.text`. Comments use it as well but are left out on purpose.
bool is_text(const GumboNode* node) {
  return node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE ||
         node->type == GUMBO_NODE_CDATA;
}

// Only for document, element and template nodes; for a text node this would read the wrong member
// of the union.
const GumboVector& children(const GumboNode* node) {
  return node->type == GUMBO_NODE_DOCUMENT ? node->v.document.children : node->v.element.children;
}

// An attribute written without a value gives an empty string, not nullopt, so a bare "hidden"
// counts as present.
std::optional<std::string_view> attribute(const GumboNode* element, const char* name) {
  const GumboAttribute* found = gumbo_get_attribute(&element->v.element.attributes, name);
  if (found == nullptr) return std::nullopt;
  return std::string_view(found->value);
}

// The namespace matters because SVG and MathML content can use the same tag names.
bool is_html(const GumboNode* element, GumboTag tag) {
  return element->v.element.tag == tag && element->v.element.tag_namespace == GUMBO_NAMESPACE_HTML;
}

// Every element below `root` in document order, without recursion. Stops early when `fn`
// returns false.
template <class Fn>
bool for_each_element(const GumboNode* root, const std::atomic<bool>* cancelled, Fn&& fn) {
  std::vector<const GumboNode*> stack = {root};
  while (!stack.empty()) {
    // Cancelling gives the same false as a callback that stops the walk. A callback that always
    // returns true lets the caller read false as cancelled.
    if (is_cancelled(cancelled)) return false;
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (is_element(node) && !fn(node)) return false;
    if (node->type != GUMBO_NODE_DOCUMENT && !is_element(node)) continue;
    const GumboVector& list = children(node);
    // Children are pushed last to first so that the first is popped next, which gives document
    // order. Counting down from `length` to 1 avoids wrapping the unsigned index.
    for (unsigned i = list.length; i > 0; --i) stack.push_back(static_cast<const GumboNode*>(list.data[i - 1]));
  }
  return true;
}

void visit(const GumboNode* element, std::size_t depth, std::string& out) {
  // The recursion is bounded here; text below the limit is left out without an error.
  if (depth > kMaxTextDepth) return;
  // Navigation, forms, scripts and other page furniture are dropped with everything inside them.
  switch (element->v.element.tag) {
    case GUMBO_TAG_NAV:
    case GUMBO_TAG_SVG:
    case GUMBO_TAG_FORM:
    case GUMBO_TAG_STYLE:
    case GUMBO_TAG_SCRIPT:
    case GUMBO_TAG_FOOTER:
    case GUMBO_TAG_HEADER:
    case GUMBO_TAG_BUTTON:
    case GUMBO_TAG_NOSCRIPT:
      return;
    default:
      break;
  }
  if (attribute(element, "hidden")) return;
  // Only the exact value "true" hides an element; a missing attribute compares unequal.
  if (attribute(element, "aria-hidden") == std::optional<std::string_view>("true")) return;
  bool block = false;
  switch (element->v.element.tag) {
    case GUMBO_TAG_P:
    case GUMBO_TAG_H1:
    case GUMBO_TAG_H2:
    case GUMBO_TAG_H3:
    case GUMBO_TAG_H4:
    case GUMBO_TAG_H5:
    case GUMBO_TAG_H6:
    case GUMBO_TAG_LI:
    case GUMBO_TAG_BR:
    case GUMBO_TAG_DIV:
    case GUMBO_TAG_SECTION:
      block = true;
      break;
    default:
      break;
  }
  // Block elements put a line feed on both sides, so "<li>Go</li>" gives "\n- Go\n". The surplus
  // feeds between neighbours disappear when clean_text drops empty lines. Inline elements add
  // nothing.
  if (block) out += '\n';
  if (element->v.element.tag == GUMBO_TAG_LI) out += "- ";
  const GumboVector& list = element->v.element.children;
  for (unsigned i = 0; i < list.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(list.data[i]);
    if (is_element(child)) {
      visit(child, depth + 1, out);
    } else if (is_text(child)) {
      // White-space nodes are copied too, otherwise words in neighbouring inline elements would
      // run together.
      out += child->v.text.text;
    }
  }
  if (block) out += '\n';
}

// The visible text of an HTML fragment; empty for one nested too deep to parse safely.
std::string fragment_text(std::string_view html) {
  // The check of the page does not cover this markup, which sits in JSON strings within scripts
  // that scan_tags skips, so it has to run here before the parse. "<p>Build</p><p>Test</p>" gives
  // "Build\nTest".
  if (nests_too_deep(html)) return {};
  const auto fragment = parse_fragment(html);
  return clean_text(*fragment->parsed->root);
}

// Empty parts are left out together with their separator: "", "a", "b" with "; " gives "a; b".
std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

// A missing key gives a shared null value, so callers can test the type without first testing for
// presence. The reference points into `object` when the key exists.
const json::Value& member(const json::Value& object, std::string_view key) {
  static const json::Value null_value;
  const auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

// Searches through all arrays and objects, so postings inside a wrapping list or graph are found
// as well. The results are pointers into `value`.
void find_jobs_at(const json::Value& value, std::vector<const json::Value*>& out, std::size_t depth) {
  if (depth > kMaxJsonDepth) return;
  if (value.is_array()) {
    for (const json::Value& element : value) find_jobs_at(element, out, depth + 1);
    return;
  }
  if (!value.is_object()) return;
  const json::Value& type = member(value, "@type");
  bool posting = type.is_string() && type.get_ref<const std::string&>() == "JobPosting";
  // JSON-LD allows several types on one object; one of them being JobPosting is enough.
  if (type.is_array()) {
    for (const json::Value& name : type) {
      posting = posting || (name.is_string() && name.get_ref<const std::string&>() == "JobPosting");
    }
  }
  if (posting) {
    out.push_back(&value);
    // The search does not go on below a posting, so one nested inside another is not listed
    // separately.
    return;
  }
  for (const auto& [key, child] : value.items()) find_jobs_at(child, out, depth + 1);
}

// Flattens a JSON value to text. Strings may hold HTML and go through fragment_text; booleans and
// null give nothing, and join then drops them.
std::string structured_at(const json::Value& value, std::size_t depth) {
  if (depth > kMaxJsonDepth) return {};
  if (value.is_number()) return json::write_compact(value);
  if (value.is_string()) return fragment_text(value.get_ref<const std::string&>());
  if (value.is_array()) {
    std::vector<std::string> parts;
    for (const json::Value& element : value) parts.push_back(structured_at(element, depth + 1));
    return join(parts, "; ");
  }
  if (!value.is_object()) return {};
  // Ranges are handled ahead of the general case: minValue 50, maxValue 70 and unitText "YEAR"
  // give "50–70 / YEAR", and without minValue "up to 70 / YEAR".
  if (value.contains("minValue") || value.contains("maxValue")) {
    const std::string low = structured_at(member(value, "minValue"), depth + 1);
    const std::string high = structured_at(member(value, "maxValue"), depth + 1);
    std::string range;
    if (low.empty()) {
      range = "up to " + high;
    } else if (high.empty()) {
      range = "from " + low;
    } else {
      range = low + "\u2013" + high;
    }
    const std::string unit = structured_at(member(value, "unitText"), depth + 1);
    return unit.empty() ? range : range + " / " + unit;
  }
  std::vector<std::string> parts;
  for (const auto& [key, child] : value.items()) {
    // JSON-LD keywords and links say nothing to a reader. A salary with currency "EUR" and a
    // nested range as its value becomes "EUR; 50–70 / YEAR", without its "@type".
    if (key.starts_with('@') || key == "url" || key == "sameAs") continue;
    parts.push_back(structured_at(child, depth + 1));
  }
  return join(parts, "; ");
}

std::string location_at(const json::Value& value, std::size_t depth) {
  if (depth > kMaxJsonDepth) return {};
  if (value.is_object()) {
    // A place is unwrapped to its address, which may itself be a string, an object or a list; the
    // recursion deals with each.
    if (value.contains("address")) return location_at(value["address"], depth + 1);
    const std::string locality = structured_at(member(value, "addressLocality"), depth + 1);
    const std::string region = structured_at(member(value, "addressRegion"), depth + 1);
    const std::string country = structured_at(member(value, "addressCountry"), depth + 1);
    // Covers objects that carry only a name, such as a country in applicantLocationRequirements.
    if (locality.empty() && region.empty() && country.empty()) {
      return structured_at(member(value, "name"), depth + 1);
    }
    // The region only stands in for a missing locality: "Berlin", "BE", "DE" gives "Berlin, DE",
    // and without the locality "BE, DE".
    return join({locality.empty() ? region : locality, country}, ", ");
  }
  if (value.is_array()) {
    std::vector<std::string> parts;
    for (const json::Value& element : value) parts.push_back(location_at(element, depth + 1));
    return join(parts, "; ");
  }
  // The depth is passed on unchanged because this is still the same value, not a child.
  return structured_at(value, depth);
}

std::string posting_text(const json::Value& posting, const JobLabels& labels) {
  std::vector<std::string> parts;
  const json::Value& title = member(posting, "title");
  std::optional<std::string_view> title_text;
  if (title.is_string()) {
    // A view into the string held by `posting`, so it stays valid for the call to job_text::clean
    // below.
    title_text = title.get_ref<const std::string&>();
    parts.push_back(labels.role + ": " + fragment_text(*title_text));
  }
  const json::Value& organization = member(posting, "hiringOrganization");
  if (organization.is_object() && member(organization, "name").is_string()) {
    parts.push_back(labels.company + ": " +
                    fragment_text(member(organization, "name").get_ref<const std::string&>()));
  }
  // Relies on the description being a string; extract_with_labels skips postings where it is not.
  parts.push_back(job_text::clean(
      fragment_text(member(posting, "description").get_ref<const std::string&>()), title_text));

  // The order of this table is the order of the sections in the output. The pointers refer to
  // `labels`, which outlives the loop.
  const std::array<std::pair<std::string_view, const std::string*>, 9> structured = {{
      {"responsibilities", &labels.responsibilities},
      {"qualifications", &labels.qualifications},
      {"skills", &labels.skills},
      {"experienceRequirements", &labels.experienceRequirements},
      {"employmentType", &labels.employmentType},
      {"jobLocationType", &labels.jobLocationType},
      {"jobBenefits", &labels.jobBenefits},
      {"educationRequirements", &labels.educationRequirements},
      {"baseSalary", &labels.baseSalary},
  }};
  for (const auto& [key, label] : structured) {
    const std::string text = job_text::clean(structured_text(member(posting, key)));
    if (!text.empty()) parts.push_back(*label + ":\n" + text);
  }
  const std::array<std::pair<std::string_view, const std::string*>, 2> places = {{
      {"jobLocation", &labels.jobLocation},
      {"applicantLocationRequirements", &labels.applicantLocationRequirements},
  }};
  // Places go through location_text instead of structured_text, which would list every part of an
  // address.
  for (const auto& [key, label] : places) {
    const std::string text = location_text(member(posting, key));
    if (!text.empty()) parts.push_back(*label + ":\n" + text);
  }

  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += "\n\n";
    out += parts[i];
  }
  return out;
}

}  // namespace

bool nests_too_deep(std::string_view html) {
  std::size_t depth = 0;
  bool deep = false;
  scan_tags(html, [&](const Tag& tag) {
    if (tag.closing) {
      // The floor at zero keeps a stray end tag from wrapping the unsigned count.
      if (depth > 0) --depth;
      return true;
    }
    // Void elements, elements whose end tag the parser implies when a sibling starts, elements a
    // second start tag of which closes or is merged into the first, do not deepen the tree.
    if (tag.self_closing ||
        one_of(tag.name, {"area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta",
                          "param", "source", "track", "wbr", "p", "li", "dt", "dd", "option",
                          "optgroup", "tr", "td", "th", "thead", "tbody", "tfoot", "colgroup", "rb",
                          "rt", "rp", "rtc", "a", "nobr", "button", "form", "html", "head",
                          "body"})) {
      return true;
    }
    // A depth of exactly kMaxPageNesting still passes. The first tag beyond it ends the scan, so
    // the rest of the page is not read.
    deep = ++depth > kMaxPageNesting;
    return !deep;
  });
  return deep;
}

// Appends to `out` without emptying it. The pointers are valid only as long as `value` lives
// unchanged.
void find_jobs(const json::Value& value, std::vector<const json::Value*>& out) {
  find_jobs_at(value, out, 0);
}

std::string structured_text(const json::Value& value) { return structured_at(value, 0); }

std::string location_text(const json::Value& value) { return location_at(value, 0); }

// Works in two passes: visit collects raw text with line feeds at block edges, then each line has
// its white space collapsed and empty lines are dropped. "\n Senior \t dev \n\n- Go\n" becomes
// "Senior dev\n- Go".
std::string clean_text(const GumboInternalNode& element) {
  std::string raw;
  if (is_element(&element)) visit(&element, 0, raw);
  std::string out;
  std::size_t start = 0;
  while (start <= raw.size()) {
    const std::size_t end = raw.find('\n', start);
    const std::string_view line =
        std::string_view(raw).substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string collapsed;
    bool in_space = false;
    for (std::size_t pos = 0; pos < line.size();) {
      const text::Utf8Step step = text::decode_utf8_at(line, pos);
      if (text::is_whitespace(step.scalar)) {
        in_space = true;
      } else {
        // The space is written only when a visible character follows, and not at the start of a
        // line, so the line needs no separate trim.
        if (in_space && !collapsed.empty()) collapsed += ' ';
        in_space = false;
        collapsed.append(line.substr(pos, step.length));
      }
      pos += step.length;
    }
    if (!collapsed.empty()) {
      if (!out.empty()) out += '\n';
      out += collapsed;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The order decides the error: a wall page is reported as unsupported even when it is also too
// long. Both limits are inclusive and count characters, not bytes. The lower-cased copy serves the
// search only; the text is returned in its own case.
Result<std::string> checked_text(std::string text) {
  if (text::scalar_count(text) < kMinPostingChars) return Err(kJobUnsupportedPage);
  const std::string lower = text::to_lower(text);
  for (const std::string_view phrase : kWallPhrases) {
    if (lower.find(phrase) != std::string::npos) return Err(kJobUnsupportedPage);
  }
  if (text::scalar_count(text) > kMaxPostingChars) return Err(kJobTooLarge);
  return text;
}

Result<std::string> extract_with_labels(std::string_view page, const JobLabels& labels,
                                        const std::atomic<bool>* cancelled) {
  // Must come before the parse, because the estimate needs only the raw markup and a page nested
  // too deep should not reach the parser.
  if (nests_too_deep(page)) return Err(kJobUnsupportedPage);
  const auto document = parse_document(page);
  const GumboOutput* parsed = document->parsed.get();

  std::vector<const GumboNode*> scripts;
  // The result is not used: a cancelled walk leaves a partial list, and the tests of the flag
  // below then end the work.
  for_each_element(parsed->document, cancelled, [&](const GumboNode* element) {
    if (is_html(element, GUMBO_TAG_SCRIPT) &&
        attribute(element, "type") == std::optional<std::string_view>("application/ld+json")) {
      scripts.push_back(element);
    }
    return true;
  });

  std::vector<std::string> texts;
  for (const GumboNode* script : scripts) {
    if (is_cancelled(cancelled)) return Err(kJobUnsupportedPage);
    std::string source;
    const GumboVector& list = script->v.element.children;
    for (unsigned i = 0; i < list.length; ++i) {
      const auto* child = static_cast<const GumboNode*>(list.data[i]);
      if (is_text(child)) source += child->v.text.text;
    }
    // `postings` points into this value, so both live within one pass of the loop. The rendered
    // texts are strings of their own and outlast it.
    auto value = json::parse(source);
    if (!value) continue;  // malformed or nested too deep: skipped
    std::vector<const json::Value*> postings;
    find_jobs(*value, postings);
    for (const json::Value* posting : postings) {
      // A posting without a description is ignored. If no other one remains, the page elements are
      // tried instead.
      if (!member(*posting, "description").is_string()) continue;
      texts.push_back(posting_text(*posting, labels));
    }
  }
  if (is_cancelled(cancelled)) return Err(kJobUnsupportedPage);
  // unique only removes equal neighbours, hence the sort. Pages that repeat the same posting in
  // several scripts end up with one text, and the lost order does not matter because more than one
  // is an error.
  std::sort(texts.begin(), texts.end());
  texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
  if (texts.size() > 1) return Err(kJobMultipleListings);
  // Structured data is final: if checked_text turns it down, the page elements are not tried.
  if (texts.size() == 1) return checked_text(std::move(texts.front()));

  // In order of preference, from the most specific to the whole body. GUMBO_TAG_LAST is a filler
  // here, since an entry with an itemprop is matched by attribute and its tag is not looked at.
  const std::array<std::pair<GumboTag, const char*>, 4> selectors = {{
      {GUMBO_TAG_LAST, "description"},  // [itemprop='description']
      {GUMBO_TAG_MAIN, nullptr},
      {GUMBO_TAG_ARTICLE, nullptr},
      {GUMBO_TAG_BODY, nullptr},
  }};
  for (const auto& selector : selectors) {
    // Named copies: a lambda may not capture structured bindings in every compiler we build with.
    const GumboTag tag = selector.first;
    const char* const itemprop = selector.second;
    std::optional<std::string> kept;
    const bool finished = for_each_element(parsed->document, cancelled, [&](const GumboNode* element) {
      const bool matches = itemprop != nullptr
                               ? attribute(element, "itemprop") == std::optional<std::string_view>(itemprop)
                               : is_html(element, tag);
      if (!matches) return true;
      std::string text = clean_text(*element);
      // Of several matches the longest in bytes is kept, and of equally long ones the last.
      if (!kept || text.size() >= kept->size()) kept = std::move(text);
      return true;
    });
    // The callback always returns true, so an unfinished walk means cancellation, which is
    // reported with the same error as an unsupported page.
    if (!finished) return Err(kJobUnsupportedPage);
    // The first selector with more than kFallbackMinChars characters decides, even if a later one
    // would give more text. checked_text measures again, because job_text::clean may have changed
    // the length.
    if (kept && text::scalar_count(*kept) > kFallbackMinChars) {
      return checked_text(job_text::clean(*kept));
    }
  }
  return Err(kJobUnsupportedPage);
}

}  // namespace kestro::context::job_import
