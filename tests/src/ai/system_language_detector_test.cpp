/*
 * Runs the real language detector over prose samples in five languages, then hands the same
 * samples to validate_capture_output_language. Each sample is validated against its own language
 * and against another one, so both the accepting and the refusing path are walked with real
 * detections. The last checks pin the detector's script lookups.
 */
#include "src/ai/system_language_detector.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/ai_contract/output_language.h"

namespace kestro::ai {
namespace {

// Only the answer is set, so the sample text alone decides which language is detected.
ModelCaptureBatch answer_with(std::string answer_text) {
  ModelCaptureBatch answer;
  CaptureTask task;
  task.answer = std::move(answer_text);
  answer.tasks.push_back(std::move(task));
  return answer;
}

TEST(SystemLanguageDetector, TellsFiveLanguagesApart) {
  struct Case {
    std::string_view language;
    std::string_view other;
    std::string_view detected_name;
    std::string text;
  };
  const Case cases[] = {
      {"en", "de", "English",
       "The answer explains how the function walks the list once, keeps the largest value it has seen so far, "
       "and returns it at the end. This takes linear time and constant memory, which is the best possible here."},
      {"de", "en", "German",
       "Die Antwort erklärt, wie die Funktion die Liste einmal durchläuft, den größten bisher gesehenen Wert "
       "behält und ihn am Ende zurückgibt. Das braucht lineare Zeit und konstanten Speicher, mehr geht nicht."},
      {"ru", "en", "Russian",
       "Ответ объясняет, как функция один раз проходит по списку, запоминает наибольшее значение и возвращает "
       "его в конце. Это занимает линейное время и постоянную память, что здесь является лучшим результатом."},
      {"ja", "en", "Japanese",
       "この関数はリストを一度だけ走査し、これまでに見た最大の値を保持して、最後にそれを返します。"
       "計算時間は線形で、使うメモリは一定です。これがこの問題で可能な最良の方法です。"},
      {"zh-CN", "ja", "Mandarin Chinese",
       "这个函数只遍历列表一次，记住目前为止看到的最大值，并在最后返回它。这样做需要线性时间和常数内存，"
       "这是这个问题中最好的方法。我们不需要对列表进行排序，也不需要额外的数据结构。"},
  };
  const LanguageDetector& detector = system_language_detector();
  for (const Case& c : cases) {
    const auto detection = detector.detect(c.text);
    ASSERT_TRUE(detection) << c.language;
    // Validation refuses prose only on a detection above 0.9, so a less certain result would also
    // make the refusal checked below disappear.
    EXPECT_GT(detection->confidence, 0.9) << c.language;
    EXPECT_EQ(detector.english_name(detection->language), c.detected_name);
    // Acceptance alone proves little, since an uncertain detection is accepted too. The refusal
    // against c.other shows that the language was really judged.
    EXPECT_TRUE(validate_capture_output_language(c.language, answer_with(c.text), detector)) << c.language;
    const Status wrong = validate_capture_output_language(c.other, answer_with(c.text), detector);
    ASSERT_FALSE(wrong) << c.language;
    EXPECT_TRUE(wrong.error().starts_with("generated prose is " + std::string(c.detected_name) + " but")) << wrong.error();
  }
  EXPECT_EQ(detector.detect_script("\u30c6"), "Katakana");
  EXPECT_EQ(detector.detect_script("\u65e5"), "Han");
  // Han lists only cmn, although Japanese is written with these characters too; code that goes
  // from script to language has to allow for that.
  EXPECT_EQ(detector.languages_of_script("Han"), std::vector<std::string>{"cmn"});
  const auto kana = detector.languages_of_script("Hiragana");
  EXPECT_EQ(kana, std::vector<std::string>{"jpn"});
}

}  // namespace
}  // namespace kestro::ai
