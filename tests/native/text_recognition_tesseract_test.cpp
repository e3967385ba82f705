// Text recognition with the real recognizer, on images that Pango renders in the test (a renderer
// independent of the warm-up sample's), through the C functions where ownership matters.
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "base/time/clock.h"
#include "native/kestro_native.h"
#include "native/recognition/text_recognition.h"
#include "tests/support/build_paths.h"
#include "tests/support/forked_child.h"
#include "tests/support/temp_folder.h"


namespace kestro::native::text_recognition {

// For readable failures (found by argument-dependent lookup, so outside the unnamed namespace).
void PrintTo(const PixelRect& rect, std::ostream* out) {
  *out << "{" << rect.x << ", " << rect.y << ", " << rect.width << ", " << rect.height << "}";
}

namespace {

namespace fs = std::filesystem;

struct Line {
  std::string text;
  int x = 0;
  int top = 0;  // row of the layout's top
  int size = 24;
};

// Where a line's ink ended up, in pixels from the top left.
struct Ink {
  int left, top, right, bottom;
};

// Renders black DejaVu Sans lines on white (or white on black) into a PNG; returns each line's ink.
std::vector<Ink> render_png(const fs::path& path, int width, int height, const std::vector<Line>& lines,
                            bool inverted = false) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
  cairo_t* cr = cairo_create(surface);
  const double paper = inverted ? 0.0 : 1.0;
  cairo_set_source_rgb(cr, paper, paper, paper);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 1 - paper, 1 - paper, 1 - paper);
  std::vector<Ink> inks;
  for (const Line& line : lines) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans");
    pango_font_description_set_absolute_size(font, line.size * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_layout_set_text(layout, line.text.c_str(), -1);
    cairo_move_to(cr, line.x, line.top);
    pango_cairo_show_layout(cr, layout);
    PangoRectangle ink;
    pango_layout_get_pixel_extents(layout, &ink, nullptr);
    inks.push_back({line.x + ink.x, line.top + ink.y, line.x + ink.x + ink.width, line.top + ink.y + ink.height});
    pango_font_description_free(font);
    g_object_unref(layout);
  }
  cairo_destroy(cr);
  EXPECT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
  return inks;
}

// A page as a dark-themed editor shows up on a light screen: DejaVu Sans prose in black on white
// above and beside a nearly black panel with light DejaVu Sans Mono code. The panel crosses the
// boundary between the first two strips.
constexpr PixelRect kCodePanel{40, 380, 1000, 380};
const char* const kCode[] = {
    "function groupBy<T>(items: readonly T[], keyOf: (item: T) => string) {",
    "  const groups = Object.create(null) as Record<string, T[]>;",
    "  for (const item of items) {",
    "    const key = keyOf(item);",
    "    if (!groups[key]) groups[key] = [];",
    "    groups[key].push(item);",
    "  }",
    "  return groups;",
    "}",
    "// Linear time; keys such as __proto__ are safe on a null prototype.",
};

void render_page_with_code_panel(const fs::path& path) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1280, 1100);
  cairo_t* cr = cairo_create(surface);
  const auto show = [&](const char* font, int size, int x, int y, const char* text) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* description = pango_font_description_from_string(font);
    pango_font_description_set_absolute_size(description, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, description);
    pango_layout_set_text(layout, text, -1);
    cairo_move_to(cr, x, y);
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(description);
    g_object_unref(layout);
  };
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  show("DejaVu Sans Bold", 40, 40, 30, "Group the items by their key");
  const char* const prose[] = {"Implement the grouping function in TypeScript and keep the order.",
                               "Explain the time and space complexity of your answer.",
                               "Which edge cases would you test first, and why?"};
  for (int i = 0; i < 3; ++i) show("DejaVu Sans", 17, 40, 120 + 40 * i, prose[i]);
  show("DejaVu Sans", 17, 1070, 420, "Hints");
  show("DejaVu Sans", 17, 1070, 460, "Mind the order");
  cairo_set_source_rgb(cr, 0.12, 0.12, 0.14);
  cairo_rectangle(cr, kCodePanel.x, kCodePanel.y, kCodePanel.width, kCodePanel.height);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.86, 0.86, 0.84);
  for (int i = 0; i < 10; ++i) show("DejaVu Sans Mono", 15, kCodePanel.x + 20, kCodePanel.y + 20 + 22 * i, kCode[i]);
  cairo_set_source_rgb(cr, 0, 0, 0);
  show("DejaVu Sans", 17, 40, 800, "Run the tests when you are done.");
  cairo_destroy(cr);
  EXPECT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(surface);
}

