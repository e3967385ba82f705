/*
 * Reduces a job description to pieces that fit a byte budget and wraps them in the JSON block of a
 * prompt. Text flows from units through fitting_units, which turns to sentences and excerpt for
 * what is too long, to compact, which ranks the pieces, takes them greedily and restores posting
 * order. Piece sizes are escaped JSON bytes, so costs simply add up. JobContext::update goes
 * through prepare, which trims, hashes and rebuilds a brief that does not match; prompt uses that
 * brief, or computes one on the spot, and compacts the units it lacks for the question.
 */
#include "src/context/job_context.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/codec/sha256.h"
#include "base/json/value.h"
#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kestro::context {

namespace job_context {

namespace {

// The markers carry their own spaces: 17 bytes here, 15 in the end marker and 2 quotes give the 34
// of kMarkersCost, which has to change with either text.
constexpr std::string_view kExcerptStarts = "[excerpt starts] ";
constexpr std::string_view kExcerptEnds = " [excerpt ends]";
// The JSON string of both markers together, "[excerpt starts]  [excerpt ends]" with its quotes.
constexpr std::size_t kMarkersCost = 34;
// Each piece pays for the escaped "\n\n" that joins it to the next.
constexpr std::size_t kJoinerCost = 4;

std::size_t escaped_byte_len(unsigned char byte) {
  switch (byte) {
    case '"':
    case '\\':
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
      return 2;
    default:
      return byte < 0x20 ? 6 : 1;
  }
}

std::size_t escaped_len(std::string_view text) {
  std::size_t total = 0;
  for (const char c : text) total += escaped_byte_len(static_cast<unsigned char>(c));
  return total;
}

// One decoded character with its byte range in the source text, so that code can step by
// characters and still cut the original bytes.
struct Scalar {
  char32_t value;
  std::size_t offset;
  std::size_t length;
};

std::vector<Scalar> scalars_of(std::string_view text) {
  std::vector<Scalar> out;
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Step step = text::decode_utf8_at(text, pos);
    out.push_back({step.scalar, pos, step.length});
    pos += step.length;
  }
  return out;
}

bool is_terminator(char32_t c) {
  return c == U'.' || c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

// Lines split at line feeds, each trimmed (a carriage return before the feed is white space).
template <class Fn>
void for_each_trimmed_line(std::string_view text, Fn&& fn) {
  // The bound includes text.size(): a text that ends in a line feed gets one last empty line,
  // which is dropped like other blank lines. The views handed to `fn` point into `text`.
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::string_view trimmed = text::trim(line);
    if (!trimmed.empty()) fn(trimmed);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// Needs a non-empty line, since it reads both ends; for_each_trimmed_line passes no others. The
// limit is in bytes, so 99 may be a heading and 100 may not. "Requirements:" is one, "We ship
// weekly." and "- Go" are not.
bool is_heading(std::string_view line) {
  if (line.size() >= 100 || line.back() == '.') return false;
  if (line.front() == '*' || line.front() == '-') return false;
  return !line.starts_with("\u2022");
}

}  // namespace

std::size_t encoded_len(std::string_view text) { return 2 + escaped_len(text); }

// A heading is a unit of its own and stays in force until the next one. "Skills", then "You know
// Go." gives "Skills" and "Skills\nYou know Go.". The same line under two different headings is
// kept twice, because the whole unit is compared.
std::vector<std::string> units(std::string_view text) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::optional<std::string> heading;
  for_each_trimmed_line(text, [&](std::string_view line) {
    std::string unit;
    if (is_heading(line)) {
      heading = std::string(line);
      unit = *heading;
    } else if (heading) {
      unit = *heading + "\n" + std::string(line);
    } else {
      unit = std::string(line);
    }
    // The set takes a copy, which leaves `unit` intact for the move into `out`.
    if (seen.insert(unit).second) out.push_back(std::move(unit));
  });
  return out;
}

std::vector<std::string> sentences(std::string_view text) {
  std::vector<std::string> out;
  const std::vector<Scalar> chars = scalars_of(text);
  std::size_t cut = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (!is_terminator(chars[i].value)) continue;
    // This keeps "3.5" in one piece and makes "Wait... now" cut after the third dot only.
    if (i + 1 < chars.size() && !text::is_whitespace(chars[i + 1].value)) continue;
    const std::size_t end = chars[i].offset + chars[i].length;
    const std::string_view sentence = text::trim(text.substr(cut, end - cut));
    if (!sentence.empty()) out.emplace_back(sentence);
    cut = end;
  }
  // What follows the last cut has no terminator before white space; it is kept as a sentence of
  // its own.
  const std::string_view rest = text::trim(text.substr(cut));
  if (!rest.empty()) out.emplace_back(rest);
  return out;
}

Terms terms(std::string_view text) {
  Terms out;
  std::size_t start = 0;
  std::size_t count = 0;
  // `count` is in characters, not bytes, so "Go" is kept and the "C" of "C++" is dropped.
  // Resetting it makes the next alphanumeric character set a new `start`.
  auto flush = [&](std::size_t end) {
    if (count >= 2) out.insert(text::to_lower(text.substr(start, end - start)));
    count = 0;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Step step = text::decode_utf8_at(text, pos);
    if (text::is_alphanumeric(step.scalar)) {
      if (count == 0) start = pos;
      ++count;
    } else {
      flush(pos);
    }
    pos += step.length;
  }
  // A word that runs to the end of the text has no separator after it to flush it.
  flush(text.size());
  return out;
}

