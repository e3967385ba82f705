// The recognizer behind text recognition: Tesseract 5 with its LSTM engine and the English and
// Russian data. It reads a grey copy of the whole image whose dark panels are made light, region by
// region (the accurate level in pieces cut where no line crosses, side by side), and hands each
// strip the lines that belong to it.
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/recognition/text_recognition.h"

namespace {

constexpr const char* kLanguages = "eng+rus";
// Screen images carry no resolution; this is what a desktop display has.
constexpr int kScreenPixelsPerInch = 96;
// The accurate level reads a line a second time when the first reading was less sure of it than
// this, when its text is lower than kSmallTextRows (a 12-pixel font and smaller), or when it stands
// on a dark ground, at kEnlargement times the size, where small glyphs keep more of their shape
// once made black and white.
constexpr float kUnsureConfidence = 0.9f;
constexpr int kSmallTextRows = 14;
constexpr float kEnlargement = 2.0f;
// The accurate level cuts the image into about this many pieces, to read them side by side.
constexpr int kAccuratePieces = 4;
// Words further apart than this many times their line's height stand in different columns.
constexpr int kColumnGap = 4;
// Below this mean brightness a line's surroundings are a dark ground, and its second reading is
// taken from the negative.
constexpr int kDarkSurroundings = 128;

namespace ocr = kestro::native::text_recognition;

const ocr::RecognizerError kLoadFailed{"Could not load the text recognition data for eng+rus", "tesseract", 2, false};
const ocr::RecognizerError kCancelled{"Text recognition was cancelled", "tesseract", 1, true};

// Tesseract's OpenMP loops would each take several cores for one recognition (and spin while
// waiting for each other, which on a loaded machine costs far more than it saves): one thread per
// engine is faster overall and kinder to the rest of the application. OMP_THREAD_LIMIT=1 would do
// it for the whole process, but the OpenMP runtime reads it once, when it is loaded, before
// main(). A maximum of zero active parallel levels has the same effect and belongs to the calling
// thread alone, so it is set around each recognition and put back afterwards.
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

// A line as read, in pixels of the whole image from its top-left corner.
struct PageLine {
  std::string text;
  float confidence = 0;  // 0..1
  int left = 0, top = 0, right = 0, bottom = 0;
};

// What reading one piece gave. A piece left unread (the deadline passed, or another piece failed)
// is not done.
struct Reading {
  bool done = false;
  bool ok = false;
  std::optional<ocr::RecognizerError> error;
  std::vector<PageLine> lines;
};

// What stops the engines early: the deadline, or another engine's failure.
struct Stop {
  const ocr::Deadline& deadline;
  std::atomic<bool> failed{false};
};

// Tesseract's own messages would otherwise land on standard error: the failures that matter come
// back through the outcome. The setting is process-wide, so it is made once, before any engine
// loads its data.
void quiet_tesseract() {
  static std::once_flag once;
  std::call_once(once, [] { tesseract::TessBaseAPI().SetVariable("debug_file", "/dev/null"); });
}

// The mean brightness of an 8-bit image.
int mean_of(Pix* gray) {
  const int width = static_cast<int>(pixGetWidth(gray)), height = static_cast<int>(pixGetHeight(gray));
  const l_uint32* data = pixGetData(gray);
  const int words_per_line = pixGetWpl(gray);
  std::uint64_t sum = 0;
  for (int row = 0; row < height; ++row) {
    const l_uint32* pixels = data + static_cast<std::ptrdiff_t>(row) * words_per_line;
    for (int column = 0; column < width; ++column) sum += GET_DATA_BYTE(pixels, column);
  }
  return static_cast<int>(sum / (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height)));
}

// The line with enough paper around it for the recognizer to find it, and little of its
// neighbours, cut from `page` (8 bits deep); none when it cannot be cut.
ocr::PixPtr surroundings(Pix* page, const PageLine& line) {
  const int width = static_cast<int>(pixGetWidth(page)), height = static_cast<int>(pixGetHeight(page));
  const int rows = line.bottom - line.top;
  const int pad_x = std::max(4, rows / 2), pad_y = std::max(2, rows / 4);
  const int left = std::max(line.left - pad_x, 0), right = std::min(line.right + pad_x, width);
  const int top = std::max(line.top - pad_y, 0), bottom = std::min(line.bottom + pad_y, height);
  if (right <= left || bottom <= top) return nullptr;
  BOX* region = boxCreate(left, top, right - left, bottom - top);
  ocr::PixPtr crop(region ? pixClipRectangle(page, region, nullptr) : nullptr);
  boxDestroy(&region);
  return crop;
}