// The C function's answer, with both strings released as its callers do.
struct Answer {
  bool ok = false;
  std::string text;  // the JSON or the error
};

Answer recognize(const char* path, bool fast, double timeout = 60) {
  char* error = reinterpret_cast<char*>(0x1);  // must be reset by the call
  char* json = kestro_recognize_text_layout_with_level(path, fast, &error, timeout);
  Answer answer;
  answer.ok = json != nullptr;
  EXPECT_TRUE((json == nullptr) != (error == nullptr));
  answer.text = json ? json : (error ? error : "");
  kestro_free_string(json);
  kestro_free_string(error);
  return answer;
}

json::Value lines_of(const Answer& answer) {
  EXPECT_TRUE(answer.ok) << answer.text;
  auto parsed = json::parse(answer.text);
  EXPECT_TRUE(parsed.ok()) << answer.text;
  return parsed.ok() ? *parsed : json::Value::array();
}

// The lines whose text contains `needle`.
std::vector<json::Value> containing(const json::Value& lines, const std::string& needle) {
  std::vector<json::Value> found;
  for (const auto& line : lines) {
    if (line["text"].get<std::string>().find(needle) != std::string::npos) found.push_back(line);
  }
  return found;
}

class TextRecognitionTesseract : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef __SANITIZE_THREAD__
    // The test images come from Pango, whose font library starts threads of GLib's that are not
    // instrumented; ThreadSanitizer reports their own strings as races. The plain and
    // AddressSanitizer runs cover recognition; nothing here shares state between threads.
    GTEST_SKIP() << "fontconfig and GLib are not instrumented for ThreadSanitizer";
#endif
  }
  fs::path file(const char* name) const { return folder.path() / name; }
  test_support::TempFolder folder;
};

TEST_F(TextRecognitionTesseract, FindsEnglishAndRussianLinesWithConfidenceAndBoxAtBothLevels) {
  const int width = 480, height = 120;
  const auto inks = render_png(file("lines.png"), width, height,
                               {{"Hello World 123", 20, 12, 28}, {"Привет, как дела", 20, 66, 28}});
  for (const bool fast : {true, false}) {
    const auto lines = lines_of(recognize(file("lines.png").c_str(), fast));
    ASSERT_EQ(lines.size(), 2u) << lines.dump();
    const char* expected[] = {"Hello World 123", "Привет, как дела"};
    for (std::size_t i = 0; i < 2; ++i) {
      const auto& line = lines[i];
      // Exactly these members, in this order.
      std::vector<std::string> keys;
      for (const auto& [key, value] : line.items()) keys.push_back(key);
      EXPECT_EQ(keys, (std::vector<std::string>{"text", "confidence", "box"}));
      EXPECT_NE(line["text"].get<std::string>().find(expected[i]), std::string::npos) << line.dump();
      const double confidence = line["confidence"].get<double>();
      EXPECT_GT(confidence, 0.5) << line.dump();
      EXPECT_LE(confidence, 1.0) << line.dump();
      // The box is close to the ink, in fractions of the image with the origin at the bottom left.
      const Ink& ink = inks[i];
      const auto& box = line["box"];
      const double slack_x = 8.0 / width, slack_y = 8.0 / height;
      EXPECT_NEAR(box[0].get<double>(), double(ink.left) / width, slack_x) << line.dump();
      EXPECT_NEAR(box[2].get<double>(), double(ink.right - ink.left) / width, 2 * slack_x) << line.dump();
      EXPECT_NEAR(box[1].get<double>(), double(height - ink.bottom) / height, slack_y) << line.dump();
      EXPECT_NEAR(box[3].get<double>(), double(ink.bottom - ink.top) / height, 2 * slack_y) << line.dump();
    }
  }
}

TEST_F(TextRecognitionTesseract, ReadsATallImageInStripsAndALineAcrossAStripBoundaryOnce) {
  // The middle line's centre lies at row 1000, where strips 1 and 2 overlap.
  render_png(file("tall.png"), 420, 2400,
             {{"First line here", 20, 80}, {"Boundary crossing words", 20, 985}, {"Last line here", 20, 2300}});
  const auto lines = lines_of(recognize(file("tall.png").c_str(), true));
  ASSERT_EQ(lines.size(), 3u) << lines.dump();
  EXPECT_EQ(containing(lines, "First").size(), 1u) << lines.dump();
  EXPECT_EQ(containing(lines, "Boundary").size(), 1u) << lines.dump();
  EXPECT_EQ(containing(lines, "Last").size(), 1u) << lines.dump();
  // From the top down: y falls.
  EXPECT_NE(lines[1]["text"].get<std::string>().find("Boundary"), std::string::npos);
  const double y_middle = lines[1]["box"][1].get<double>() + lines[1]["box"][3].get<double>() / 2;
  EXPECT_NEAR(y_middle, (2400 - 1000) / 2400.0, 15.0 / 2400);
}

