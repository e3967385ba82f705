#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "src/context/job_context.h"
#include "src/context/job_import.h"
#include "tests/support/forked_child.h"
#include "tests/src/context/repeat_text.h"

namespace kestro::context {
namespace {

using job_import::checked_text;
using job_import::extract_with_labels;
using job_import::location_text;
using job_import::structured_text;

const JobLabels kLabels{"Role",           "Company",    "Responsibilities", "Qualifications",
                        "Skills",         "Experience", "Employment type",  "Work location",
                        "Benefits",       "Education",  "Salary",           "Location",
                        "Applicant location"};

using test_text::repeat;

std::string ld(std::string_view json) {
  return "<script type=\"application/ld+json\">" + std::string(json) + "</script>";
}

std::string page(std::string_view head, std::string_view body) {
  return "<!doctype html><html><head>" + std::string(head) + "</head><body>" + std::string(body) +
         "</body></html>";
}

// A description long enough to pass the length check by itself.
constexpr const char* kDescription =
    "<p>We build payment systems for small shops across Europe and beyond.</p>"
    "<ul><li>Design APIs</li><li>Run Postgres</li></ul>";
constexpr const char* kDescriptionText =
    "We build payment systems for small shops across Europe and beyond.\n- Design APIs\n- Run "
    "Postgres";

std::string posting(std::string_view title, std::string_view type = "\"JobPosting\"") {
  return R"({"@type":)" + std::string(type) + R"(,"title":")" + std::string(title) +
         R"(","description":")" + kDescription + R"("})";
}

std::string extract(const std::string& html) {
  auto result = extract_with_labels(html, kLabels);
  return result ? *result : "error " + result.error();
}

TEST(JobPageExtraction, FindsPostingsInGraphsAndTypeArrays) {
  const std::string expected = std::string("Role: Go Dev\n\n") + kDescriptionText;
  EXPECT_EQ(extract(page(ld(R"({"@context":"https://schema.org","@graph":[{"@type":"Organization","name":"X"},)" +
                            posting("Go Dev") + "]}"),
                         "")),
            expected);
  EXPECT_EQ(extract(page(ld(posting("Go Dev", R"(["Thing","JobPosting"])")), "")), expected);
  // Other spellings of the type are not postings: the page falls back to its (short) text.
  for (const char* type : {R"("jobposting")", R"("schema:JobPosting")", R"("https://schema.org/JobPosting")"}) {
    EXPECT_EQ(extract(page(ld(posting("Go Dev", type)), "<p>short</p>")), "error JOB_UNSUPPORTED_PAGE") << type;
  }
  // A posting inside a posting is not looked for; a posting without a string description is
  // ignored.
  EXPECT_EQ(extract(page(ld(R"({"@type":"JobPosting","title":"Outer","description":"<p>)" +
                            repeat("Outer text. ", 8) + R"(</p>","x":)" + posting("Inner") + "}"),
                         "")),
            "Role: Outer\n\n" + repeat("Outer text. ", 8).substr(0, 12 * 8 - 1));
  EXPECT_EQ(extract(page(ld(R"({"@type":"JobPosting","title":"T","description":5})"), "<p>tiny</p>")),
            "error JOB_UNSUPPORTED_PAGE");
}

TEST(JobPageExtraction, ScriptsAreDedupedAndMalformedOnesSkipped) {
  const std::string one = ld(posting("Go Dev"));
  EXPECT_EQ(extract(page(one + one, "")), std::string("Role: Go Dev\n\n") + kDescriptionText);
  EXPECT_EQ(extract(page(one + ld(posting("Rust Dev")), "")), "error JOB_MULTIPLE_LISTINGS");
  EXPECT_EQ(extract(page(ld("{\"@type\":\"JobPosting\",") + one + ld("[1,2"), "")),
            std::string("Role: Go Dev\n\n") + kDescriptionText);
  // Nested beyond the JSON reader's limit: skipped like a malformed script.
  EXPECT_EQ(extract(page(ld(repeat("[", 128) + posting("Go Dev") + repeat("]", 128)), "<p>x</p>")),
            "error JOB_UNSUPPORTED_PAGE");
  EXPECT_EQ(extract(page(ld(repeat("[", 100) + posting("Go Dev") + repeat("]", 100)), "")),
            std::string("Role: Go Dev\n\n") + kDescriptionText);
}

