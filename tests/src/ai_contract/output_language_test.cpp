/*
 * Checks that generated prose is in the requested language, from stripping code to the final
 * message. The validation drops code, counts letters, resolves the target language and only then
 * asks the detector. If a confident detection disagrees and the target has a non-Latin script with
 * a large enough share of the letters, the Latin letters are blanked and the detector is asked
 * again. ScriptedDetector stands in for the real detector, so each test sets both detections and
 * can read back which texts were sent, or that none were.
 */
#include "src/ai_contract/output_language.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/utf8.h"
#include "src/ai_contract/iso639.h"

namespace kestro::ai {
namespace {

TEST(ProseWithoutCode, DropsFencedBlocksAndInlineSpans) {
  struct Case {
    std::string_view text;
    std::string_view prose;
  };
  // A fenced block disappears with its fence lines, and one that never closes takes the rest of
  // the text with it. An inline span becomes a single space, so that the words around it do not
  // merge: in "call `f()` now" this space joins the two already there and gives three. Line ends
  // are normalised to \n, and the last one is not kept.
  const Case cases[] = {
      {"plain\r\ntext\n", "plain\ntext"},
      {"before\n```cpp\nint x;\n```\nafter", "before\nafter"},
      {"a\n~~~\ncode\n~~~~\nb", "a\nb"},                  // a longer closing run closes
      {"a\n````\ncode\n```\nstill code\n````\nb", "a\nb"},  // a shorter one does not
      {"a\n```\ncode\n~~~\nstill\n```  \nb", "a\nb"},       // nor the other marker; trailing blanks do
      {"a\n```\ncode\n``` x\nb", "a"},                      // a closing fence with a rest does not close
      {"a\n    ```\nb", "a\n    ```\nb"},                  // four spaces: not a fence
      {"a\n``` has ` tick\nb", "a\n``` has ` tick\nb"},   // a backtick fence with a backtick in its rest
      {"open\n```\nnever closed\nmore", "open"},
      {"call `f()` now", "call   now"},
      {"``a ` b`` and `c`", "  and  "},
      {"unmatched ``` here and `x`", "unmatched ``` here and  "},
      {"``a``` b``", " "},                                  // runs of other lengths are skipped over
  };
  for (const Case& c : cases) EXPECT_EQ(prose_without_code(c.text), c.prose) << c.text;
}

// The code is the part before "-" or "_", so pt_BR gives pt and the name Portuguese. A code
// without an entry keeps the whole tag as its name, as with xx-YY. The lookup is case-sensitive,
// which is why EN is not turned into English.
TEST(OutputLanguageContract, NamesTheLanguageAndItsCode) {
  EXPECT_EQ(output_language_contract("en-US"), "English (ISO 639-1 code: en)");
  EXPECT_EQ(output_language_contract("pt_BR"), "Portuguese (ISO 639-1 code: pt)");
  EXPECT_EQ(output_language_contract("xx-YY"), "xx-YY (ISO 639-1 code: xx)");
  EXPECT_EQ(output_language_contract("EN"), "EN (ISO 639-1 code: EN)");
  ASSERT_TRUE(iso639_language("ja"));
  EXPECT_EQ(iso639_language("ja")->code3, "jpn");
  EXPECT_EQ(iso639_language_by_code3("rus")->code1, "ru");
}

// A detector whose detections the test chooses: the first for the whole prose, the second for the
// prose with its Latin letters blanked. Scripts are told by code-point range.
class ScriptedDetector final : public LanguageDetector {
 public:
  std::optional<Detection> whole;
  std::optional<Detection> blanked;
  // Mutable because detect() is const. It is also more than a log: its size decides which of the
  // two detections is returned.
  mutable std::vector<std::string> detected_texts;