TEST_F(TextRecognitionTesseract, ABlankImageHasNoLines) {
  render_png(file("blank.png"), 300, 200, {});
  for (const bool fast : {true, false}) EXPECT_EQ(recognize(file("blank.png").c_str(), fast).text, "[]");
}

TEST_F(TextRecognitionTesseract, WhatIsNotAReadableImageCannotBeDecoded) {
  test_support::write_text(file("notes.png"), "plain text, not an image");
  test_support::write_text(file("empty.png"), "");
  fs::create_directory(file("folder.png"));
  const std::string missing = file("missing.png");
  for (const std::string& path :
       {missing, file("notes.png").string(), file("empty.png").string(), file("folder.png").string(),
        std::string("/tmp/\xff\xfe.png")}) {
    // A decoding failure comes before the deadline, even one that has already passed.
    for (const double timeout : {60.0, 0.0}) {
      const Answer answer = recognize(path.c_str(), true, timeout);
      EXPECT_FALSE(answer.ok) << path;
      EXPECT_EQ(answer.text, "The image reader could not decode the captured image") << path;
    }
  }
  EXPECT_EQ(recognize(nullptr, false).text, "The image reader could not decode the captured image");
}

TEST_F(TextRecognitionTesseract, APassedDeadlineGivesTheTimeOutTextInWholeSeconds) {
  render_png(file("hello.png"), 300, 60, {{"Hello World 123", 10, 10, 24}});
  for (const double timeout : {0.0, 1e-9}) {
    const Answer answer = recognize(file("hello.png").c_str(), false, timeout);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "Text recognition timed out after 0 s");
  }
}

// A clock that moves on by a fixed step each time it is read, and counts the reads.
class SteppingClock final : public time::Clock {
 public:
  explicit SteppingClock(std::chrono::nanoseconds step) : step_(step) {}
  time::WallTime wall() const override { return time::WallTime{}; }
  std::chrono::nanoseconds monotonic() const override { return step_ * reads_.fetch_add(1); }
  std::chrono::nanoseconds host() const override { return monotonic(); }
  int reads() const { return reads_.load(); }

 private:
  std::chrono::nanoseconds step_;
  mutable std::atomic<int> reads_{0};
};

TEST_F(TextRecognitionTesseract, TheDeadlineStopsTheRecognizerBetweenLines) {
  std::vector<Line> lines;
  for (int i = 0; i < 12; ++i) lines.push_back({"one two three " + std::to_string(i), 10, 8 + 30 * i, 20});
  render_png(file("lines.png"), 300, 380, lines);

  // Unhurried, the recognizer asks the deadline before each of the 12 lines; the call asks at its
  // start, before the strip and after it.
  SteppingClock unhurried(std::chrono::nanoseconds(1));
  {
    auto recognizer = make_tesseract_recognizer(Level::fast);
    const auto result = recognize_file(file("lines.png").c_str(), *recognizer, Deadline(1, unhurried));
    ASSERT_TRUE(result.ok()) << result.error();
  }
  ASSERT_GE(unhurried.reads(), 3 + 12);

  // Each read takes 200 ms: the deadline of 1 s passes at the sixth read, the recognizer's fourth
  // question. It stops there and asks no more; the call then checks once.
  SteppingClock hurried(std::chrono::milliseconds(200));
  auto recognizer = make_tesseract_recognizer(Level::fast);
  const auto result = recognize_file(file("lines.png").c_str(), *recognizer, Deadline(1, hurried));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "Text recognition timed out after 1 s");
  EXPECT_EQ(hurried.reads(), 6 + 1);
}

// A caller's stop that is raised from its `raised_at`-th question on, and counts the questions.
struct CountingStop {
  int raised_at;
  std::atomic<int> asked{0};
  static bool raised(void* self) {
    auto* stop = static_cast<CountingStop*>(self);
    return stop->asked.fetch_add(1) + 1 >= stop->raised_at;
  }
};