TEST(JobPageExtraction, FullPostingWithSalaryAndLocation) {
  const std::string json = std::string(R"({"@type":"JobPosting","title":"Backend Engineer",
    "hiringOrganization":{"@type":"Organization","name":"Acme &amp; Co","url":"https://acme"},
    "description":")") + kDescription + R"(",
    "employmentType":["FULL_TIME",""],"jobBenefits":"","skills":null,"qualifications":false,
    "baseSalary":{"@type":"MonetaryAmount","currency":"USD","value":{"@type":"QuantitativeValue",
      "minValue":100000,"maxValue":150000,"unitText":"YEAR"}},
    "jobLocation":{"@type":"Place","address":{"@type":"PostalAddress","addressLocality":"Berlin",
      "addressRegion":"BE","addressCountry":"DE"}},
    "applicantLocationRequirements":[{"@type":"Country","name":"USA"},{"address":{"addressRegion":"BE","addressCountry":"DE"}}]})";
  EXPECT_EQ(extract(page(ld(json), "")),
            std::string("Role: Backend Engineer\n\nCompany: Acme & Co\n\n") + kDescriptionText +
                "\n\nEmployment type:\nFULL_TIME\n\nSalary:\nUSD; 100000\u2013150000 / YEAR"
                "\n\nLocation:\nBerlin, DE\n\nApplicant location:\nUSA; BE, DE");
}

TEST(JobPageExtraction, StructuredAndLocationText) {
  const struct {
    const char* json;
    const char* structured;
    const char* location;
  } cases[] = {
      {R"({"minValue":100000,"maxValue":150000,"unitText":"YEAR"})", "100000\u2013150000 / YEAR", ""},
      {R"({"maxValue":5000})", "up to 5000", ""},
      {R"({"minValue":40,"maxValue":null})", "from 40", ""},
      {R"([-3, 2.5, true, null, "<b>a</b> &lt;b&gt;"])", "-3; 2.5; a <b>", "-3; 2.5; a <b>"},
      {R"({"@id":"x","url":"u","sameAs":"s","name":"N","x":{"y":"Z"}})", "N; Z", "N"},
      {R"({"address":{"addressLocality":"Berlin","addressRegion":"BE","addressCountry":"DE"}})",
       "Berlin; BE; DE", "Berlin, DE"},
      {R"({"address":{"address":{"addressRegion":"BE","addressCountry":"DE"}}})", "BE; DE", "BE, DE"},
      {R"({"addressLocality":"Paris"})", "Paris", "Paris"},
      {R"([{"name":"USA"},{"addressCountry":"DE"},{}])", "USA; DE", "USA; DE"},
  };
  for (const auto& c : cases) {
    const json::Value value = json::parse(c.json).value();
    EXPECT_EQ(structured_text(value), c.structured) << c.json;
    EXPECT_EQ(location_text(value), c.location) << c.json;
  }
}

std::string paragraph(std::size_t chars, char fill) { return "<p>" + std::string(chars, fill) + "</p>"; }

TEST(JobPageExtraction, FallbackSelectorsAndThresholds) {
  // The description element has only 100 characters: the main element is taken.
  std::string main_text;
  std::string main_html;
  for (int i = 0; i < 10; ++i) {
    const std::string line = "Line " + std::to_string(i) + " " + std::string(43, static_cast<char>('a' + i));
    main_text += (i ? "\n" : "") + line;
    main_html += "<p>" + line + "</p>";
  }
  EXPECT_EQ(extract(page("", "<div itemprop=\"description\">" + std::string(100, 'd') +
                                 "</div><main>" + main_html + "</main>")),
            main_text);
  // The longest of several matches, by bytes; the last among equals.
  EXPECT_EQ(extract(page("", "<article>" + paragraph(170, 'x') + "</article><article>" +
                                 paragraph(170, 'y') + "</article><article>" + paragraph(20, 'z') +
                                 "</article>")),
            std::string(170, 'y'));
  // 159 characters are not enough anywhere; 160 are.
  EXPECT_EQ(extract(page("", "<main>" + paragraph(159, 'm') + "</main>")), "error JOB_UNSUPPORTED_PAGE");
  EXPECT_EQ(extract(page("", "<main>" + paragraph(160, 'm') + "</main>")), std::string(160, 'm'));
  // Characters, not bytes: 159 two-byte letters do not pass.
  EXPECT_EQ(extract(page("", "<p>" + repeat("\u0436", 159) + "</p>")), "error JOB_UNSUPPORTED_PAGE");
}

TEST(JobPageExtraction, HiddenContentIsLeftOut) {
  const std::string visible = std::string(170, 'v');
  const std::string html = page(
      "<style>STYLE</style>",
      "<nav>NAV</nav><header>HEAD</header><form>FORM<p>FORM</p>FORM</form><FORM>FORM</FORM ><button>BUTTON</button>"
      "<script>SCRIPT</script><noscript>NOSCRIPT</noscript><svg><text>SVG</text></svg>"
      "<div hidden>HIDDEN</div><span aria-hidden=\"true\">ARIA</span>" + paragraph(170, 'v') +
          "<footer>FOOT</footer><span aria-hidden=\"TRUE\">SHOWN</span><ul><li>item</li></ul>");
  EXPECT_EQ(extract(html), visible + "\nSHOWN\n- item");
}

