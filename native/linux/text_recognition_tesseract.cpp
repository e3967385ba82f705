// The recognizer behind text recognition: Tesseract 5 with its LSTM engine and the English and
// Russian data, read line by line.
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <omp.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "native/linux/text_recognition.h"

namespace {

constexpr const char* kLanguages = "eng+rus";
// Screen images carry no resolution; this is what a desktop display has.
constexpr int kScreenPixelsPerInch = 96;
// Images up to this width are taken for screen captures at normal density, whose small text the
// accurate level reads better at twice the size.
constexpr int kEnlargeUpToWidth = 2000;

namespace ocr = kestro::native::text_recognition;

// Tesseract's OpenMP loops would each take several cores for one recognition (and spin while
// waiting for each other, which on a loaded machine costs far more than it saves): one thread per
// recognition is faster overall and kinder to the rest of the application. OMP_THREAD_LIMIT=1
// would do it for the whole process, but the OpenMP runtime reads it once, when it is loaded,
// before main(). A maximum of zero active parallel levels has the same effect and belongs to the
// calling thread alone, so it is set around each recognition and put back afterwards.
class OneOpenmpThread {
 public:
  OneOpenmpThread() : saved_(omp_get_max_active_levels()) { omp_set_max_active_levels(0); }
  ~OneOpenmpThread() { omp_set_max_active_levels(saved_); }
  OneOpenmpThread(const OneOpenmpThread&) = delete;
  OneOpenmpThread& operator=(const OneOpenmpThread&) = delete;

  bool recognize(tesseract::TessBaseAPI& api, tesseract::ETEXT_DESC& monitor) { return api.Recognize(&monitor) == 0; }

 private:
  int saved_;
};

class TesseractRecognizer final : public ocr::StripRecognizer {
 public:
  explicit TesseractRecognizer(ocr::Level level) : level_(level) {}

  ~TesseractRecognizer() override {
    if (initialised_) api_.End();
  }

  ocr::StripOutcome recognize(Pix* crop, const ocr::Deadline& deadline) override {
    if (!initialise()) {
      ocr::StripOutcome failed;
      failed.ok = false;
      failed.error = ocr::RecognizerError{"Could not load the text recognition data for eng+rus", "tesseract", 2};
      return failed;
    }
    if (level_ == ocr::Level::fast) {
      // One pass, over a copy whose dark panels are made light: their text then reads like the
      // rest instead of as noise.
      const ocr::PixPtr lightened = ocr::invert_dark_grounds(crop);
      return read(lightened ? lightened.get() : crop, 1, deadline);
    }

    ocr::PixPtr enlarged;
    Pix* image = crop;
    int scale = 1;
    if (static_cast<int>(pixGetWidth(crop)) <= kEnlargeUpToWidth) {
      enlarged.reset(pixScale(crop, 2.0f, 2.0f));
      if (enlarged) {
        image = enlarged.get();
        scale = 2;
      }
    }
    ocr::StripOutcome outcome = read(image, scale, deadline);
    if (!outcome.ok) return outcome;
    // Light text on a dark ground (code editors, dark themes) reads as noise in the first pass;
    // the negative turns it into ordinary dark-on-light text.
    const ocr::PixPtr negative(pixInvert(nullptr, image));
    if (!negative) return outcome;
    ocr::StripOutcome inverted = read(negative.get(), scale, deadline);
    if (!inverted.ok) return inverted;
    merge(outcome.lines, std::move(inverted.lines));
    return outcome;
  }

 private:
  struct Cancel {
    const ocr::Deadline* deadline;
    bool asked;
  };

