// Feeds arbitrary pages to the job-posting extraction: HTML through the parser, the structured
// data inside it through the strict JSON reader, and the visible-text fallback. The extraction
// either refuses with one of its codes or gives valid UTF-8 within the posting's length bounds; it never
// crashes and never recurses without a bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text/unicode.h"
#include "base/text/utf8.h"
#include "src/context/job_context.h"
#include "src/context/job_import.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace ctx = kestro::context;
  const std::string_view page(reinterpret_cast<const char*>(data), size);
  static const ctx::JobLabels labels{};
  const auto text = ctx::job_import::extract_with_labels(page, labels);
  if (text.ok()) {
    check(kestro::text::is_valid_utf8(*text));
    const std::size_t chars = kestro::text::scalar_count(*text);
    check(chars >= ctx::kMinPostingChars && chars <= ctx::kMaxPostingChars);
  } else {
    const std::string& code = text.error();
    check(code == ctx::kJobMultipleListings || code == ctx::kJobUnsupportedPage || code == ctx::kJobTooLarge);
  }
  return 0;
}
