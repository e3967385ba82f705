// Text recognition at both levels on 1920 x 1080 screens of text-heavy pages: time per call (on
// the wall clock and in processor time) and word recall (the share of the page's words that come back, each matched once).
//
//   build/bench/text_recognition_bench [rounds] [--keep]
//   build/bench/text_recognition_bench screenshot.png [rounds]
//
// Without a screenshot it renders two pages in DejaVu fonts at screen sizes: a light one (a
// heading, two columns of English and Russian prose and a footer) and the same page with a dark
// code panel in the place of the lower prose. For the second page the recall of the panel's own
// words is printed as well. --keep leaves the rendered pages and their words in the folder it
// names, for a comparison with other readers. A given screenshot has no known words: only time and
// the number of words read are printed.
//
// Each page is read by the fast level, by the accurate level with the engines the machine has free
// (as the application does) and with 1 and 4 engines, and, as the yardstick measured in the same
// run, by the `tesseract` command line with the same languages on one OpenMP thread (its processor
// time is that of the child process). The ratios at the end compare each with its yardstick.
#include <fcntl.h>
#include <pango/pangocairo.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/time/clock.h"
#include "native/kestro_native.h"
#include "native/recognition/text_recognition.h"

namespace {

namespace fs = std::filesystem;

void draw_text(cairo_t* cr, const char* font, int size, double x, double y, int width, const std::string& text) {
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* description = pango_font_description_from_string(font);
  pango_font_description_set_absolute_size(description, size * PANGO_SCALE);
  pango_layout_set_font_description(layout, description);
  pango_layout_set_width(layout, width * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
  pango_layout_set_text(layout, text.c_str(), -1);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(description);
  g_object_unref(layout);
}

std::string repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// A rendered page and the words drawn on it.
struct Page {
  std::string name;
  fs::path path;
  std::string words;        // all the page's text
  std::string panel_words;  // the dark panel's text, if it has one
};

Page render_page(const fs::path& folder, bool with_panel) {
  Page page;
  page.name = with_panel ? "panel" : "light";
  page.path = folder / (page.name + ".png");
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1920, 1080);
  cairo_t* cr = cairo_create(surface);
  const auto text = [&](const char* font, int size, double x, double y, int width, const std::string& words) {
    draw_text(cr, font, size, x, y, width, words);
    page.words += words + "\n";
  };
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  text("DejaVu Sans Bold", 30, 60, 30, 1800, "Grouping items by key: a short guide with examples");
  const std::string english =
      "A grouping function takes a list of items and a function that gives each item its key. It returns "
      "a map from every key to the items that share it, in the order in which they came. The work is "
      "linear in the number of items, and the map holds each item once. ";
  const std::string russian =
      "Функция группировки принимает список элементов и функцию, которая возвращает ключ каждого "
      "элемента. Результат сопоставляет каждому ключу элементы с этим ключом в исходном порядке. ";
  // The light page runs its prose on down to the footer, where the other page has the panel.
  const int paragraphs = with_panel ? 4 : 9;
  text("DejaVu Sans", 15, 60, 100, 860, repeated(english, paragraphs));
  text("DejaVu Sans", 15, 1000, 100, 860, repeated(russian, paragraphs + 1));
  if (with_panel) {
    cairo_set_source_rgb(cr, 0.08, 0.08, 0.08);
    cairo_rectangle(cr, 60, 560, 1800, 380);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, 0.95, 0.95, 0.95);
    page.panel_words =
        "function groupBy<T>(items: readonly T[], keyOf: (item: T) => string) {\n"
        "  const groups = Object.create(null) as Record<string, T[]>;\n"
        "  for (const item of items) {\n"
        "    const key = keyOf(item);\n"
        "    if (!groups[key]) groups[key] = [];\n"
        "    groups[key].push(item);\n"
        "  }\n"
        "  return groups;\n"
        "}\n"
        "// O(n) time and O(n) space; keys such as __proto__ are safe on a null prototype.\n"
        "const byTeam = groupBy(players, (player) => player.team);\n"
        "console.log(Object.keys(byTeam).length, byTeam.blue?.length ?? 0);";
    text("DejaVu Sans Mono", 15, 84, 580, 1760, page.panel_words);
  }
  cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
  text("DejaVu Sans", 12, 60, 1000, 1800,
       "Question 1 of 3  •  Results  •  Settings  |  Вопрос 1 из 3  •  Настройки  •  Помощь");
  cairo_destroy(cr);
  cairo_surface_write_to_png(surface, page.path.c_str());
  cairo_surface_destroy(surface);
  return page;
}