  // One recognition of `image`, drawn at `scale` times the screen's density.
  ocr::StripOutcome read(Pix* image, int scale, const ocr::Deadline& deadline) {
    ocr::StripOutcome outcome;
    api_.SetImage(image);
    api_.SetSourceResolution(kScreenPixelsPerInch * scale);

    // Tesseract asks the cancel hook between lines; its own deadline is left unset (0 there means
    // none), since ours also covers image loading and the other strips.
    tesseract::ETEXT_DESC monitor;
    Cancel cancel{&deadline, false};
    monitor.cancel = [](void* data, int) {
      auto* state = static_cast<Cancel*>(data);
      if (state->deadline->expired()) state->asked = true;
      return state->asked;
    };
    monitor.cancel_this = &cancel;
    const bool recognized = OneOpenmpThread().recognize(api_, monitor);
    if (!recognized) {
      outcome.ok = false;
      if (cancel.asked) outcome.error = ocr::RecognizerError{"Text recognition was cancelled", "tesseract", 1, true};
      api_.Clear();
      return outcome;
    }

    const double width = pixGetWidth(image);
    const double height = pixGetHeight(image);
    std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
    if (it) {
      const auto level = tesseract::RIL_TEXTLINE;
      do {
        std::unique_ptr<char[]> utf8(it->GetUTF8Text(level));
        if (!utf8) continue;
        std::string text = trimmed(utf8.get());
        if (text.empty()) continue;
        int left = 0, top = 0, right = 0, bottom = 0;
        if (!it->BoundingBox(level, &left, &top, &right, &bottom)) continue;
        ocr::RecognizedLine line;
        line.text = std::move(text);
        line.confidence = it->Confidence(level) / 100.0f;
        // Tesseract's rows count down from the top; the box's y counts up from the bottom.
        line.box.x = left / width;
        line.box.width = (right - left) / width;
        line.box.y = (height - bottom) / height;
        line.box.height = (bottom - top) / height;
        outcome.lines.push_back(std::move(line));
      } while (it->Next(level));
    }
    api_.Clear();
    return outcome;
  }

  static double overlap_area(const ocr::Box& a, const ocr::Box& b) {
    const double w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const double h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    return w > 0 && h > 0 ? w * h : 0;
  }

  // Adds the lines of the negative's pass where they read better than what the first pass found in
  // the same place (a line covering half of the smaller box counts as the same place). A better
  // line takes the place of the first line it replaces; a line in a new place goes before the first
  // line that starts lower down, so the first pass's reading order is kept.
  static void merge(std::vector<ocr::RecognizedLine>& lines, std::vector<ocr::RecognizedLine> others) {
    const auto top = [](const ocr::RecognizedLine& line) { return line.box.y + line.box.height; };
    for (ocr::RecognizedLine& other : others) {
      const double other_area = other.box.width * other.box.height;
      bool better = true;
      std::vector<std::size_t> replaced;
      for (std::size_t i = 0; i < lines.size(); ++i) {
        const double smaller = std::min(other_area, lines[i].box.width * lines[i].box.height);
        if (smaller <= 0 || overlap_area(other.box, lines[i].box) < smaller / 2) continue;
        if (lines[i].confidence >= other.confidence) better = false;
        replaced.push_back(i);
      }
      if (!better) continue;
      if (!replaced.empty()) {
        for (std::size_t k = replaced.size(); k-- > 1;) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(replaced[k]));
        lines[replaced.front()] = std::move(other);
        continue;
      }
      const auto lower = std::find_if(lines.begin(), lines.end(),
                                      [&](const ocr::RecognizedLine& line) { return top(line) < top(other); });
      lines.insert(lower, std::move(other));
    }
  }

  // The line without the white space Tesseract puts around it (its final line break).
  static std::string trimmed(const char* text) {
    std::string line(text);
    const auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f'; };
    while (!line.empty() && is_space(line.back())) line.pop_back();
    std::size_t first = 0;
    while (first < line.size() && is_space(line[first])) ++first;
    return line.substr(first);
  }

  // Tesseract's own messages would otherwise land on standard error: the failures that matter come
  // back through the outcome. The setting is process-wide, so it is made once, before any
  // recognizer loads its data.
  static void quiet_tesseract() {
    static std::once_flag once;
    std::call_once(once, [] { tesseract::TessBaseAPI().SetVariable("debug_file", "/dev/null"); });
  }

  bool initialise() {
    if (initialised_) return true;
    quiet_tesseract();
    // Inverted text is read from a negative (of the dark panels at the fast level, of the whole
    // image at the accurate one), not word by word.
    const std::vector<std::string> names{"tessedit_do_invert"};
    const std::vector<std::string> values{"0"};
    if (api_.Init(nullptr, kLanguages, tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) {
      return false;
    }
    api_.SetPageSegMode(tesseract::PSM_AUTO);
    initialised_ = true;
    return true;
  }

  ocr::Level level_;
  tesseract::TessBaseAPI api_;
  bool initialised_ = false;
};

}  // namespace

namespace kestro::native::text_recognition {

std::unique_ptr<StripRecognizer> make_tesseract_recognizer(Level level) {
  return std::make_unique<TesseractRecognizer>(level);
}

}  // namespace kestro::native::text_recognition