// Whether the centre of `line` lies on one of `grounds`.
bool on_a_ground(const PageLine& line, const std::vector<ocr::PixelRect>& grounds) {
  const int x = (line.left + line.right) / 2, y = (line.top + line.bottom) / 2;
  return std::any_of(grounds.begin(), grounds.end(), [&](const ocr::PixelRect& ground) {
    return x >= ground.x && x < ground.x + ground.width && y >= ground.y && y < ground.y + ground.height;
  });
}

// One Tesseract engine with its language data, used by one thread at a time.
class Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() {
    if (loaded_) api_.End();
  }

  bool load() {
    quiet_tesseract();
    // Inverted text is read from a negative (of the dark panels, and of a line's dark
    // surroundings), not word by word.
    const std::vector<std::string> names{"tessedit_do_invert"};
    const std::vector<std::string> values{"0"};
    if (api_.Init(nullptr, kLanguages, tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) {
      return false;
    }
    api_.SetPageSegMode(tesseract::PSM_AUTO);
    loaded_ = true;
    return true;
  }

  // Reads the rows `rows` of `page` (8 bits deep) as a page of their own.
  Reading read(Pix* page, const ocr::Rows& rows, Stop& stop) {
    Reading reading;
    reading.done = true;
    BOX* region = boxCreate(0, rows.top, static_cast<l_int32>(pixGetWidth(page)), rows.height());
    const ocr::PixPtr crop(region ? pixClipRectangle(page, region, nullptr) : nullptr);
    boxDestroy(&region);
    if (!crop) return reading;
    bool cancelled = false;
    if (!recognize(crop.get(), kScreenPixelsPerInch, stop, cancelled)) {
      if (cancelled) reading.error = kCancelled;
      return reading;
    }
    reading.lines = lines(0, rows.top);
    api_.Clear();
    reading.ok = true;
    return reading;
  }

  // Reads `line` once more from `page` (the grey image as it came, dark grounds and all), enlarged,
  // as a single line, from the negative where the line stands on a dark ground; its box stays.
  // Nothing when the second reading found no text or was stopped.
  std::optional<PageLine> reread(Pix* page, const PageLine& line, Stop& stop) {
    const ocr::PixPtr crop = surroundings(page, line);
    if (!crop) return std::nullopt;
    // Enlarged first: the scaling sharpens, and clips, dark ink and light ink differently.
    const ocr::PixPtr enlarged(pixScale(crop.get(), kEnlargement, kEnlargement));
    if (!enlarged) return std::nullopt;
    if (mean_of(crop.get()) < kDarkSurroundings) pixInvert(enlarged.get(), enlarged.get());

    api_.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    bool cancelled = false;
    const bool recognized =
        recognize(enlarged.get(), static_cast<int>(kScreenPixelsPerInch * kEnlargement), stop, cancelled);
    std::vector<PageLine> found;
    if (recognized) found = lines(0, 0);
    api_.Clear();
    api_.SetPageSegMode(tesseract::PSM_AUTO);
    if (found.empty()) return std::nullopt;

    PageLine again = line;
    again.text.clear();
    double confidence = 0;
    for (const PageLine& part : found) {
      if (!again.text.empty()) again.text += ' ';
      again.text += part.text;
      confidence += part.confidence;
    }
    again.confidence = static_cast<float>(confidence / static_cast<double>(found.size()));
    return again;
  }

  // Reads the rows `rows` of `page` (the grey image as it came) once more, enlarged, from their
  // negative: the dark grounds in them then read as dark text on light paper. Code on a dark panel
  // reads best with the text around it, from which the recognizer learns the page's spacing. The
  // lines come with their boxes in pixels of `page`; none when it found no text or was stopped.
  std::vector<PageLine> read_negative(Pix* page, const ocr::Rows& rows, Stop& stop) {
    BOX* region = boxCreate(0, rows.top, static_cast<l_int32>(pixGetWidth(page)), rows.height());
    const ocr::PixPtr crop(region ? pixClipRectangle(page, region, nullptr) : nullptr);
    boxDestroy(&region);
    if (!crop) return {};
    const ocr::PixPtr enlarged(pixScale(crop.get(), kEnlargement, kEnlargement));
    if (!enlarged) return {};
    pixInvert(enlarged.get(), enlarged.get());
    bool cancelled = false;
    std::vector<PageLine> found;
    if (recognize(enlarged.get(), static_cast<int>(kScreenPixelsPerInch * kEnlargement), stop, cancelled)) {
      found = lines(0, 0);
      api_.Clear();
    }
    const auto shrunk = [](int pixels, int origin) { return origin + static_cast<int>(pixels / kEnlargement); };
    for (PageLine& line : found) {
      line.left = shrunk(line.left, 0), line.right = shrunk(line.right, 0);
      line.top = shrunk(line.top, rows.top), line.bottom = shrunk(line.bottom, rows.top);
    }
    return found;
  }

 private:
  struct Cancel {
    Stop* stop;
    bool asked;
  };

  // One recognition of `image` at `resolution` pixels per inch; false when it failed, with
  // `cancelled` set when it was told to stop.
  bool recognize(Pix* image, int resolution, Stop& stop, bool& cancelled) {
    api_.SetImage(image);
    api_.SetSourceResolution(resolution);
    // Tesseract asks the cancel hook between lines; its own deadline is left unset (0 there means
    // none), since ours also covers image loading and the other pieces.
    tesseract::ETEXT_DESC monitor;
    Cancel cancel{&stop, false};
    monitor.cancel = [](void* data, int) {
      auto* state = static_cast<Cancel*>(data);
      if (!state->asked && (state->stop->failed.load() || state->stop->deadline.expired())) state->asked = true;
      return state->asked;
    };
    monitor.cancel_this = &cancel;
    const bool recognized = OneOpenmpThread().recognize(api_, monitor);
    if (!recognized) {
      cancelled = cancel.asked;
      api_.Clear();
    }
    return recognized;
  }

  // The lines just recognized, with their boxes moved by (dx, dy). Words are walked in the order
  // the page was laid out (left to right, as English and Russian read): the iterator's own
  // line-level calls walk each block from its start again for every line, which on a page of text
  // costs more than the walk itself. A line is cut where its words stand further apart than
  // kColumnGap times its height: text in another column that the layout joined to it.
  std::vector<PageLine> lines(int dx, int dy) {
    std::vector<PageLine> found;
    std::unique_ptr<tesseract::ResultIterator> it(api_.GetIterator());
    if (!it) return found;
    tesseract::PageIterator& page = *it;
    tesseract::LTRResultIterator& words = *it;
    constexpr auto kWord = tesseract::RIL_WORD;
    constexpr auto kLine = tesseract::RIL_TEXTLINE;
    struct Word {
      std::string text;
      float confidence;
      int left, top, right, bottom;
    };
    std::vector<Word> row;
    PageLine row_box;
    bool open = false;
    const auto close = [&] {
      if (open) emit(row, row_box, found);
      row.clear();
      open = false;
    };
    do {
      if (page.PageIterator::Empty(kWord)) continue;
      if (!open || page.PageIterator::IsAtBeginningOf(kLine)) {
        close();
        int left = 0, top = 0, right = 0, bottom = 0;
        if (!page.BoundingBox(kLine, &left, &top, &right, &bottom)) continue;
        row_box = PageLine{{}, 0, left + dx, top + dy, right + dx, bottom + dy};
        open = true;
      }
      Word word{{}, words.LTRResultIterator::Confidence(kWord) / 100.0f, 0, 0, 0, 0};
      const std::unique_ptr<char[]> text(words.LTRResultIterator::GetUTF8Text(kWord));
      if (text) word.text = text.get();
      if (!page.BoundingBox(kWord, &word.left, &word.top, &word.right, &word.bottom)) {
        word.left = word.right = row.empty() ? row_box.left - dx : row.back().right;
        word.top = row_box.top - dy;
        word.bottom = row_box.bottom - dy;
      }
      word.left += dx, word.right += dx, word.top += dy, word.bottom += dy;
      row.push_back(std::move(word));
    } while (page.PageIterator::Next(kWord));
    close();
    return found;
  }

  // The line of `words` in `row`, or its parts where a gap between words is as wide as a column's.
  // A whole line keeps the row's box; a part gets the box of its words.
  template <typename Word>
  static void emit(const std::vector<Word>& words, const PageLine& row, std::vector<PageLine>& out) {
    const int gap = kColumnGap * std::max(row.bottom - row.top, 1);
    std::size_t first = 0;
    for (std::size_t i = 1; i <= words.size(); ++i) {
      if (i < words.size() && words[i].left - words[i - 1].right <= gap) continue;
      PageLine line = row;
      if (first > 0 || i < words.size()) {
        line.left = words[first].left, line.right = words[i - 1].right;
        line.top = words[first].top, line.bottom = words[first].bottom;
        for (std::size_t k = first; k < i; ++k) {
          line.top = std::min(line.top, words[k].top);
          line.bottom = std::max(line.bottom, words[k].bottom);
        }
      }
      double confidence = 0;
      for (std::size_t k = first; k < i; ++k) {
        if (!words[k].text.empty()) {
          if (!line.text.empty()) line.text += ' ';
          line.text += words[k].text;
        }
        confidence += words[k].confidence;
      }
      line.text = trimmed(line.text);
      line.confidence = static_cast<float>(confidence / static_cast<double>(i - first));
      if (!line.text.empty()) out.push_back(std::move(line));
      first = i;
    }
  }

  // The line without the white space around it.
  static std::string trimmed(const std::string& text) {
    const auto is_space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f'; };
    std::size_t first = 0, last = text.size();
    while (first < last && is_space(text[first])) ++first;
    while (last > first && is_space(text[last - 1])) --last;
    return text.substr(first, last - first);
  }


  tesseract::TessBaseAPI api_;
  bool loaded_ = false;
};

