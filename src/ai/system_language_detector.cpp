/*
 * Implements LanguageDetector with CLD2 and ICU. Construction walks CLD2's language list once and
 * fills tables from ISO 639-3 code to CLD2 language and to written scripts; the queries read those
 * tables and leave them unchanged. Detection converts CLD2's best guess to an ISO 639-3 code and
 * picks the script by counting the text's letters. Scripts go by ICU's long names, so those from
 * CLD2 and those from single characters compare as strings.
 */
#include "src/ai/system_language_detector.h"

#include <cld2/public/compact_lang_det.h>
#include <cld2/public/encodings.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "base/text/utf8.h"
#include "src/ai_contract/iso639.h"

namespace kestro::ai {
namespace {

// Unreliable detections (CLD2's own judgement, e.g. for short or mixed text) are reported with at
// most half the confidence, so the checks never act on them.
constexpr double kUnreliableWeight = 0.5;

// Common, Inherited and Unknown belong to no one script (digits and punctuation, for example), so
// they give nothing instead of a name that tells no language.
std::optional<std::string> script_name(UScriptCode code) {
  if (code == USCRIPT_COMMON || code == USCRIPT_INHERITED || code == USCRIPT_UNKNOWN ||
      code == USCRIPT_INVALID_CODE) {
    return std::nullopt;
  }
  // The long name ("Latin", "Han") is needed: the literals compared below and in the
  // output-language check would not match ICU's short names ("Latn", "Hani").
  const char* name = uscript_getName(code);
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> script_of_ulscript(CLD2::ULScript script) {
  const char* code = CLD2::ULScriptCode(script);
  if (code == nullptr) return std::nullopt;
  const int value = u_getPropertyValueEnum(UCHAR_SCRIPT, code);
  if (value == UCHAR_INVALID_CODE) return std::nullopt;
  return script_name(static_cast<UScriptCode>(value));
}

std::optional<std::string> script_of_scalar(char32_t c) {
  UErrorCode status = U_ZERO_ERROR;
  const UScriptCode code = uscript_getScript(static_cast<UChar32>(c), &status);
  if (U_FAILURE(status)) return std::nullopt;
  return script_name(code);
}

// The ISO 639-3 code of a CLD2 language; both Chinese forms are Mandarin.
std::optional<std::string> iso639_3_of(CLD2::Language language) {
  // Settled before the table lookup so that both forms share the constant the output-language
  // check uses as its target for "zh".
  if (language == CLD2::CHINESE || language == CLD2::CHINESE_T) return std::string(kMandarinChinese);
  const char* raw = CLD2::LanguageCode(language);
  if (raw == nullptr) return std::nullopt;
  std::string_view code = raw;
  // CLD2's placeholders are not languages; "xxx" would otherwise leave through the three-letter
  // branch below as if it were one.
  if (code.starts_with("xx") || code == "un" || code == "xxx") return std::nullopt;
  code = language_code_of(code);
  // CLD2 still uses the withdrawn two-letter codes of Hebrew, Indonesian, Javanese and Yiddish.
  static const std::map<std::string_view, std::string_view> kWithdrawn = {
      {"iw", "he"}, {"in", "id"}, {"jw", "jv"}, {"ji", "yi"}};
  if (const auto renamed = kWithdrawn.find(code); renamed != kWithdrawn.end()) code = renamed->second;
  if (code.size() == 2) {
    const auto known = iso639_language(code);
    if (!known) return std::nullopt;
    return std::string(known->code3);
  }
  if (code.size() == 3) return std::string(code);
  return std::nullopt;
}

class Cld2Detector final : public LanguageDetector {
 public:
  Cld2Detector() {
    for (int value = 0; value < CLD2::NUM_LANGUAGES; ++value) {
      const auto language = static_cast<CLD2::Language>(value);
      const auto code = iso639_3_of(language);
      if (!code) continue;
      // Several CLD2 languages can share one code, as the Chinese forms do: the first keeps the
      // entry used for the name, while the scripts of all are merged below.
      if (!languages_.contains(*code)) languages_.emplace(*code, language);
      auto& scripts = scripts_of_[*code];
      if (*code == "jpn") {
        // Set by hand, since Han is withheld below from every language but Mandarin; the continue
        // keeps CLD2's own list from adding to it.
        scripts = {"Hiragana", "Katakana"};
        continue;
      }
      for (int n = 0; n < 4; ++n) {
        const auto script = script_of_ulscript(CLD2::LanguageRecognizedScript(language, n));
        // Han is Mandarin's alone; Japanese is told by its kana.
        if (!script || (*script == "Han" && *code != kMandarinChinese)) continue;
        if (std::find(scripts.begin(), scripts.end(), *script) == scripts.end()) scripts.push_back(*script);
      }
    }
    for (const auto& [code, scripts] : scripts_of_) {
      for (const std::string& script : scripts) {
        if (std::find(scripts_.begin(), scripts_.end(), script) == scripts_.end()) scripts_.push_back(script);
      }
    }
  }

  std::optional<Detection> detect(std::string_view text) const override {
    CLD2::CLDHints hints{nullptr, nullptr, CLD2::UNKNOWN_ENCODING, CLD2::UNKNOWN_LANGUAGE};
    CLD2::Language top[3];
    int percent[3];
    double scores[3];
    int text_bytes = 0;
    bool reliable = false;
    int valid_prefix = 0;
    CLD2::ExtDetectLanguageSummaryCheckUTF8(text.data(), static_cast<int>(text.size()), true, &hints, 0, top,
                                            percent, scores, nullptr, &text_bytes, &reliable, &valid_prefix);
    const auto code = iso639_3_of(top[0]);
    if (!code) return std::nullopt;
    // CLD2 gives the share of the text in whole percent: 87 becomes a confidence of 0.87 when
    // reliable and 0.435 when not.
    const double share = std::clamp(percent[0] / 100.0, 0.0, 1.0);
    return Detection{*code, dominant_script(*code, text), reliable ? share : share * kUnreliableWeight};
  }

  std::optional<std::string> detect_script(std::string_view text) const override {
    if (text.empty()) return std::nullopt;
    // Only the first character is looked at; the rest of the text has no influence.
    return script_of_scalar(text::decode_utf8_at(text, 0).scalar);
  }

  std::vector<std::string> scripts() const override { return scripts_; }

  std::vector<std::string> languages_of_script(std::string_view script) const override {
    std::vector<std::string> out;
    for (const auto& [code, scripts] : scripts_of_) {
      if (std::find(scripts.begin(), scripts.end(), script) != scripts.end()) out.push_back(code);
    }
    return out;
  }

  std::string english_name(std::string_view language) const override {
    // Falls back in steps: the fixed name, the ISO table, CLD2's name and last the code itself, so
    // a message has something to print for an unknown code.
    if (language == kMandarinChinese) return "Mandarin Chinese";
    if (const auto known = iso639_language_by_code3(language)) return std::string(known->english_name);
    const auto found = languages_.find(std::string(language));
    if (found == languages_.end()) return std::string(language);
    std::string name = CLD2::LanguageName(found->second);
    // CLD2 names are upper case ("HAWAIIAN"): keep the first letter of each word.
    bool word_start = true;
    for (char& c : name) {
      // "OLD_NAME" becomes "Old Name": the letter after a separator keeps its capital, and an
      // underscore turns into a space.
      if (c >= 'A' && c <= 'Z' && !word_start) c = static_cast<char>(c - 'A' + 'a');
      word_start = c == ' ' || c == '_' || c == '-';
      if (c == '_') c = ' ';
    }
    return name;
  }

  // Tells whether CLD2 knows the language at all; the output-language check passes an answer whose
  // target gives nothing here.
  std::optional<std::string> language_of_iso639_3(std::string_view code) const override {
    if (!languages_.contains(std::string(code))) return std::nullopt;
    return std::string(code);
  }

 private:
  // Of the scripts the language is written in, the one most of the text's letters use.
  std::string dominant_script(const std::string& language, std::string_view text) const {
    const auto found = scripts_of_.find(language);
    if (found == scripts_of_.end() || found->second.empty()) return {};
    const std::vector<std::string>& scripts = found->second;
    std::vector<std::size_t> counts(scripts.size(), 0);
    for (std::size_t at = 0; at < text.size();) {
      const text::Utf8Step step = text::decode_utf8_at(text, at);
      at += step.length;
      if (!u_isUAlphabetic(static_cast<UChar32>(step.scalar))) continue;
      const auto script = script_of_scalar(step.scalar);
      if (!script) continue;
      const auto it = std::find(scripts.begin(), scripts.end(), *script);
      if (it != scripts.end()) ++counts[static_cast<std::size_t>(it - scripts.begin())];
    }
    // max_element returns the first of equal counts, so a tie, or text without a matching letter,
    // gives the first listed script: Japanese in kanji alone gives "Hiragana".
    return scripts[static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin())];
  }

  std::map<std::string, CLD2::Language> languages_;
  std::map<std::string, std::vector<std::string>> scripts_of_;
  std::vector<std::string> scripts_;
};

}  // namespace

// A local static is initialised once even when several threads make the first call together.
const LanguageDetector& system_language_detector() {
  static const Cld2Detector detector;
  return detector;
}

}  // namespace kestro::ai