// The JSON string value that starts at `at` (just after its opening quote), unescaped enough for
// counting words: escapes of quotes and backslashes are undone, others are kept as they are.
std::string string_at(const std::string& json, std::size_t& at) {
  std::string out;
  for (; at < json.size() && json[at] != '"'; ++at) {
    if (json[at] == '\\' && at + 1 < json.size()) {
      const char next = json[++at];
      out += (next == '"' || next == '\\' || next == '/') ? next : ' ';
      if (next == 'u') at += 4;
      continue;
    }
    out += json[at];
  }
  return out;
}

// The text of every recognised line, one per line.
std::string recognised_text(const std::string& json) {
  std::string text;
  const std::string key = "\"text\":\"";
  for (std::size_t at = json.find(key); at != std::string::npos; at = json.find(key, at)) {
    at += key.size();
    text += string_at(json, at) + "\n";
  }
  return text;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The share of `expected` words that are among the recognised ones, each recognised word matching
// at most one expected word.
double recall(const std::string& expected, const std::string& recognised) {
  std::map<std::string, int> available;
  for (const std::string& word : words_of(recognised)) ++available[word];
  const std::vector<std::string> wanted = words_of(expected);
  int found = 0;
  for (const std::string& word : wanted) {
    auto it = available.find(word);
    if (it != available.end() && it->second > 0) {
      --it->second;
      ++found;
    }
  }
  return wanted.empty() ? 0 : double(found) / wanted.size();
}

struct Measure {
  double mean_ms = 0;
  double mean_cpu_ms = 0;  // of the process, which a loaded machine disturbs less than the wall clock
  std::string text;  // of the last round
};

double cpu_ms() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// One call: the recognised JSON, or false with the error printed.
using Call = std::function<bool(const fs::path&, std::string& json)>;

bool measure(const fs::path& image, const Call& call, int rounds, Measure& out) {
  double total_ms = 0;
  double total_cpu_ms = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string json;
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = cpu_ms();
    const bool ok = call(image, json);
    total_cpu_ms += cpu_ms() - cpu_start;
    total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!ok) return false;
    out.text = recognised_text(json);
  }
  out.mean_ms = total_ms / rounds;
  out.mean_cpu_ms = total_cpu_ms / rounds;
  return true;
}

Call through_c_function(bool fast) {
  return [fast](const fs::path& image, std::string& out) {
    char* error = nullptr;
    char* json = kestro_recognize_text_layout_with_level(image.c_str(), fast, &error, 120);
    if (json == nullptr) {
      std::printf("%s: failed: %s\n", fast ? "fast" : "accurate", error);
      kestro_free_string(error);
      return false;
    }
    out = json;
    kestro_free_string(json);
    return true;
  };
}

Call accurate_with_engines(int engines) {
  namespace ocr = kestro::native::text_recognition;
  return [engines](const fs::path& image, std::string& out) {
    const ocr::Deadline deadline(120, kestro::time::system_clock());
    auto recognizer = ocr::make_tesseract_recognizer(ocr::Level::accurate, engines);
    auto result = ocr::recognize_file(image.c_str(), *recognizer, deadline);
    if (!result) {
      std::printf("accurate x%d: failed: %s\n", engines, result.error().c_str());
      return false;
    }
    out = *result;
    return true;
  };
}

// The command line's text, as one JSON line per line of text, so that it counts like ours; its
// processor time (and that of its OpenMP threads) is added to the process's by the caller.
double child_cpu_ms = 0;