TEST_F(TextRecognitionTesseract, ARaisedStopEndsTheRecognitionAtItsNextQuestionAsAPassedDeadline) {
  std::vector<Line> lines;
  for (int i = 0; i < 12; ++i) lines.push_back({"one two three " + std::to_string(i), 10, 8 + 30 * i, 20});
  render_png(file("lines.png"), 300, 380, lines);
  struct Case {
    const char* name;
    bool fast;
    int raised_at;
    std::optional<int> questions;  // none: several engines ask, in no fixed number
  };
  // The call asks first, before the strip; the recognizer asks between lines.
  const std::vector<Case> cases = {
      {"raised before it starts, fast", true, 1, 1},
      {"raised before it starts, accurate", false, 1, 1},
      {"raised at the recognizer's first question", true, 2, 2},
      {"raised while the engines read", false, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CountingStop stop{c.raised_at};
    char* error = nullptr;
    char* layout = kestro_recognize_text_layout_with_stop(file("lines.png").c_str(), c.fast, &error, 60,
                                                          &CountingStop::raised, &stop);
    EXPECT_EQ(layout, nullptr) << layout;
    EXPECT_STREQ(error, "Text recognition timed out after 60 s");
    kestro_free_string(layout);
    kestro_free_string(error);
    if (c.questions) {
      EXPECT_EQ(stop.asked.load(), *c.questions);
    }
  }

  // Never raised, it is asked between the lines and changes nothing.
  CountingStop never{std::numeric_limits<int>::max()};
  char* error = nullptr;
  char* layout = kestro_recognize_text_layout_with_stop(file("lines.png").c_str(), true, &error, 60,
                                                        &CountingStop::raised, &never);
  ASSERT_NE(layout, nullptr) << error;
  EXPECT_FALSE(containing(json::parse(layout).value(), "one two three").empty()) << layout;
  kestro_free_string(layout);
  EXPECT_GE(never.asked.load(), 1 + 12);
}

TEST_F(TextRecognitionTesseract, TheAccurateLevelAlsoReadsLightTextOnDark) {
  render_png(file("dark.png"), 420, 60, {{"Inverted text 42", 10, 12, 24}}, /*inverted=*/true);
  const auto lines = lines_of(recognize(file("dark.png").c_str(), false));
  EXPECT_EQ(containing(lines, "Inverted text 42").size(), 1u) << lines.dump();
}

TEST_F(TextRecognitionTesseract, TheFastLevelReadsACodePanelOfLightTextOnDarkBesideDarkText) {
  render_page_with_code_panel(file("panel.png"));
  const auto lines = lines_of(recognize(file("panel.png").c_str(), true));
  // The panel's code, in the strip above the boundary at row 500 and in the one below, and the
  // page's own text around it.
  for (const char* needle : {"function groupBy", "readonly", "Object.create(null)", "for (const item of items)",
                             "const key = keyOf(item)", "if (!groups[key]) groups[key] = [];", "return groups;",
                             "null prototype",
                             "Group the items", "Explain the time", "Mind the order", "Run the tests"}) {
    EXPECT_EQ(containing(lines, needle).size(), 1u) << needle << "\n" << lines.dump(1);
  }
}

// The screen of the capture's end-to-end test, grabbed once from its X server: Xvfb at 1280 x 1024
// with its black root window and no window manager, and on it the quiz as the test shows it:
//   xmessage -geometry 1200x200+40+780 -fn "-urw-nimbus sans l-regular-r-normal--34-*-*-*-p-*-iso8859-1"
//            -title Quiz "$(printf 'Quiz: What is the capital of France?\n\nA) Berlin      B) Paris      C) Rome')"
// (the arguments of tests/e2e/fixtures.mjs). The black desktop around the light window is a dark ground with a hole of paper.
const fs::path kQuizScreen = fs::path(test_support::source_dir()) / "tests/native/fixtures/quiz-screen.png";

TEST_F(TextRecognitionTesseract, ReadsALightWindowOnADarkDesktopAtBothLevels) {
  for (const bool fast : {true, false}) {
    const auto lines = lines_of(recognize(kQuizScreen.c_str(), fast));
    EXPECT_EQ(containing(lines, "Quiz: What is the capital of France?").size(), 1u) << fast << "\n" << lines.dump(1);
    for (const char* answer : {"Berlin", "Paris", "Rome"}) {
      EXPECT_EQ(containing(lines, answer).size(), 1u) << fast << " " << answer << "\n" << lines.dump(1);
    }
  }
}

TEST_F(TextRecognitionTesseract, FindsTheRectangleOfDarkGroundToThePixelAndNoneOnLightPaper) {
  render_page_with_code_panel(file("panel.png"));
  const PixPtr page(pixRead(file("panel.png").c_str()));
  ASSERT_TRUE(page);
  // The panel's edges lie off the tiles' grid; bold prose and the gaps between lines are no ground.
  EXPECT_EQ(find_dark_grounds(page.get()), std::vector<PixelRect>{kCodePanel});
  // A strip's crop that holds only the panel's top holds only that part of it.
  BOX* region = boxCreate(0, 0, 1280, 580);
  const PixPtr crop(pixClipRectangle(page.get(), region, nullptr));
  boxDestroy(&region);
  const PixelRect top_part{kCodePanel.x, kCodePanel.y, kCodePanel.width, 580 - kCodePanel.y};
  EXPECT_EQ(find_dark_grounds(crop.get()), std::vector<PixelRect>{top_part});

  // Inverted, the panel is the only light-on-dark part: none is left.
  const PixPtr inverted = invert_dark_grounds(page.get());
  ASSERT_TRUE(inverted);
  EXPECT_TRUE(find_dark_grounds(inverted.get()).empty());
  EXPECT_FALSE(invert_dark_grounds(inverted.get()));
}

TEST_F(TextRecognitionTesseract, FindsEachRectangleOfDarkGroundOffTheTileGrid) {
  struct Case {
    const char* name;
    std::vector<PixelRect> drawn;    // dark, on light paper
    std::vector<PixelRect> windows;  // light, on top of them
    std::vector<PixelRect> found;
    std::vector<PixelRect> rules = {};  // dark again, on top of the windows
  };
  const std::vector<Case> cases{
      // Neighbours a little more than a tile apart stay apart, the light gutter in neither.
      {"side by side", {{21, 37, 300, 200}, {341, 37, 300, 200}}, {}, {{21, 37, 300, 200}, {341, 37, 300, 200}}},
      // Out to the edges, past the last whole tile.
      {"whole image", {{0, 0, 700, 300}}, {}, {{0, 0, 700, 300}}},
      {"in a corner", {{455, 190, 245, 110}}, {}, {{455, 190, 245, 110}}},
      // Too thin to hold a ground, or no rectangle.
      {"a rule", {{30, 100, 600, 12}}, {}, {}},
      {"an L", {{30, 30, 600, 40}, {30, 30, 40, 240}}, {}, {}},
      // A light window on a dark desktop, its edges off the grid: the ground around it, in bands
      // (above, beside and below), and the window's paper in none, up to its edges past the thin
      // rules of its frame.
      {"a window on a dark desktop", {{0, 0, 700, 300}}, {{37, 190, 504, 70}},
       {{0, 0, 700, 190}, {0, 190, 37, 70}, {0, 260, 700, 40}, {541, 190, 159, 70}},
       {{37, 192, 504, 1}, {39, 190, 1, 70}, {37, 257, 504, 2}, {537, 190, 2, 70}}},
  };
  for (const Case& c : cases) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 700, 300);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0.98, 0.98, 0.96);
    cairo_paint(cr);
    for (const PixelRect& r : c.drawn) {
      cairo_set_source_rgb(cr, 0.16, 0.17, 0.2);
      cairo_rectangle(cr, r.x, r.y, r.width, r.height);
      cairo_fill(cr);
    }
    for (const PixelRect& r : c.windows) {
      cairo_set_source_rgb(cr, 0.94, 0.94, 0.92);
      cairo_rectangle(cr, r.x, r.y, r.width, r.height);
      cairo_fill(cr);
    }
    for (const PixelRect& r : c.rules) {
      cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
      cairo_rectangle(cr, r.x, r.y, r.width, r.height);
      cairo_fill(cr);
    }
    cairo_destroy(cr);
    const fs::path path = file("grounds.png");
    ASSERT_EQ(cairo_surface_write_to_png(surface, path.c_str()), CAIRO_STATUS_SUCCESS);
    cairo_surface_destroy(surface);
    const PixPtr image(pixRead(path.c_str()));
    ASSERT_TRUE(image);
    std::vector<PixelRect> found = find_dark_grounds(image.get());
    std::sort(found.begin(), found.end(),
              [](const PixelRect& a, const PixelRect& b) { return std::pair(a.x, a.y) < std::pair(b.x, b.y); });
    EXPECT_EQ(found, c.found) << c.name;
  }
}

