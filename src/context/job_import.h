// Job postings imported from a web page: the page's posting as plain text (extraction), and the
// guarded fetch of the page (see job_import_fetch.h).
//
// Extraction prefers schema.org "JobPosting" objects embedded as JSON-LD, written as the role,
// the employer, the description and eleven labelled fields; a page without one falls back to the
// largest visible text of a few likely containers. The result must look like a posting: long
// enough, not a bot-check or sign-in wall, not too long.
//
// Pages come from the network, so nothing here trusts their shape: the HTML parser keeps no error
// list, pages nested deeper than kMaxPageNesting are refused before parsing, JSON is read with
// the strict reader's depth limit and the walkers over it stop at kMaxJsonDepth.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/json/json.h"
#include "src/context/errors.h"

struct GumboInternalNode;

namespace kestro::context {

// Elements nested deeper than this (estimated from the tags before parsing) make a page
// unsupported.
inline constexpr std::size_t kMaxPageNesting = 1000;
// The JSON walkers look no deeper than this.
inline constexpr std::size_t kMaxJsonDepth = 128;
// clean_text visits elements this far below its starting element.
inline constexpr std::size_t kMaxTextDepth = 128;
inline constexpr std::size_t kMinPostingChars = 80;
inline constexpr std::size_t kMaxPostingChars = 10'000;
// The fallback takes a container's text when it has more than this many characters.
inline constexpr std::size_t kFallbackMinChars = 159;

// The display labels of the posting's parts, in the user's interface language.
struct JobLabels {
  std::string role;
  std::string company;
  std::string responsibilities;
  std::string qualifications;
  std::string skills;
  std::string experienceRequirements;
  std::string employmentType;
  std::string jobLocationType;
  std::string jobBenefits;
  std::string educationRequirements;
  std::string baseSalary;
  std::string jobLocation;
  std::string applicantLocationRequirements;

  static constexpr auto describe() {
    using L = JobLabels;
    return json::record(
        "JobLabels", json::field(&L::role, "role"), json::field(&L::company, "company"),
        json::field(&L::responsibilities, "responsibilities"),
        json::field(&L::qualifications, "qualifications"), json::field(&L::skills, "skills"),
        json::field(&L::experienceRequirements, "experienceRequirements"),
        json::field(&L::employmentType, "employmentType"),
        json::field(&L::jobLocationType, "jobLocationType"),
        json::field(&L::jobBenefits, "jobBenefits"),
        json::field(&L::educationRequirements, "educationRequirements"),
        json::field(&L::baseSalary, "baseSalary"), json::field(&L::jobLocation, "jobLocation"),
        json::field(&L::applicantLocationRequirements, "applicantLocationRequirements"));
  }
};

namespace job_import {

// The posting text of the page, or "JOB_MULTIPLE_LISTINGS", "JOB_UNSUPPORTED_PAGE" or
// "JOB_TOO_LARGE". When `cancelled` is set and becomes true, the work stops at its next check
// and gives "JOB_UNSUPPORTED_PAGE" (the caller has given up on it).
Result<std::string> extract_with_labels(std::string_view page, const JobLabels& labels,
                                        const std::atomic<bool>* cancelled = nullptr);

// Appends every posting object (an object whose "@type" is "JobPosting" or an array holding it)
// found in `value`, without looking inside a posting.
void find_jobs(const json::Value& value, std::vector<const json::Value*>& out);

// The plain text of a structured value: strings as HTML fragments, lists joined with "; ",
// ranges as "low–high / unit", other objects as their values.
std::string structured_text(const json::Value& value);

// A place as "locality, country" (the region when there is no locality), or its name.
std::string location_text(const json::Value& value);

// The visible text of an element, one line per block.
std::string clean_text(const GumboInternalNode& element);

// `text` when it looks like a posting: 80 to 10,000 characters and no bot-check or sign-in wall.
Result<std::string> checked_text(std::string text);

// Whether the tags of `html` nest deeper than kMaxPageNesting, estimated without parsing.
bool nests_too_deep(std::string_view html);

}  // namespace job_import
}  // namespace kestro::context
