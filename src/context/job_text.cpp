/*
 * Turns an imported job posting into uniform plain lines. The clean function splits the input,
 * passes each line through normalize_markup, then looks through the lines for headings before it
 * writes any, because what happens to employer text depends on whether other sections follow. A
 * second pass takes each line through fixed steps: greeting, heading, self-promotion, hiring
 * slogan, title, portfolio request, rewriting and bullet. The order matters, since each step sees
 * the line as the earlier ones left it. The constant tables hold lower-case phrases because they
 * are compared with lower-cased text, and the current section kind is carried from line to line.
 */
#include "src/context/job_text.h"

#include <array>
#include <vector>

#include "base/text/unicode.h"
#include "base/text/utf8.h"

namespace kestro::context::job_text {

namespace {

// A key is compared with the whole lower-cased heading, not with a part of it.
struct SectionEntry {
  std::string_view key;
  JobSectionKind kind;
  std::string_view label;  // empty: the heading as found
};

using K = JobSectionKind;

// Keys must be lower case and 6 to 38 bytes long, because section refuses other lengths before it
// looks here. "skills" is exactly 6 bytes and "будет большим плюсом" exactly 38, as a Cyrillic
// letter takes two, so a longer key would need a wider range there.
constexpr std::array<SectionEntry, 66> kSections = {{
    {"overview", K::kOverview, {}},
    {"description", K::kOverview, {}},
    {"role overview", K::kOverview, {}},
    {"about the role", K::kOverview, {}},
    {"project", K::kOverview, {}},
    {"роль", K::kOverview, {}},
    {"о роли", K::kOverview, {}},
    {"проект", K::kOverview, {}},
    {"о проекте", K::kOverview, {}},
    {"описание проекта", K::kOverview, {}},
    {"описание вакансии", K::kOverview, {}},
    {"about us", K::kCompany, {}},
    {"about the company", K::kCompany, {}},
    {"о нас", K::kCompany, {}},
    {"о компании", K::kCompany, {}},
    {"skills", K::kDetail, {}},
    {"benefits", K::kDetail, {}},
    {"requirements", K::kDetail, {}},
    {"qualifications", K::kDetail, {}},
    {"preferred qualifications", K::kDetail, {}},
    {"experience", K::kDetail, {}},
    {"education", K::kDetail, {}},
    {"responsibilities", K::kDetail, {}},
    {"nice to have", K::kDetail, {}},
    {"nice-to-have", K::kDetail, {}},
    {"aufgaben", K::kDetail, {}},
    {"anforderungen", K::kDetail, {}},
    {"voraussetzungen", K::kDetail, {}},
    {"vaardigheden", K::kDetail, {}},
    {"vereisten", K::kDetail, {}},
    {"missions", K::kDetail, {}},
    {"compétences", K::kDetail, {}},
    {"requisiti", K::kDetail, {}},
    {"responsabilità", K::kDetail, {}},
    {"requisitos", K::kDetail, {}},
    {"responsabilidades", K::kDetail, {}},
    {"задачи", K::kDetail, {}},
    {"навыки", K::kDetail, {}},
    {"бонусы", K::kDetail, {}},
    {"условия", K::kDetail, {}},
    {"условия работы", K::kDetail, {}},
    {"требования", K::kDetail, {}},
    {"обязанности", K::kDetail, {}},
    {"желательно", K::kDetail, {}},
    {"работа с ии", K::kDetail, {}},
    {"任职要求", K::kDetail, {}},
    {"岗位职责", K::kDetail, {}},
    {"福利待遇", K::kDetail, {}},
    {"応募資格", K::kDetail, {}},
    {"仕事内容", K::kDetail, {}},
    {"자격요건", K::kDetail, {}},
    {"담당업무", K::kDetail, {}},
    {"we offer", K::kDetail, "Benefits"},
    {"what we offer", K::kDetail, "Benefits"},
    {"what you'll do", K::kDetail, "Responsibilities"},
    {"what you will do", K::kDetail, "Responsibilities"},
    {"who you are", K::kDetail, "Requirements"},
    {"what you bring", K::kDetail, "Requirements"},
    {"скиллы", K::kDetail, "Навыки"},
    {"профиль", K::kDetail, "Требования"},
    {"кого мы ищем", K::kDetail, "Требования"},
    {"будет плюсом", K::kDetail, "Желательно"},
    {"будет большим плюсом", K::kDetail, "Желательно"},
    {"от нас", K::kDetail, "Условия"},
    {"мы предлагаем", K::kDetail, "Условия"},
    {"что мы предлагаем", K::kDetail, "Условия"},
}};

// A greeting counts only when the line ends right after it or goes on with one of ",.:!". "Hiring
// now" therefore does not match "hi".
constexpr std::array<std::string_view, 7> kGreetings = {
    "привет", "здравствуйте", "добрый день", "добрый вечер", "hello", "hi", "hey"};

// Searched for anywhere in a lower-cased line. The array size must equal the number of phrases: a
// spare element would be an empty view, which is found in every line.
constexpr std::array<std::string_view, 10> kPromotion = {
    "\u2014 команда, которая", "\u2014 компания, которая", "мы берём идею", "мы берем идею",
    "мы помогаем бизнесу", "наша миссия", "we are a leading", "we're a leading", "our mission",
    "join our team"};

// Only the prefix is removed; the line itself goes when nothing is left after it.
constexpr std::array<std::string_view, 7> kHiringPrefixes = {
    "у нас открыта вакансия", "открыта вакансия", "мы ищем", "we are hiring", "we're hiring",
    "we are looking for", "we're looking for"};

// The prefix is cut from the start of a line and the label put in its place; the rest keeps its
// own letter case.
struct Rewrite {
  std::string_view prefix;
  std::string_view label;
};

// The first matching prefix wins. Most prefixes end in a space so that only a whole word matches,
// and "We offer free lunch" becomes "Benefits: free lunch". The two about remote work have no
// space, so punctuation after them stays attached to the label. As with the phrases above, a spare
// empty element would match every line.
constexpr std::array<Rewrite, 13> kRewrites = {{
    {"we do not require ", "Not required: "},
    {"we require ", "Required: "},
    {"we do not provide ", "Not provided: "},
    {"we provide ", "Provided: "},
    {"we offer ", "Benefits: "},
    {"we expect ", "Expected: "},
    {"мы не требуем ", "Не требуется: "},
    {"мы предлагаем ", "Условия: "},
    {"мы не предоставляем ", "Не предоставляется: "},
    {"мы предоставляем ", "Предоставляется: "},
    {"мы ожидаем ", "Требования: "},
    {"мы работаем удалённо", "Удалённая работа"},
    {"мы работаем удаленно", "Удалённая работа"},
}};

constexpr std::array<std::string_view, 2> kPortfolioOpenings = {
    "пожалуйста, присылайте нам ссылку на свое портфолио",
    "пожалуйста, присылайте нам ссылку на своё портфолио"};
constexpr std::string_view kPortfolioWord = "портфолио";
constexpr std::string_view kPortfolioClause = ", если решите откликнуться";
constexpr std::string_view kPortfolioLine = "Для отклика: ссылка на портфолио";

constexpr std::string_view kEmDash = "\u2014";
constexpr std::string_view kBullet = "\u2022";

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since an empty one is found at every
// position and the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

std::string normalize_markup(std::string_view line) {
  // Trimmed before and after the heading marks, so that indented marks are seen and the space
  // behind them goes too.
  std::string_view view = text::trim(line);
  while (!view.empty() && view.front() == '#') view.remove_prefix(1);
  view = text::trim(view);
  // A line made up only of these characters, such as "---" or "***", is a rule. This must run
  // before the emphasis marks are removed, while the line is still whole.
  if (!view.empty() && view.find_first_not_of(" *-=_\\") == std::string_view::npos) return {};
  std::string out(view);
  // Only doubled marks are removed. A single leading asterisk stays, because clean reads it as a
  // bullet.
  replace_all(out, "**", "");
  replace_all(out, "__", "");
  // A soft hyphen is invisible but would keep a word from matching the phrase tables.
  replace_all(out, "\u00AD", "");
  // Replaces each link by its label: in "[Apply](x)" the bracket opens at 0, the middle is at 6
  // and the end at 9, and those ten bytes become "Apply". When a part of the pattern is missing,
  // the loop ends and the rest stays as it is.
  for (std::size_t pos = 0;;) {
    const std::size_t open = out.find('[', pos);
    if (open == std::string::npos) break;
    const std::size_t middle = out.find("](", open + 1);
    if (middle == std::string::npos) break;
    const std::size_t close = out.find(')', middle + 2);
    if (close == std::string::npos) break;
    const std::string label = out.substr(open + 1, middle - open - 1);
    out.replace(open, close + 1 - open, label);
    // Going on behind the label keeps the loop from reading brackets inside it again.
    pos = open + label.size();
  }
  return out;
}

std::optional<std::pair<std::string, JobSectionKind>> section(std::string_view line) {
  std::string_view heading = text::trim(line);
  while (!heading.empty() && heading.back() == ':') heading.remove_suffix(1);
  // Counted in bytes without the colons. This turns away ordinary long lines before they are
  // lower-cased and compared with the table.
  if (heading.size() < 6 || heading.size() > 38) return std::nullopt;
  const std::string key = text::to_lower(heading);
  for (const SectionEntry& entry : kSections) {
    if (entry.key != key) continue;
    // Without a label the heading keeps its own letter case, so "SKILLS:" gives "SKILLS", while
    // "What you'll do:" gives "Responsibilities".
    return std::pair{std::string(entry.label.empty() ? heading : entry.label), entry.kind};
  }
  return std::nullopt;
}

std::string normalize_role(std::string_view text) {
  std::string lower = text::to_lower(text);
  // Done after lower-casing, so the word is found in any letter case.
  replace_all(lower, "уровня", "");
  std::string out;
  for (std::size_t pos = 0; pos < lower.size();) {
    const text::Utf8Step step = text::decode_utf8_at(lower, pos);
    // Letters and digits are copied whole by their decoded length, so "Back-end Developer" and
    // "backend developer" both become "backenddeveloper".
    if (text::is_alphanumeric(step.scalar)) out.append(lower, pos, step.length);
    pos += step.length;
  }
  return out;
}

// Walks the text one character at a time because a lower-cased character can differ in byte length
// from the original, so a position in a lower-cased copy could not be used to cut the text. The
// result is a view into the text and must not outlive it. An empty prefix matches at once and
// returns the whole text.
std::optional<std::string_view> strip_prefix_ignoring_case(std::string_view text,
                                                           std::string_view prefix) {
  std::size_t matched = 0;
  std::size_t pos = 0;
  while (matched < prefix.size()) {
    if (pos >= text.size()) return std::nullopt;
    const text::Utf8Step step = text::decode_utf8_at(text, pos);
    const std::string lower = text::to_lower(text.substr(pos, step.length));
    // Both tests keep a character from matching beyond the end of the prefix.
    if (prefix.substr(matched, lower.size()) != lower || matched + lower.size() > prefix.size()) {
      return std::nullopt;
    }
    matched += lower.size();
    pos += step.length;
  }
  return text.substr(pos);
}

std::string clean(std::string_view input, std::optional<std::string_view> title) {
  std::vector<std::string> lines;
  // The condition includes the end position, so empty input and text after a final line feed still
  // give one last, empty line.
  for (std::size_t start = 0; start <= input.size();) {
    const std::size_t end = input.find('\n', start);
    std::string_view line = input.substr(start, end == std::string_view::npos ? input.npos : end - start);
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    std::string normalized = normalize_markup(line);
    // Blank lines go here; the ones in the result are put in anew before headings and the
    // portfolio line.
    if (!normalized.empty()) lines.push_back(std::move(normalized));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  // Needs a pass of its own: an employer heading often comes first, and whether to write it
  // depends on headings further down.
  bool has_sections = false;
  for (const std::string& line : lines) {
    const auto heading = section(line);
    if (heading && heading->second != JobSectionKind::kCompany) has_sections = true;
  }
  const std::optional<std::string> title_key =
      title ? std::optional<std::string>(normalize_role(*title)) : std::nullopt;

  std::vector<std::string> out;
  // Any recognised heading ends the opening, including an employer heading that is not written.
  bool before_first_heading = true;
  JobSectionKind current = JobSectionKind::kOverview;
  // Each line is copied because the steps below change it.
  for (std::string line : lines) {
    // A greeting opens the line: keep what follows its punctuation.
    {
      const std::string lower = text::to_lower(line);
      for (const std::string_view greeting : kGreetings) {
        if (!lower.starts_with(greeting)) continue;
        // The length is compared first, so the index behind the greeting exists when it is read.
        if (lower.size() != greeting.size() && std::string_view(",.:!").find(lower[greeting.size()]) == std::string_view::npos) {
          continue;
        }
        // Looked up in the line itself, not in the lower-cased copy, so the position fits the
        // bytes being cut. No greeting contains these marks, so the first one found is the one
        // behind it: "Hello! Join us" leaves "Join us". A bare "Hello" leaves nothing and is
        // skipped below.
        const std::size_t mark = line.find_first_of(",.:!");
        line = mark == std::string::npos ? std::string() : std::string(text::trim(std::string_view(line).substr(mark + 1)));
        break;
      }
      if (line.empty()) continue;
    }

    if (const auto heading = section(line)) {
      // Only the heading is left out; employer lines under it still pass through the steps below.
      if (!(heading->second == JobSectionKind::kCompany && has_sections)) {
        if (!out.empty()) out.emplace_back();
        out.push_back(heading->first + ":");
      }
      before_first_heading = false;
      // Set even when the heading was not written, so the lines below it are still judged as
      // employer text.
      current = heading->second;
      continue;
    }

    // Limited to the opening and the employer section, so a requirement that mentions "our
    // mission" stays. A posting without other sections keeps all such lines.
    if (has_sections && (before_first_heading || current == JobSectionKind::kCompany)) {
      const std::string lower = text::to_lower(line);
      bool promotion = false;
      for (const std::string_view phrase : kPromotion) promotion = promotion || contains(lower, phrase);
      if (promotion) continue;
    }

    {
      bool dropped = false;
      for (const std::string_view prefix : kHiringPrefixes) {
        const auto rest = strip_prefix_ignoring_case(line, prefix);
        if (!rest) continue;
        std::string_view kept = *rest;
        // Repeats because spaces, colons and dashes may follow the prefix in any order. The dash
        // takes several bytes and so cannot be tested as a single character.
        for (bool stripped = true; stripped;) {
          stripped = false;
          while (!kept.empty() && (kept.front() == ' ' || kept.front() == ':')) {
            kept.remove_prefix(1);
            stripped = true;
          }
          if (kept.starts_with(kEmDash)) {
            kept.remove_prefix(kEmDash.size());
            stripped = true;
          }
        }
        line = std::string(kept);
        dropped = line.empty();
        break;
      }
      if (dropped) continue;
    }

    // Runs after the hiring prefix is gone: with the title "Data Analyst", the line "We are
    // hiring: Data Analyst" has been cut to the title and is dropped here.
    if (title_key && normalize_role(line) == *title_key) continue;

    {
      const std::string lower = text::to_lower(line);
      bool portfolio = false;
      for (const std::string_view opening : kPortfolioOpenings) portfolio = portfolio || lower.starts_with(opening);
      if (portfolio) {
        const std::size_t word = line.find(kPortfolioWord);
        // Keeps what follows the word, up to the closing clause. A request ending in "портфолио в
        // PDF, если решите откликнуться" leaves " в PDF", which is joined to the fixed line.
        std::string part = word == std::string::npos ? std::string() : line.substr(word + kPortfolioWord.size());
        const std::size_t clause = part.find(kPortfolioClause);
        if (clause != std::string::npos) part.resize(clause);
        while (!part.empty() && (part.back() == ' ' || part.back() == ')' || part.back() == ':')) part.pop_back();
        out.emplace_back();
        out.push_back(std::string(kPortfolioLine) + part);
        // Skips the steps below, so this line gets no bullet even under a requirement heading.
        continue;
      }
    }

    // The first employer line to get this far ends the employer state. The self-promotion filter
    // thus covers only the run of such lines directly below the heading. It has to stand after the
    // drops above, or a dropped line would end the state too early.
    if (current == JobSectionKind::kCompany && has_sections) current = JobSectionKind::kOverview;
    // Noted before the marks are stripped. A hyphen needs a space behind it, so "-5" is not taken
    // for a bullet.
    const bool bullet = line.starts_with("*") || line.starts_with(kBullet) || line.starts_with("- ");
    std::string_view body = line;
    for (bool stripped = true; stripped;) {
      stripped = false;
      if (body.starts_with("*")) {
        body.remove_prefix(1);
        stripped = true;
      } else if (body.starts_with(kBullet)) {
        body.remove_prefix(kBullet.size());
        stripped = true;
      }
    }
    body = text::trim(body);
    while (body.starts_with("- ")) body.remove_prefix(2);
    std::string result;
    bool rewritten = false;
    // Works on the body without its bullet, so that the prefix stands at the start: "* We require
    // Go" becomes "Required: Go" and then "- Required: Go".
    for (const Rewrite& rewrite : kRewrites) {
      if (const auto rest = strip_prefix_ignoring_case(body, rewrite.prefix)) {
        result = std::string(rewrite.label) + std::string(*rest);
        rewritten = true;
        break;
      }
    }
    if (!rewritten) {
      result = std::string(body);
      // The spaces around the phrase limit this to the middle of a line.
      replace_all(result, " у нас есть ", " доступны ");
    }
    if ((current == JobSectionKind::kDetail || bullet) && !result.starts_with("- ")) {
      result = "- " + result;
    }
    // Compares with the line written just before, after rewriting, so "We require Go" followed by
    // "Required: Go" is written once. Equal lines further apart both stay.
    if (!out.empty() && out.back() == result) continue;
    out.push_back(std::move(result));
  }

  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += out[i];
  }
  return std::string(text::trim(joined));
}

}  // namespace kestro::context::job_text
