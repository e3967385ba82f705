// Clean-up of job posting text imported from web pages: markdown remnants removed, section
// headings made uniform ("Requirements:"), lines under requirement-type headings written as
// bullets, greetings, hiring slogans and the employer's opening self-promotion dropped,
// first-person phrases turned into labelled statements, and repeated lines written once.
// Pure text processing with fixed English and Russian phrase tables and a heading table that
// covers further languages.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kestro::context {

enum class JobSectionKind {
  kOverview,  // the role or the project
  kDetail,    // requirements, duties, skills, conditions, benefits: lines become bullets
  kCompany,   // the employer: not written where the posting has other sections
};

namespace job_text {

// The posting as plain lines; `title` (the posting's title) drops lines that only repeat it.
std::string clean(std::string_view text, std::optional<std::string_view> title = std::nullopt);

// The label and kind of a recognised section heading (trailing colons ignored), or nothing.
std::optional<std::pair<std::string, JobSectionKind>> section(std::string_view line);

// The line without heading marks, emphasis, soft hyphens and link addresses; empty when the line
// is a rule or blank and should be dropped.
std::string normalize_markup(std::string_view line);

// The comparison key of a job title: lower-cased letters and digits only, without "уровня".
std::string normalize_role(std::string_view text);

// The rest of `text` after `prefix` (given in lower case) compared character by character with
// the text lower-cased; nothing when the text does not begin with it.
std::optional<std::string_view> strip_prefix_ignoring_case(std::string_view text,
                                                           std::string_view prefix);

}  // namespace job_text
}  // namespace kestro::context