class TesseractRecognizer final : public ocr::StripRecognizer {
 public:
  TesseractRecognizer(ocr::Level level, int threads) : level_(level), threads_(std::max(threads, 1)) {}

  void prepare(Pix* image, const std::vector<ocr::Strip>& strips) override {
    strips_ = strips;
    read_ = false;
    page_.reset(pixConvertTo8(image, 0));
    // An 8-bit image may come back as itself; the caller's image is never changed.
    if (page_.get() == image) page_.reset(pixCopy(nullptr, image));
    if (!page_) return;
    grounds_.clear();
    if (level_ == ocr::Level::accurate) {
      grey_.reset(pixCopy(nullptr, page_.get()));
      if (grey_) grounds_ = ocr::find_dark_grounds(grey_.get());
    }
    ocr::lighten_dark_grounds(page_.get());
    even_ = ocr::even_rows(page_.get());
    regions_ = ocr::plan_regions(even_, strips_);
  }

  ocr::StripOutcome recognize(Pix* crop, const ocr::Strip& strip, const ocr::Deadline& deadline) override {
    auto at = std::find(strips_.begin(), strips_.end(), strip);
    if (at == strips_.end()) {
      // Not prepared for this strip: the crop is read as a page of its own.
      const int height = static_cast<int>(pixGetHeight(crop));
      prepare(crop, {ocr::Strip{0, height, 0, height}});
      at = strips_.begin();
    }
    if (!page_) return ocr::StripOutcome{false, {}, std::nullopt};
    if (!read_) {
      read_all(deadline);
      read_ = true;
    }
    if (!outcome_.ok) return outcome_;

    const auto index = static_cast<std::size_t>(at - strips_.begin());
    ocr::StripOutcome outcome;
    // Lines below the previous strip's core that its region read whole, then this region's own.
    if (index > 0 && regions_[index - 1].shares_bottom) add(outcome.lines, region_lines_[index - 1], *at);
    add(outcome.lines, region_lines_[index], *at);
    return outcome;
  }