TEST(TextRecognitionWarmUpSample, HoldsEnglishRussianAndCodeThatTheRecognizerReads) {
#ifdef __SANITIZE_THREAD__
  // A whole page through Tesseract at the accurate level on the calling thread: half a minute
  // under ThreadSanitizer with nothing to check. The plain and AddressSanitizer runners run it.
  GTEST_SKIP() << "single-threaded, and Tesseract is not instrumented for ThreadSanitizer";
#endif
  const PixPtr sample = render_warm_up_sample();
  ASSERT_TRUE(sample);
  EXPECT_EQ(pixGetWidth(sample.get()), 1512);
  EXPECT_EQ(pixGetHeight(sample.get()), 982);
  auto recognizer = make_tesseract_recognizer(Level::accurate);
  const time::ManualClock clock;
  const auto result = recognize_image(sample.get(), *recognizer, Deadline(600, clock));
  ASSERT_TRUE(result.ok()) << result.error();
  const auto lines = json::parse(*result).value();
  for (const char* needle : {"Read the question", "Прочитайте вопрос", "Реализуйте группировку", "function groupBy", "groups[key].push(item)"}) {
    EXPECT_EQ(containing(lines, needle).size(), 1u) << needle << "\n" << lines.dump(1);
  }
}

TEST(TextRecognitionWarmUpSample, WarmsUpAtTheFastLevel) {
  char* error = kestro_warm_up_text_recognition_with_level(1);
  EXPECT_EQ(error, nullptr) << error;
  kestro_free_string(error);
  kestro_free_string(nullptr);
}

