// Text recognition at both levels on a 1920 x 1080 screen of a text-heavy page: time per call and
// words recognised per second.
//
//   build/bench/text_recognition_bench [screenshot.png] [rounds]
//
// Without a screenshot it renders one: a page with a heading, two columns of English and Russian
// prose, a dark code panel and a footer, in DejaVu fonts at screen sizes.
#include <pango/pangocairo.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "native/kestro_native.h"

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

void render_page(const fs::path& path) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1920, 1080);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  draw_text(cr, "DejaVu Sans Bold", 30, 60, 30, 1800, "Grouping items by key: a short guide with examples");
  const std::string english =
      "A grouping function takes a list of items and a function that gives each item its key. It returns "
      "a map from every key to the items that share it, in the order in which they came. The work is "
      "linear in the number of items, and the map holds each item once. ";
  const std::string russian =
      "Функция группировки принимает список элементов и функцию, которая возвращает ключ каждого "
      "элемента. Результат сопоставляет каждому ключу элементы с этим ключом в исходном порядке. ";
  draw_text(cr, "DejaVu Sans", 15, 60, 100, 860, repeated(english, 4));
  draw_text(cr, "DejaVu Sans", 15, 1000, 100, 860, repeated(russian, 4));
  cairo_set_source_rgb(cr, 0.08, 0.08, 0.08);
  cairo_rectangle(cr, 60, 560, 1800, 380);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.95, 0.95, 0.95);
  draw_text(cr, "DejaVu Sans Mono", 15, 84, 580, 1760,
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
            "console.log(Object.keys(byTeam).length, byTeam.blue?.length ?? 0);");
  cairo_set_source_rgb(cr, 0.3, 0.3, 0.3);
  draw_text(cr, "DejaVu Sans", 12, 60, 1000, 1800,
            "Question 1 of 3  •  Results  •  Settings  |  Вопрос 1 из 3  •  Настройки  •  Помощь");
  cairo_destroy(cr);
  cairo_surface_write_to_png(surface, path.c_str());
  cairo_surface_destroy(surface);
}

// Words in the recognised text (runs of non-space characters inside the "text" values).
int count_words(const std::string& json) {
  int words = 0;
  const std::string key = "\"text\":\"";
  for (std::size_t at = json.find(key); at != std::string::npos; at = json.find(key, at)) {
    at += key.size();
    bool in_word = false;
    for (; at < json.size() && !(json[at] == '"' && json[at - 1] != '\\'); ++at) {
      const bool space = json[at] == ' ';
      if (!space && !in_word) ++words;
      in_word = !space;
    }
  }
  return words;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path image;
  fs::path rendered;
  if (argc > 1) {
    image = argv[1];
  } else {
    char pattern[] = "/tmp/kestro-ocr-bench-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    rendered = pattern;
    image = rendered / "page.png";
    render_page(image);
  }
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;

  std::printf("%s, %d rounds per level\n", image.c_str(), rounds);
  for (const bool fast : {true, false}) {
    double total_ms = 0;
    int words = 0;
    for (int round = 0; round < rounds; ++round) {
      char* error = nullptr;
      const auto start = std::chrono::steady_clock::now();
      char* json = kestro_recognize_text_layout_with_level(image.c_str(), fast, &error, 120);
      total_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (json == nullptr) {
        std::printf("%s: failed: %s\n", fast ? "fast" : "accurate", error);
        kestro_free_string(error);
        return 1;
      }
      words = count_words(json);
      kestro_free_string(json);
    }
    const double mean_ms = total_ms / rounds;
    std::printf("%-8s %8.0f ms per call  %5d words  %6.1f words/s\n", fast ? "fast" : "accurate", mean_ms, words,
                words / (mean_ms / 1000));
  }
  if (!rendered.empty()) fs::remove_all(rendered);
  return 0;
}