namespace {

// The excerpt of `sentence` that fits `room` (its escaped length plus both markers), grown one
// character at a time on both sides of the anchor: the first question word in it, or the empty
// range at its start. Nothing when even the anchor does not fit.
std::optional<std::string> excerpt(std::string_view sentence, std::size_t room,
                                   const Terms& question_terms) {
  const std::vector<Scalar> chars = scalars_of(sentence);
  std::vector<std::size_t> cost(chars.size());
  for (std::size_t i = 0; i < chars.size(); ++i) {
    cost[i] = escaped_len(sentence.substr(chars[i].offset, chars[i].length));
  }
  std::size_t first = 0;
  std::size_t last = 0;  // the window is chars [first, last)
  if (!question_terms.empty()) {
    // Words are split with the same alphanumeric test as in terms() and lower-cased the same way,
    // otherwise the lookup would miss. Without a match the window stays empty at 0 and can grow to
    // the right only, which gives the sentence's opening.
    for (std::size_t i = 0; i < chars.size();) {
      if (!text::is_alphanumeric(chars[i].value)) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < chars.size() && text::is_alphanumeric(chars[j].value)) ++j;
      const std::size_t from = chars[i].offset;
      const std::size_t to = chars[j - 1].offset + chars[j - 1].length;
      if (question_terms.count(text::to_lower(sentence.substr(from, to - from))) != 0) {
        first = i;
        last = j;
        break;
      }
      i = j;
    }
  }
  // Both markers are paid for up front, although one is left out when the window reaches that end
  // of the sentence.
  std::size_t window = kMarkersCost;
  for (std::size_t i = first; i < last; ++i) window += cost[i];
  if (window > room) return std::nullopt;
  // Each round tries one character on either side, which keeps the anchor near the middle. A side
  // that is at its end or whose next character costs too much stays stopped, as `window` never
  // shrinks, while the other side may go on.
  for (bool grew = true; grew;) {
    grew = false;
    if (first > 0 && window + cost[first - 1] <= room) {
      window += cost[--first];
      grew = true;
    }
    if (last < chars.size() && window + cost[last] <= room) {
      window += cost[last++];
      grew = true;
    }
  }
  // With `last` at 0 the range is empty and `to` equals `from`, so no character of the sentence is
  // copied.
  const std::size_t from = first < chars.size() ? chars[first].offset : sentence.size();
  const std::size_t to = last > 0 ? chars[last - 1].offset + chars[last - 1].length : from;
  std::string out;
  if (first > 0) out += kExcerptStarts;
  out += sentence.substr(from, std::max(from, to) - from);
  if (last < chars.size()) out += kExcerptEnds;
  return out;
}

}  // namespace

std::vector<std::string> fitting_units(const std::vector<std::string>& units, std::size_t budget,
                                       const Terms& question_terms) {
  std::vector<std::string> pieces;
  for (const std::string& unit : units) {
    if (encoded_len(unit) + kJoinerCost <= budget) {
      pieces.push_back(unit);
      continue;
    }
    // A unit holds at most one line feed, the one between heading and line, so everything up to it
    // is the heading that each piece repeats.
    const std::size_t feed = unit.find('\n');
    const std::string_view prefix =
        feed == std::string::npos ? std::string_view() : std::string_view(unit).substr(0, feed + 1);
    const std::string_view body = std::string_view(unit).substr(prefix.size());
    // Prefix and sentence are each measured with their own quotes, so a split piece is counted 2
    // bytes longer than it will be.
    const std::size_t prefix_cost = encoded_len(prefix) + kJoinerCost;
    // The test prevents unsigned wrap-around. A room of 0 admits nothing: a sentence costs at
    // least its quotes and an excerpt at least its markers.
    const std::size_t room = budget > prefix_cost ? budget - prefix_cost : 0;
    for (const std::string& sentence : sentences(body)) {
      if (encoded_len(sentence) <= room) {
        pieces.push_back(std::string(prefix) + sentence);
      } else if (auto cut = excerpt(sentence, room, question_terms)) {
        pieces.push_back(std::string(prefix) + *cut);
      }
    }
  }
  return pieces;
}