std::size_t thread_count() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()));
}

TEST_F(TextRecognitionTesseract, RecognitionRunsOnTheCallingThreadAlone) {
  if (test_support::fork_may_deadlock()) GTEST_SKIP() << "forks from a process with threads";
  render_png(file("few.png"), 400, 120, {{"Some words to read", 10, 10, 24}, {"and a few more", 10, 60, 24}});
  // In a child, this thread is the only one: any helper thread the recognizer starts shows.
  const std::string outcome = test_support::run_in_child([&] {
    const std::size_t before = thread_count();
    const Answer answer = recognize(file("few.png").c_str(), false);
    return std::to_string(before) + " " + std::to_string(thread_count()) + " " + (answer.ok ? "ok" : answer.text);
  });
  EXPECT_EQ(outcome, "1 1 ok");
}

TEST_F(TextRecognitionTesseract, TheAccurateLevelReadsTheSameOnSeveralEnginesJoinsThemAndStopsThemAtTheDeadline) {
  if (test_support::fork_may_deadlock()) GTEST_SKIP() << "forks from a process with threads";
  // A page that is cut into pieces between its lines.
  std::vector<Line> rendered;
  for (int i = 0; i < 20; ++i) rendered.push_back({"Line number " + std::to_string(i) + " of the page", 20, 20 + 48 * i, 20});
  render_png(file("page.png"), 700, 1000, rendered);
  const auto read = [&](int engines, const time::Clock& clock, double timeout) {
    auto recognizer = make_tesseract_recognizer(Level::accurate, engines);
    return recognize_file(file("page.png").c_str(), *recognizer, Deadline(timeout, clock));
  };
  const std::string outcome = test_support::run_in_child([&] {
    const std::size_t before = thread_count();
    const auto one = read(1, time::system_clock(), 600);
    const auto four = read(4, time::system_clock(), 600);
    if (!one.ok() || !four.ok()) return "failed: " + (one.ok() ? four.error() : one.error());
    std::string texts;
    const auto lines = json::parse(*four).value();
    for (const auto& line : lines) texts += line["text"].get<std::string>() + "\n";
    // Each read of the clock moves it on by 50 ms: the deadline passes while the engines work.
    SteppingClock hurried(std::chrono::milliseconds(50));
    const auto late = read(4, hurried, 1);
    return std::to_string(before) + " " + std::to_string(thread_count()) + " " +
           (*one == *four ? "same" : "different:\n" + *one + "\n" + *four) + "\n" +
           (late.ok() ? std::string("read in time") : late.error()) + "\n" + texts;
  });
  std::string expected = "1 1 same\nText recognition timed out after 1 s\n";
  for (const Line& line : rendered) expected += line.text + "\n";
  EXPECT_EQ(outcome, expected);
}

}  // namespace
}  // namespace kestro::native::text_recognition