  // The text is recorded before the choice, so a size of 1 means the first call. Later calls all
  // return blanked, and a detector that has been asked once cannot serve as a fresh one for
  // another validation.
  std::optional<Detection> detect(std::string_view text) const override {
    detected_texts.emplace_back(text);
    return detected_texts.size() == 1 ? whole : blanked;
  }
  // Looks at the first code point only, so it is meant for one letter at a time. Spaces, digits
  // and ASCII punctuation belong to no script here.
  std::optional<std::string> detect_script(std::string_view text) const override {
    const char32_t c = text::decode_utf8_at(text, 0).scalar;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c <= 0x24F)) return "Latin";
    if (c >= 0x400 && c <= 0x4FF) return "Cyrillic";
    if (c >= 0x3040 && c <= 0x309F) return "Hiragana";
    if (c >= 0x30A0 && c <= 0x30FF) return "Katakana";
    if (c >= 0x4E00 && c <= 0x9FFF) return "Han";
    return std::nullopt;
  }
  std::vector<std::string> scripts() const override { return {"Latin", "Cyrillic", "Han", "Hiragana", "Katakana"}; }
  // Japanese is listed under the two kana scripts but not under Han, the same as with the real
  // detector, so the validation has to count Han letters for Japanese without help from this
  // table.
  std::vector<std::string> languages_of_script(std::string_view script) const override {
    if (script == "Latin") return {"eng", "deu", "fra"};
    if (script == "Cyrillic") return {"rus"};
    if (script == "Han") return {"cmn"};
    if (script == "Hiragana" || script == "Katakana") return {"jpn"};
    return {};
  }
  // at() throws for a code that is not in the map, so a scripted detection that ends up in a
  // message has to use one of these six.
  std::string english_name(std::string_view language) const override {
    static const std::map<std::string_view, std::string> names = {
        {"eng", "English"}, {"deu", "German"}, {"fra", "French"}, {"rus", "Russian"},
        {"jpn", "Japanese"}, {"cmn", "Mandarin Chinese"}};
    return names.at(language);
  }
  // A code that is not listed leaves the target unresolved, and the prose then passes without a
  // detection, as the "ko" case shows. "cmn" is not listed either, yet the zh cases do reach the
  // detector, so Chinese does not depend on a hit here.
  std::optional<std::string> language_of_iso639_3(std::string_view code) const override {
    for (const char* known : {"eng", "deu", "fra", "rus", "jpn"}) {
      if (code == known) return std::string(code);
    }
    return std::nullopt;
  }
};

// The question alone has more than forty letters. If it were counted, the answer of 39 letters in
// the next test would reach the detector and fail.
ModelCaptureBatch answer_with(std::string answer_text) {
  ModelCaptureBatch answer;
  answer.note_title = "";
  answer.summary = "";
  CaptureTask task;
  task.question = "The question never counts, however long it is and whatever its language";
  task.answer = std::move(answer_text);
  answer.tasks.push_back(std::move(task));
  return answer;
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(ValidateCaptureOutputLanguage, FortyLettersAreNeededBeforeDetecting) {
  ScriptedDetector detector;
  // Certain Russian would be refused for an English target, so a pass below means that the
  // detector was not asked.
  detector.whole = LanguageDetector::Detection{"rus", "Cyrillic", 1.0};

  ModelCaptureBatch answer = answer_with(repeat("abc ", 13));  // 39 letters
  EXPECT_TRUE(validate_capture_output_language("en", answer, detector));
  EXPECT_TRUE(detector.detected_texts.empty());

  answer.tasks[0].answer += "```\ncode is no prose\n```\nand `inline` spans neither";
  answer.tasks[0].answer = repeat("abc ", 13) + "`xyz`";
  // The span holds three more letters, which would make 42, but code is dropped before counting
  // and 39 remain.
  EXPECT_TRUE(validate_capture_output_language("en", answer, detector));
  EXPECT_TRUE(detector.detected_texts.empty());

  answer.note_title = "d";  // the fortieth letter, in another field
  // The checks above left the detector unasked, so this is its first call and it returns whole.
  const Status status = validate_capture_output_language("en", answer, detector);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(),
            "generated prose is Russian but the authoritative output language is English (ISO 639-1 code: en)");
  // The fields are joined by newlines and empty ones keep their place: "d", two empty fields, then
  // the answer. The space at the end is what is left of `xyz`.
  EXPECT_EQ(detector.detected_texts.at(0), "d\n\n\n" + repeat("abc ", 13) + " ");
}

TEST(ValidateCaptureOutputLanguage, TargetsAndConfidence) {
  struct Case {
    std::string_view language;
    LanguageDetector::Detection whole;
    bool detects;
    bool passes;
  };
  // The detects column separates prose that passed because its language fits from prose that
  // passed because the target could not be resolved. The limit is exclusive: 0.9 passes, 0.91 is
  // refused. Region suffixes do not matter, so en-US and en_GB both accept eng.
  const Case cases[] = {
      {"en-US", {"eng", "Latin", 1.0}, true, true},
      {"en_GB", {"eng", "Latin", 1.0}, true, true},
      {"en", {"deu", "Latin", 0.9}, true, true},     // not above 0.9
      {"en", {"deu", "Latin", 0.91}, true, false},
      {"EN", {"deu", "Latin", 1.0}, false, true},    // not an ISO 639-1 code as written
      {"xx", {"deu", "Latin", 1.0}, false, true},
      {"tlh", {"deu", "Latin", 1.0}, false, true},   // in no table
      {"ko", {"deu", "Latin", 1.0}, false, true},    // a code the detector does not know
      {"de", {"eng", "Latin", 1.0}, true, false},    // Latin is among German's scripts: no tolerance
      {"zh-TW", {"jpn", "Hiragana", 1.0}, true, false},
      {"zh_CN", {"cmn", "Han", 1.0}, true, true},
  };
  for (const Case& c : cases) {
    // Each case needs a new detector, because the texts already recorded decide what detect()
    // returns.
    ScriptedDetector detector;
    detector.whole = c.whole;
    detector.blanked = LanguageDetector::Detection{"jpn", "Hiragana", 1.0};
    // Ten times "word" gives exactly forty letters, just enough for detection.
    const Status status = validate_capture_output_language(c.language, answer_with(repeat("word ", 10)), detector);
    EXPECT_EQ(!detector.detected_texts.empty(), c.detects) << c.language;
    // The prose is entirely Latin, so even a Chinese target has no letters of its own script, and
    // the second detection is not requested.
    EXPECT_EQ(detector.detected_texts.size() <= 1, true) << c.language;
    EXPECT_EQ(status.ok(), c.passes) << c.language << " " << c.whole.language;
  }

  ScriptedDetector detector;
  detector.whole = LanguageDetector::Detection{"jpn", "Hiragana", 1.0};
  const Status status = validate_capture_output_language("zh-TW", answer_with(repeat("word ", 10)), detector);
  // The two names come from different places: the detector names what it found, while the target
  // zh-TW is named through its base code zh.
  EXPECT_EQ(status.error(),
            "generated prose is Japanese but the authoritative output language is Chinese (ISO 639-1 code: zh)");
}