std::string compact(std::string_view text, std::string_view question, std::size_t budget) {
  const bool has_question = !question.empty();
  // A text that already fits is returned as it stands, without repeated headings. With a question
  // the selection runs even then, because unrelated pieces have to go.
  if (!has_question && encoded_len(text) <= budget) return std::string(text);
  // A question without a word of two characters, such as "C?", yields no terms; every piece then
  // scores 0 and the result is empty.
  const Terms question_terms = has_question ? terms(question) : Terms{};
  const std::vector<std::string> pieces = fitting_units(units(text), budget, question_terms);
  const std::size_t n = pieces.size();

  struct Candidate {
    std::size_t index;
    std::size_t key;  // the score with a question, the spread position without
  };
  std::vector<Candidate> candidates;
  if (has_question) {
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t score = 0;
      // Both sides are sets, so a shared word scores 1 however often it occurs. Heading words
      // count for each piece that carries the heading.
      for (const std::string& term : terms(pieces[i])) score += question_terms.count(term);
      if (score > 0) candidates.push_back({i, score});
    }
    // Stability leaves pieces with equal scores in posting order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.key > b.key; });
  } else {
    const std::size_t last = n == 0 ? 0 : n - 1;
    // For n = 16 this is 0, 1, 2, 15, 8, 4, 12, 2, 6, 10, 14: the opening, the end, then ever
    // finer fractions. Positions past the last piece of a short posting match nothing.
    const std::array<std::size_t, 11> spread = {
        0, 1, 2, last, n / 2, n / 4, 3 * n / 4, n / 8, 3 * n / 8, 5 * n / 8, 7 * n / 8};
    for (std::size_t i = 0; i < n; ++i) {
      // Pieces outside the spread sort after it, in posting order: with 11 entries piece 3 of 16
      // gets key 14. A position listed twice keeps its earlier key, so piece 2 gets 2 and not 7.
      std::size_t key = i + spread.size();
      for (std::size_t p = 0; p < spread.size(); ++p) {
        if (spread[p] == i) {
          key = p;
          break;
        }
      }
      candidates.push_back({i, key});
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.key < b.key; });
  }

  std::vector<std::size_t> taken;
  std::size_t used = 0;
  for (const Candidate& candidate : candidates) {
    const std::size_t cost = encoded_len(pieces[candidate.index]) + kJoinerCost;
    // A piece that is too long is passed over, not the end of the search, so shorter ones of lower
    // rank can still fill the budget.
    if (used + cost > budget) continue;
    // Each piece pays for quotes and a joiner, so `used` is an upper bound. Pieces of 10 and 20
    // escaped bytes are charged 16 + 26 = 42, while the joined JSON string takes 36.
    used += cost;
    taken.push_back(candidate.index);
  }
  std::sort(taken.begin(), taken.end());
  std::string out;
  for (const std::size_t index : taken) {
    if (!out.empty()) out += "\n\n";
    out += pieces[index];
  }
  return out;
}

}  // namespace job_context

namespace {

// The version check retires briefs made under other rules, and the size check keeps a stored brief
// that is too long out of the prompt.
bool brief_matches(const std::optional<PreparedJob>& prepared, const std::string& hash) {
  return prepared && prepared->sourceHash == hash && prepared->version == kBriefVersion &&
         job_context::encoded_len(prepared->brief) <= kBriefBudget;
}

}  // namespace

Status JobContext::update(JobContext next) {
  // `prepared` is copied, not moved, so this job is still whole if prepare fails.
  next.prepared = prepared;
  *this = KESTRO_TRY(prepare(std::move(next)));
  return {};
}

Result<JobContext> JobContext::prepare(JobContext job) {
  if (job.link.size() > kMaxJobLinkBytes) return Err(kJobTooLarge);
  if (text::scalar_count(job.description) > kMaxJobDescriptionChars) {
    return Err(kJobTooLarge);
  }
  job.link = std::string(text::trim(job.link));
  job.description = std::string(text::trim(job.description));
  // Hashing after the trim means that a change in surrounding white space alone does not cost a
  // new brief.
  const std::string hash = codec::sha256_hex(job.description);
  if (!brief_matches(job.prepared, hash)) {
    job.prepared = PreparedJob{hash, kBriefVersion,
                               job_context::compact(job.description, {}, kBriefBudget)};
  }
  return job;
}

bool JobContext::has_current_brief() const {
  return brief_matches(prepared, codec::sha256_hex(description));
}

std::string JobContext::prompt(ContextMode mode, std::string_view question) const {
  if (!is_interview_mode(mode) || text::is_blank(description)) return {};
  // The fallback is computed for this call and not stored, as the method is const.
  const std::string brief = has_current_brief()
                                ? prepared->brief
                                : job_context::compact(description, {}, kBriefBudget);
  std::string related;
  if (!text::is_blank(question)) {
    std::string rest;
    for (const std::string& unit : job_context::units(description)) {
      // Units found word for word in the brief are left out; one that the brief holds only in part
      // still takes part in the question search.
      if (brief.find(unit) != std::string::npos) continue;
      if (!rest.empty()) rest += "\n\n";
      // compact splits this text into units again. Headings repeated here fall to the duplicate
      // check in units.
      rest += unit;
    }
    related = job_context::compact(rest, question, kQuestionExcerptBudget);
  }
  json::Value block = json::Value::object();
  // As encoded_len counts them, the two strings take at most 2400 + 1200 = 3600 bytes, quotes
  // included.
  block["vacancy_excerpts"] = brief;
  block["question_related_excerpts"] = related;
  return std::string(kJobBackground) + "\n" + json::write_compact(block);
}

bool JobContext::is_empty() const { return text::is_blank(link) && text::is_blank(description); }

}  // namespace kestro::context
