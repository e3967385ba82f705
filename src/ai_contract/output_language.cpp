/*
 * Judges whether a capture answer's prose is in the required language. Title, summary and task
 * texts are stripped of Markdown code and joined, then the detector names the language of the
 * whole. A confident mismatch is refused, unless Latin-script names and terms explain it. What
 * cannot be judged passes: short prose, an unknown target or a weak detection.
 */
#include "src/ai_contract/output_language.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "src/ai_contract/iso639.h"

namespace kestro::ai {
namespace {

// Counts letters, not bytes: prose with 39 letters passes unjudged, with 40 it goes to the
// detector.
constexpr std::size_t kMinimumLetters = 40;
constexpr double kConfidentAbove = 0.9;
constexpr double kMinimumOwnScriptShare = 0.3;

// A final line break adds no empty line, so "a\n" is one line; a carriage return is removed only
// before a line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

struct Fence {
  char marker = 0;
  std::size_t run = 0;
  std::string_view rest;
};

// At most three spaces, then three or more backticks or tildes, then anything.
std::optional<Fence> code_fence(std::string_view line) {
  std::size_t at = 0;
  while (at < line.size() && line[at] == ' ') ++at;
  if (at > 3 || at == line.size() || (line[at] != '`' && line[at] != '~')) return std::nullopt;
  const char marker = line[at];
  std::size_t run = 0;
  while (at + run < line.size() && line[at + run] == marker) ++run;
  if (run < 3) return std::nullopt;
  return Fence{marker, run, line.substr(at + run)};
}

std::size_t backtick_run(std::string_view line, std::size_t at) {
  std::size_t run = 0;
  while (at + run < line.size() && line[at + run] == '`') ++run;
  return run;
}

// Each span from a run of k backticks to the next run of exactly k becomes one space.
std::string without_inline_code(std::string_view line) {
  std::string out;
  std::size_t at = 0;
  while (at < line.size()) {
    if (line[at] != '`') {
      out += line[at++];
      continue;
    }
    const std::size_t run = backtick_run(line, at);
    std::size_t probe = at + run;
    std::optional<std::size_t> close;
    while (probe < line.size()) {
      if (line[probe] != '`') {
        ++probe;
        continue;
      }
      const std::size_t other = backtick_run(line, probe);
      if (other == run) {
        close = probe;
        break;
      }
      // In "``a`b``" the single backtick has another length than the opening run, so it is stepped
      // over and the whole is one span.
      probe += other;
    }
    if (close) {
      out += ' ';
      at = *close + run;
    } else {
      // Without a closing run the backticks are ordinary text; scanning resumes right after them,
      // so a later span on the line is still found.
      out.append(line.substr(at, run));
      at += run;
    }
  }
  return out;
}

template <class F>
void for_each_scalar(std::string_view text, F&& f) {
  for (std::size_t at = 0; at < text.size();) {
    const text::Utf8Step step = text::decode_utf8_at(text, at);
    f(step.scalar, text.substr(at, step.length));
    at += step.length;
  }
}

std::size_t alphabetic_count(std::string_view text) {
  std::size_t count = 0;
  for_each_scalar(text, [&](char32_t c, std::string_view) { count += text::is_alphabetic(c) ? 1 : 0; });
  return count;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// A target written in another script than Latin, whose answer was taken for a Latin-script
// language because of identifiers, names and terms: tolerated when enough of the letters are in
// the target's own scripts and the rest, with the Latin letters blanked, is not confidently another
// language.
bool latin_identifiers_swayed_detection(std::string_view prose, const std::string& target,
                                        const LanguageDetector& detector) {
  // Every script whose languages include the target; Japanese mixes in Han.
  std::vector<std::string> expected_non_latin_scripts;
  for (const std::string& script : detector.scripts()) {
    if (contains(detector.languages_of_script(script), target)) expected_non_latin_scripts.push_back(script);
  }
  // The system detector lists Han for Mandarin alone, so without this kanji would count against a
  // Japanese answer.
  if (target == "jpn" && !contains(expected_non_latin_scripts, "Han")) expected_non_latin_scripts.emplace_back("Han");
  // A target also written in Latin letters gets no tolerance: blanking them would remove its own
  // prose.
  if (contains(expected_non_latin_scripts, "Latin")) return false;

  std::size_t letters = 0;
  std::size_t own = 0;
  std::string blanked;
  for_each_scalar(prose, [&](char32_t c, std::string_view bytes) {
    if (!text::is_alphabetic(c)) {
      blanked += bytes;
      return;
    }
    ++letters;
    const auto script = detector.detect_script(bytes);
    if (script && contains(expected_non_latin_scripts, *script)) ++own;
    if (script && *script == "Latin") {
      // A space keeps the words on both sides apart for the second detection.
      blanked += ' ';
    } else {
      blanked += bytes;
    }
  });
  // Of 100 letters, 25 in the target's scripts are too few and 35 are enough.
  if (letters == 0 || static_cast<double>(own) < kMinimumOwnScriptShare * static_cast<double>(letters)) return false;

  const auto rest = detector.detect(blanked);
  // Tolerated when the remainder has no detected language, a weakly detected one or the target
  // itself.
  return !(rest && rest->confidence > kConfidentAbove && rest->language != target);
}

}  // namespace

std::string prose_without_code(std::string_view text) {
  std::string out;
  bool first = true;
  std::optional<Fence> open;
  for (const std::string_view line : split_lines(text)) {
    const auto fence = code_fence(line);
    if (open) {
      // A fence closes with the same marker, at least as long and with nothing but white space
      // after it; a fence left open drops the rest of the text.
      if (fence && fence->marker == open->marker && fence->run >= open->run && text::trim(fence->rest).empty()) {
        open.reset();
      }
      continue;
    }
    // A further backtick after a backtick run means inline code, as in "```x```", so the line is
    // kept as prose and does not swallow what follows.
    if (fence && (fence->marker == '~' || fence->rest.find('`') == std::string_view::npos)) {
      open = fence;
      continue;
    }
    // A flag is used instead of out.empty() because a blank first line must still be followed by
    // its line break.
    if (!first) out += '\n';
    first = false;
    out += without_inline_code(line);
  }
  return out;
}

Status validate_capture_output_language(std::string_view output_language, const ModelCaptureBatch& answer,
                                        const LanguageDetector& detector) {
  // Line breaks keep the parts from running together. Task questions and quiz options are not part
  // of the judged prose.
  std::string prose = prose_without_code(answer.note_title);
  prose += '\n';
  prose += prose_without_code(answer.summary);
  for (const CaptureTask& task : answer.tasks) {
    prose += '\n';
    prose += prose_without_code(task.title);
    prose += '\n';
    prose += prose_without_code(task.answer);
  }
  if (alphabetic_count(prose) < kMinimumLetters) return {};

  const std::string_view code = language_code_of(output_language);
  std::optional<std::string> target;
  if (code == "zh") {
    target = std::string(kMandarinChinese);
  } else if (const auto known = iso639_language(code)) {
    target = detector.language_of_iso639_3(known->code3);
  }
  if (!target) return {};

  const auto detected = detector.detect(prose);
  // Unreliable results of the system detector carry at most 0.5, so they end here.
  if (!detected || !(detected->confidence > kConfidentAbove) || detected->language == *target) return {};
  // A mismatch in another script cannot come from Latin identifiers, so it is refused at once; the
  // second detection is spent on Latin results alone.
  if (detected->script != "Latin" || !latin_identifiers_swayed_detection(prose, *target, detector)) {
    return Err("generated prose is " + detector.english_name(detected->language) +
               " but the authoritative output language is " + output_language_contract(output_language));
  }
  return {};
}

}  // namespace kestro::ai