TEST(ValidateCaptureOutputLanguage, LatinIdentifiersInANonLatinAnswer) {
  // 24 kana and Han letters beside 60 Latin ones: 28.6 %; with 5 more kana, 29 of 89: 32.6 %.
  const std::string identifiers = repeat("useState ", 4) + repeat("fetchData ", 2) + repeat("ok ", 5);
  const std::string japanese = repeat("\u3053\u308c\u306f", 4) + repeat("\u65e5\u672c\u8a9e", 4);  // 12 kana, 12 Han
  // size() counts bytes, which equals characters here because the identifiers are ASCII. The 11
  // spaces are one after each of the 4 + 2 + 5 words.
  ASSERT_EQ(identifiers.size() - 11, 60u);  // less the spaces
  const std::string few = japanese + " " + identifiers;
  const std::string enough = few + " \u30c6\u30b9\u30c8\u3067\u3059";

  struct Case {
    std::string_view name;
    std::string_view language;
    std::string prose;
    std::optional<LanguageDetector::Detection> blanked;
    bool passes;
  };
  // The first case passes only because Han letters count for Japanese: kana alone would be 17 of
  // 89, about 19 %. Once the share reaches thirty percent, only a confident detection of another
  // language refuses the prose; an uncertain or missing one lets it pass. The Russian case has 5
  // Cyrillic letters beside 50 Latin ones, about 9 %, so its fitting second detection does not
  // help.
  const Case cases[] = {
      {"japanese tolerated", "ja", enough, LanguageDetector::Detection{"jpn", "Hiragana", 0.99}, true},
      {"blanked text not confident", "ja", enough, LanguageDetector::Detection{"eng", "Latin", 0.9}, true},
      {"blanked text undetected", "ja", enough, std::nullopt, true},
      {"blanked text another language", "ja", enough, LanguageDetector::Detection{"eng", "Latin", 0.95}, false},
      {"under thirty percent", "ja", few, LanguageDetector::Detection{"jpn", "Hiragana", 0.99}, false},
      {"russian with little cyrillic", "ru", "\u043e\u0442\u0432\u0435\u0442 " + repeat("identifier ", 5),
       LanguageDetector::Detection{"rus", "Cyrillic", 0.99}, false},
  };
  for (const Case& c : cases) {
    ScriptedDetector detector;
    // 0.97 is above the limit, so each case gets past the first confidence check as a mismatch,
    // and the share of letters and the second detection decide.
    detector.whole = LanguageDetector::Detection{"eng", "Latin", 0.97};
    detector.blanked = c.blanked;
    const Status status = validate_capture_output_language(c.language, answer_with(c.prose), detector);
    EXPECT_EQ(status.ok(), c.passes) << c.name;
    if (!status) {
      // The message names the first detection, even where the scripted second one is Japanese or
      // Russian.
      EXPECT_TRUE(status.error().starts_with("generated prose is English but")) << c.name;
    }
  }

  // The second detection sees the Latin letters as spaces and everything else unchanged.
  ScriptedDetector detector;
  detector.whole = LanguageDetector::Detection{"eng", "Latin", 0.97};
  detector.blanked = LanguageDetector::Detection{"jpn", "Hiragana", 0.99};
  ASSERT_TRUE(validate_capture_output_language("ja", answer_with(enough), detector));
  // Two calls show that the tolerant path was taken, and the check keeps index 1 below within
  // range.
  ASSERT_EQ(detector.detected_texts.size(), 2u);
  EXPECT_EQ(detector.detected_texts[1].find_first_of("abcdefghijklmnopqrstuvwxyzS"), std::string::npos);
  EXPECT_NE(detector.detected_texts[1].find("\u30c6\u30b9\u30c8"), std::string::npos);
}

}  // namespace
}  // namespace kestro::ai