 private:
  // The lines in `lines` with their boxes in fractions of the strip's crop, origin bottom-left.
  void add(std::vector<ocr::RecognizedLine>& out, const std::vector<PageLine>& lines, const ocr::Strip& strip) const {
    const double width = pixGetWidth(page_.get());
    const double height = strip.crop_height();
    for (const PageLine& line : lines) {
      ocr::RecognizedLine placed;
      placed.text = line.text;
      placed.confidence = line.confidence;
      // Tesseract's rows count down from the top; the box's y counts up from the bottom.
      placed.box.x = line.left / width;
      placed.box.width = (line.right - line.left) / width;
      placed.box.y = (strip.crop_height() - (line.bottom - strip.crop_top)) / height;
      placed.box.height = (line.bottom - line.top) / height;
      out.push_back(std::move(placed));
    }
  }

  // Reads every piece of the image, and at the accurate level reads its unsure lines again, on as
  // many engines (each on a thread of its own, this one among them) as there are threads and work.
  // The threads are joined before it returns.
  void read_all(const ocr::Deadline& deadline) {
    const bool accurate = level_ == ocr::Level::accurate;
    // The pieces do not depend on the number of threads, so that the same image reads the same
    // however busy the machine is.
    const std::vector<ocr::Piece> pieces = ocr::plan_pieces(even_, regions_, accurate ? kAccuratePieces : 1);
    std::vector<Reading> readings(pieces.size());
    const int workers = std::max(1, std::min(threads_, static_cast<int>(pieces.size())));

    Stop stop{deadline};
    std::atomic<bool> load_failed{false};
    std::atomic<std::size_t> next_piece{0};
    std::atomic<std::size_t> next_line{0};
    // The lines to read again, as (piece, line), chosen once every piece is read: those the first
    // reading was unsure of, those of small text, and those on a dark ground.
    std::vector<std::pair<std::size_t, std::size_t>> unsure;
    // The regions where the first reading found lines on a dark ground, read again whole from their
    // negative; only those lines can take the negative's reading, so a region whose dark ground
    // holds none (a dark desktop around a window) is not read again.
    std::vector<ocr::Rows> dark_bands;
    std::vector<std::vector<PageLine>> negatives;
    const auto choose_unsure = [&]() noexcept {
      if (!accurate || stop.failed.load()) return;
      std::vector<bool> dark_region(regions_.size(), false);
      for (std::size_t p = 0; p < readings.size(); ++p) {
        for (std::size_t l = 0; l < readings[p].lines.size(); ++l) {
          const PageLine& line = readings[p].lines[l];
          const bool on_ground = on_a_ground(line, grounds_);
          if (on_ground) dark_region[pieces[p].region] = true;
          if (line.confidence < kUnsureConfidence || line.bottom - line.top < kSmallTextRows || on_ground) {
            unsure.emplace_back(p, l);
          }
        }
      }
      for (std::size_t r = 0; r < regions_.size(); ++r) {
        if (dark_region[r]) dark_bands.push_back(regions_[r].rows);
      }
      negatives.resize(dark_bands.size());
    };
    std::barrier<decltype(choose_unsure)> pieces_read(workers, choose_unsure);

    const auto work = [&]() noexcept {
      std::optional<Engine> engine;
      try {
        engine.emplace();
        if (!engine->load()) {
          engine.reset();
          load_failed = true;
          stop.failed = true;
        }
        for (std::size_t i = 0; engine && (i = next_piece++) < pieces.size();) {
          // The caller asked the deadline just before the first piece.
          if (stop.failed.load() || (i > 0 && deadline.expired())) break;
          readings[i] = engine->read(page_.get(), pieces[i].rows, stop);
          if (!readings[i].ok && !(readings[i].error && readings[i].error->cancellation)) stop.failed = true;
        }
      } catch (...) {
        engine.reset();
        stop.failed = true;
      }
      pieces_read.arrive_and_wait();
      try {
        Pix* grey = grey_ ? grey_.get() : page_.get();
        // The negatives first (the longest reads), then the lines one by one.
        for (std::size_t i = 0; engine && (i = next_line++) < dark_bands.size() + unsure.size();) {
          if (stop.failed.load() || deadline.expired()) break;
          if (i < dark_bands.size()) {
            negatives[i] = engine->read_negative(grey, dark_bands[i], stop);
            continue;
          }
          PageLine& line = readings[unsure[i - dark_bands.size()].first].lines[unsure[i - dark_bands.size()].second];
          std::optional<PageLine> again = engine->reread(grey, line, stop);
          if (again && again->confidence > line.confidence) line = std::move(*again);
        }
      } catch (...) {
        stop.failed = true;
      }
    };

    {
      std::vector<std::jthread> helpers;
      helpers.reserve(static_cast<std::size_t>(workers));
      for (int i = 1; i < workers; ++i) {
        try {
          helpers.emplace_back(work);
        } catch (...) {
          // No thread to be had: the others share its pieces.
          pieces_read.arrive_and_drop();
        }
      }
      work();
    }

    outcome_ = summary(readings, load_failed.load());
    if (!outcome_.ok) return;
    for (const std::vector<PageLine>& again : negatives) take_better(again, grounds_, readings);
    region_lines_.assign(regions_.size(), {});
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      auto& lines = region_lines_[pieces[i].region];
      std::move(readings[i].lines.begin(), readings[i].lines.end(), std::back_inserter(lines));
    }
  }

  // Where a line of the negative's reading lies on a line of the first reading that stands on a
  // dark ground (its centre within the line's rows, overlapping it the most), the more confident
  // text of the two is kept. Only a reading of the same line is compared: each of the two must
  // cover most of the other's width, so that a confident fragment never takes the place of a
  // whole line, nor a line joined to its neighbour that of one of them.
  static void take_better(const std::vector<PageLine>& again, const std::vector<ocr::PixelRect>& grounds,
                          std::vector<Reading>& readings) {
    for (Reading& reading : readings) {
      for (PageLine& line : reading.lines) {
        if (!on_a_ground(line, grounds)) continue;
        const PageLine* best = nullptr;
        int best_overlap = 0;
        for (const PageLine& candidate : again) {
          const int centre = (candidate.top + candidate.bottom) / 2;
          if (centre < line.top || centre >= line.bottom) continue;
          const int overlap = std::min(candidate.right, line.right) - std::max(candidate.left, line.left);
          if (overlap > best_overlap) best = &candidate, best_overlap = overlap;
        }
        const auto covers_most = [&](const PageLine& of) { return 2 * best_overlap > of.right - of.left; };
        if (best && covers_most(line) && covers_most(*best) && best->confidence > line.confidence) {
          line.text = best->text;
          line.confidence = best->confidence;
        }
      }
    }
  }

  // Success when every piece was read; otherwise the first real failure, before a stop.
  static ocr::StripOutcome summary(const std::vector<Reading>& readings, bool load_failed) {
    ocr::StripOutcome outcome;
    if (load_failed) {
      outcome.ok = false;
      outcome.error = kLoadFailed;
      return outcome;
    }
    for (const Reading& reading : readings) {
      if (reading.done && !reading.ok && !(reading.error && reading.error->cancellation)) {
        outcome.ok = false;
        outcome.error = reading.error;
        return outcome;
      }
    }
    for (const Reading& reading : readings) {
      if (!reading.ok) {
        outcome.ok = false;
        outcome.error = kCancelled;
        return outcome;
      }
    }
    return outcome;
  }

  ocr::Level level_;
  int threads_;
  ocr::PixPtr page_;  // the grey image with its dark grounds made light
  ocr::PixPtr grey_;  // the grey image as it came (accurate level)
  std::vector<ocr::PixelRect> grounds_;  // its dark grounds
  std::vector<ocr::Strip> strips_;
  std::vector<bool> even_;
  std::vector<ocr::Region> regions_;
  bool read_ = false;
  ocr::StripOutcome outcome_;
  std::vector<std::vector<PageLine>> region_lines_;
};

}  // namespace

namespace kestro::native::text_recognition {

std::unique_ptr<StripRecognizer> make_tesseract_recognizer(Level level, int threads) {
  return std::make_unique<TesseractRecognizer>(level, threads);
}

}  // namespace kestro::native::text_recognition
