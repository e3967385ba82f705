/*
 * These tests pin down, by exact string comparison, how job posting text is cleaned up. They start
 * with helpers that work on one line or phrase (markup removal, heading lookup, prefix stripping,
 * role comparison) and end with clean, which takes a whole posting and an optional title. Most
 * cases sit in local tables, one row per rule, so a change to a canonical label, a bullet or a
 * blank line shows up as a failing row.
 */
#include "src/context/job_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kestro::context {
namespace {

using job_text::clean;
using job_text::normalize_markup;
using job_text::normalize_role;
using job_text::section;
using job_text::strip_prefix_ignoring_case;

TEST(JobText, NormalizeMarkup) {
  const struct {
    const char* line;
    // A line made up only of rule characters and spaces becomes empty, yet "- item" keeps its
    // dash, since clean still has to tell bullets from plain lines. A link is reduced to its label
    // only when both bracket pairs are closed.
    const char* result;
  } cases[] = {
      {"  ## **Role** ", "Role"},
      {"---", ""},
      {" * - = _ \\ ", ""},
      {"####", ""},
      {"   ", ""},
      {"__bold__ and **strong** so\u00ADft", "bold and strong soft"},
      {"See [the site](https://x.example/a) and [docs](y)!", "See the site and docs!"},
      {"Keep [unmatched and (this)", "Keep [unmatched and (this)"},
      {"[a](b) then [c without end", "a then [c without end"},
      {"- item", "- item"},
  };
  // EXPECT_EQ does not stop the loop, so the remaining rows still run after a failure; the
  // streamed input shows which row failed.
  for (const auto& c : cases) EXPECT_EQ(normalize_markup(c.line), c.result) << c.line;
}

TEST(JobText, SectionHeadings) {
  using K = JobSectionKind;
  const struct {
    const char* line;
    // Holds the label to print and the section kind. The label can differ from the input: "WHAT WE
    // OFFER" gives "Benefits", while "О компании" keeps its own wording.
    std::optional<std::pair<std::string, K>> result;
  } cases[] = {
      {"Requirements::", std::pair{std::string("Requirements"), K::kDetail}},
      {"  WHAT WE OFFER ", std::pair{std::string("Benefits"), K::kDetail}},
      {"What you'll do:", std::pair{std::string("Responsibilities"), K::kDetail}},
      {"О компании", std::pair{std::string("О компании"), K::kCompany}},
      {"Будет большим плюсом:", std::pair{std::string("Желательно"), K::kDetail}},
      {"Описание вакансии", std::pair{std::string("Описание вакансии"), K::kOverview}},
      {"任职要求", std::pair{std::string("任职要求"), K::kDetail}},
      {"Skills :", std::nullopt},         // the space before the colon stays
      {"Skills\uFF1A", std::nullopt},     // a full-width colon is not removed
      {"Skills and more", std::nullopt},  // exact match only
      {"Роль", std::pair{std::string("Роль"), K::kOverview}},
  };
  for (const auto& c : cases) EXPECT_EQ(section(c.line), c.result) << c.line;
}

TEST(JobText, StripPrefixAndRoles) {
  // The prefix is given in lower case, and what remains keeps its original case.
  EXPECT_EQ(strip_prefix_ignoring_case("We Require SQL", "we require "), "SQL");
  // A full match yields an engaged optional holding an empty string, which callers must not
  // confuse with nullopt for no match.
  EXPECT_EQ(strip_prefix_ignoring_case("МЫ ИЩЕМ", "мы ищем"), "");
  EXPECT_EQ(strip_prefix_ignoring_case("We", "we require "), std::nullopt);
  EXPECT_EQ(strip_prefix_ignoring_case("Wx require", "we require "), std::nullopt);
  // "İ" lower-cases to "i" + U+0307: a prefix that ends inside that form does not match.
  EXPECT_EQ(strip_prefix_ignoring_case("İstanbul", "i"), std::nullopt);
  // Lengths differ between the two forms: in UTF-8 the prefix takes 4 bytes, but the matched "İs"
  // only 3. Cutting the original by the prefix length would leave "anbul".
  EXPECT_EQ(strip_prefix_ignoring_case("İstanbul", "i\u0307s"), "tanbul");

  // Case, spaces, punctuation and the word "уровня" all drop out, so differently written titles
  // can be compared as one key.
  EXPECT_EQ(normalize_role("Senior  Go-Developer (уровня Middle+)"), "seniorgodevelopermiddle");
  EXPECT_EQ(normalize_role("Senior Go developer, middle"), normalize_role("senior go-developer уровня middle"));
}

TEST(JobText, CleanTable) {
  const struct {
    const char* name;
    const char* text;
    // With nullopt no line is dropped as a repeat of the title.
    std::optional<const char*> title;
    // Lines under a detail heading gain "- ", and such a heading is set off by a blank line unless
    // it opens the text. Under an overview heading only existing bullets become "- ".
    const char* result;
  } cases[] = {
      {"greeting then hiring prefix", "Hello! We are hiring: Rust developer", std::nullopt,
       "Rust developer"},
      {"greeting alone", "Привет!\nText", std::nullopt, "Text"},
      {"greeting followed by words", "hi there, all\nhiring now", std::nullopt,
       "hi there, all\nhiring now"},
      {"emphasised heading and canonical label", "Intro\n**Requirements:**\nGo\nWHAT WE OFFER\nPay",
       std::nullopt, "Intro\n\nRequirements:\n- Go\n\nBenefits:\n- Pay"},
      {"space before the colon is an ordinary line", "Skills :\nGo", std::nullopt, "Skills :\nGo"},
      {"overview keeps only bullets as bullets", "Description\nPlain line\n* Star\n\u2022 Dot\n- Dash",
       std::nullopt, "Description:\nPlain line\n- Star\n- Dot\n- Dash"},
      {"company heading alone is no section",
       "About us\nOur mission is to help.\nWe build tools.", std::nullopt,
       "About us:\nOur mission is to help.\nWe build tools."},
      {"company section filtered when there are sections",
       "We are a leading firm.\nRole text\nAbout us\nOur mission: win.\nWe build tools.\nOur mission "
       "again.\nRequirements\nGo",
       std::nullopt, "Role text\nWe build tools.\nOur mission again.\n\nRequirements:\n- Go"},
      {"title repeats dropped", "Senior Go Developer\nsenior go-developer уровня\nDo things",
       "Senior Go Developer", "Do things"},
      {"no title, nothing dropped for it", "Senior Go Developer\nDo things", std::nullopt,
       "Senior Go Developer\nDo things"},
      {"first-person rewrites", "Requirements\nWE REQUIRE SQL\nWe offer snacks\nмы работаем удаленно",
       std::nullopt, "Requirements:\n- Required: SQL\n- Benefits: snacks\n- Удалённая работа"},
      {"in-line replacement", "Тут у нас есть кофе", std::nullopt, "Тут доступны кофе"},
      {"repeats collapse, across a heading they stay",
       "Same\nSame\nSkills\n- Same\n- Same\nBenefits\nSame", std::nullopt,
       "Same\n\nSkills:\n- Same\n\nBenefits:\n- Same"},
      {"rules and blanks leave no blank line", "One\n---\n\n####\n  \nTwo", std::nullopt, "One\nTwo"},
      {"hiring prefix leaving nothing", "Мы ищем —\nText", std::nullopt, "Text"},
      {"portfolio request",
       "Требования\nПожалуйста, присылайте нам ссылку на своё портфолио (Behance), если решите "
       "откликнуться\nGo",
       std::nullopt, "Требования:\n\nДля отклика: ссылка на портфолио (Behance\n- Go"},
      {"carriage returns", "Skills\r\nGo\r\n", std::nullopt, "Skills:\n- Go"},
  };
  for (const auto& c : cases) {
    // The views point into string literals, so they stay valid throughout the call.
    const std::optional<std::string_view> title =
        c.title ? std::optional<std::string_view>(*c.title) : std::nullopt;
    EXPECT_EQ(clean(c.text, title), c.result) << c.name;
  }
}

}  // namespace
}  // namespace kestro::context