bool tesseract_command(const fs::path& image, std::string& out) {
  const fs::path base = image.parent_path() / (image.stem().string() + ".cli");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{"tesseract", image.string(), base.string(), "-l", "eng+rus"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings{"OMP_THREAD_LIMIT=1"};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "OMP_THREAD_LIMIT=", 17) != 0) env_strings.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (std::string& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, "tesseract", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    std::printf("tesseract: could not start: %s\n", std::strerror(spawned));
    return false;
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("tesseract: failed\n");
    return false;
  }
  child_cpu_ms += (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                  (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  std::ifstream in(base.string() + ".txt");
  std::ostringstream text;
  text << in.rdbuf();
  fs::remove(base.string() + ".txt");
  // Only "text" members are counted: quotes and backslashes in the text are escaped for it.
  std::istringstream lines(text.str());
  out = "[";
  for (std::string line; std::getline(lines, line);) {
    std::string escaped;
    for (const char c : line) {
      if (c == '"' || c == '\\') escaped += '\\';
      escaped += c;
    }
    out += "{\"text\":\"" + escaped + "\"},";
  }
  out += "]";
  return true;
}

bool measure_command(const fs::path& image, int rounds, Measure& out) {
  child_cpu_ms = 0;
  if (!measure(image, tesseract_command, rounds, out)) return false;
  out.mean_cpu_ms += child_cpu_ms / rounds;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path screenshot;
  int rounds = 3;
  bool keep = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--keep") == 0) {
      keep = true;
    } else if (std::atoi(argv[i]) > 0) {
      rounds = std::atoi(argv[i]);
    } else {
      screenshot = argv[i];
    }
  }

  std::vector<Page> pages;
  fs::path rendered;
  if (!screenshot.empty()) {
    pages.push_back({"given", screenshot, "", ""});
  } else {
    char pattern[] = "/tmp/kestro-ocr-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    rendered = pattern;
    for (const bool panel : {false, true}) pages.push_back(render_page(rendered, panel));
    if (keep) {
      for (const Page& page : pages) {
        std::ofstream(rendered / (page.name + ".words.txt")) << page.words;
        if (!page.panel_words.empty()) std::ofstream(rendered / (page.name + ".panel-words.txt")) << page.panel_words;
      }
      std::printf("pages kept in %s\n", rendered.c_str());
    }
  }

  const int free_engines = kestro::native::text_recognition::free_cores();
  std::printf("%d rounds per reader; the accurate level has %d engines free\n", rounds, free_engines);
  std::printf("%-6s %-12s %10s %10s %7s %8s %13s\n", "page", "reader", "ms/call", "cpu ms", "words", "recall",
              "panel recall");
  struct Reader {
    std::string name;
    std::function<bool(const fs::path&, Measure&)> run;
  };
  const std::vector<Reader> readers{
      {"fast", [&](const fs::path& p, Measure& m) { return measure(p, through_c_function(true), rounds, m); }},
      {"accurate", [&](const fs::path& p, Measure& m) { return measure(p, through_c_function(false), rounds, m); }},
      {"accurate x1", [&](const fs::path& p, Measure& m) { return measure(p, accurate_with_engines(1), rounds, m); }},
      {"accurate x4", [&](const fs::path& p, Measure& m) { return measure(p, accurate_with_engines(4), rounds, m); }},
      {"tesseract", [&](const fs::path& p, Measure& m) { return measure_command(p, rounds, m); }},
  };
  for (const Page& page : pages) {
    std::map<std::string, Measure> results;
    for (const Reader& reader : readers) {
      Measure& result = results[reader.name];
      if (!reader.run(page.path, result)) return 1;
      std::printf("%-6s %-12s %10.0f %10.0f %7zu", page.name.c_str(), reader.name.c_str(), result.mean_ms,
                  result.mean_cpu_ms, words_of(result.text).size());
      if (!page.words.empty()) std::printf(" %7.0f%%", 100 * recall(page.words, result.text));
      if (!page.panel_words.empty()) std::printf(" %12.0f%%", 100 * recall(page.panel_words, result.text));
      std::printf("\n");
    }
    const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
    std::printf("%-6s cpu: fast / tesseract %.2f, accurate x1 / fast %.2f, accurate x4 / fast %.2f; "
                "wall: accurate x4 / fast %.2f\n",
                page.name.c_str(), ratio(results["fast"].mean_cpu_ms, results["tesseract"].mean_cpu_ms),
                ratio(results["accurate x1"].mean_cpu_ms, results["fast"].mean_cpu_ms),
                ratio(results["accurate x4"].mean_cpu_ms, results["fast"].mean_cpu_ms),
                ratio(results["accurate x4"].mean_ms, results["fast"].mean_ms));
  }
  if (!rendered.empty() && !keep) fs::remove_all(rendered);
  return 0;
}