TEST(JobPageExtraction, CheckedTextEdges) {
  EXPECT_EQ(checked_text(repeat("\u0436", 79)).error(), kJobUnsupportedPage);
  EXPECT_EQ(checked_text(repeat("\u0436", 80)).value(), repeat("\u0436", 80));
  EXPECT_EQ(checked_text(repeat("\u0436", 10'000)).value().size(), 20'000u);
  EXPECT_EQ(checked_text(repeat("\u0436", 10'001)).error(), kJobTooLarge);
  // The wall phrases are checked before the length limit.
  EXPECT_EQ(checked_text(repeat("x", 20'000) + " Access Denied").error(), kJobUnsupportedPage);

  const std::string wall = page("", "<h1>Just a Moment...</h1>" + paragraph(120, 'w'));
  EXPECT_EQ(extract(wall), "error JOB_UNSUPPORTED_PAGE");
  EXPECT_EQ(extract(page("", "<h1>Just a minute</h1>" + paragraph(160, 'w'))),
            "Just a minute\n" + std::string(160, 'w'));
}

TEST(JobPageExtraction, LabelsReadStrictly) {
  const std::string object =
      R"({"role":"Role","company":"Company","responsibilities":"Responsibilities",)"
      R"("qualifications":"Qualifications","skills":"Skills","experienceRequirements":"Experience",)"
      R"("employmentType":"Employment type","jobLocationType":"Work location","jobBenefits":"Benefits",)"
      R"("educationRequirements":"Education","baseSalary":"Salary","jobLocation":"Location",)"
      R"("applicantLocationRequirements":"Applicant location","extra":1})";
  const auto read = json::from_text<JobLabels>(object);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->applicantLocationRequirements, "Applicant location");
  EXPECT_EQ(read->experienceRequirements, "Experience");

  const struct {
    std::string text;
    const char* error_part;
  } refused[] = {
      {R"({"role":"R"})", "missing field `company`"},
      {R"({"role":"R","role":"S"})", "duplicate field `role`"},
      {R"(["a","b","c","d","e","f","g","h","i","j","k","l"])", "struct JobLabels with 13 elements"},
      {R"("labels")", "struct JobLabels"},
  };
  for (const auto& r : refused) {
    const auto got = json::from_text<JobLabels>(r.text);
    ASSERT_FALSE(got) << r.text;
    EXPECT_NE(got.error().find(r.error_part), std::string::npos) << got.error();
  }
  const auto by_position = json::from_text<JobLabels>(
      R"(["a","b","c","d","e","f","g","h","i","j","k","l","m"])");
  ASSERT_TRUE(by_position) << by_position.error();
  EXPECT_EQ(by_position->role, "a");
  EXPECT_EQ(by_position->applicantLocationRequirements, "m");
}

TEST(JobPageExtraction, CancelledWorkStops) {
  std::atomic<bool> cancelled{true};
  EXPECT_EQ(extract_with_labels(page(ld(posting("Go Dev")), ""), kLabels, &cancelled).error(),
            kJobUnsupportedPage);
}

TEST(JobPageExtraction, NestingEstimate) {
  const struct {
    std::string html;
    bool deep;
  } cases[] = {
      {repeat("<div>", 1000), false},
      {repeat("<div>", 1001), true},
      {repeat("<DIV class='a>b'>", 1001), true},
      {repeat("<div></div>", 5000), false},
      {repeat("<p>x<li>y<br><img src=a><td>", 5000), false},
      {repeat("<span/>", 5000), false},
      {repeat("<a href=x>link", 5000), false},
      {"<script>" + repeat("<div>", 2000) + "</script>", false},
      {"<style>" + repeat("<div>", 2000) + "</STYLE>" + repeat("<div>", 1001), true},
      {"<!--" + repeat("<div>", 2000) + "-->", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(job_import::nests_too_deep(c.html), c.deep) << c.html.substr(0, 40);
  }
}

// Hostile pages finish quickly in a child whose address space is capped (1 GiB beyond the test's
// own): the parser's error list, deep JSON and deep markup must not blow up.
TEST(JobPageExtraction, HostilePagesStayCheap) {
  const struct {
    const char* name;
    std::string html;
    const char* result;
  } cases[] = {
      {"JSON nested 100,000 deep",
       page(ld(repeat("[", 100'000) + repeat("]", 100'000)), paragraph(200, 'f')), "fallback"},
      {"400,000 nested divs", repeat("<div>", 400'000) + "x", "error JOB_UNSUPPORTED_PAGE"},
      // Each stray end tag is a parse error; a parser that kept a copy of the 999 open elements
      // per error would need gigabytes.
      {"many parse errors below the nesting limit",
       paragraph(200, 'e') + repeat("<div>", 999) + repeat("</x>", 200'000), "errors"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    const std::string outcome = test_support::run_in_child([&] {
      const std::string got = extract(c.html);
      if (got == std::string(200, 'f')) return std::string("fallback");
      if (got == std::string(200, 'e')) return std::string("errors");
      return got.substr(0, 40);
    });
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(outcome, c.result) << c.name;
    // Well under a second on an idle machine; the bound only catches the quadratic blow-up (a
    // minute and more), not a slow machine.
    EXPECT_LT(seconds, 15.0) << c.name;
  }
}

}  // namespace
}  // namespace kestro::context
