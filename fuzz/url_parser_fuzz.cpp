// Parses arbitrary input as a URL. The part before the first line break, if there is one, is
// parsed first and used as the base. Checks that a parsed URL's serialisation parses back to
// the same serialisation (also after removing its query and fragment), and that form-decoded
// pairs survive form encoding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/url/encoding.h"
#include "base/url/url.h"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "url_parser_fuzz: %s\n", what);
    std::abort();
  }
}

void check_round_trip(const kestro::url::Url& url) {
  const std::string href = url.href();
  auto again = kestro::url::parse(href);
  check(again.ok(), "a serialised URL does not parse");
  check(again->href() == href, "a serialised URL parses to another URL");
  (void)url.origin();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::optional<kestro::url::Url> base;
  std::string_view reference = input;
  if (size_t newline = input.find('\n'); newline != std::string_view::npos) {
    auto parsed_base = kestro::url::parse(input.substr(0, newline));
    if (parsed_base.ok()) base = *parsed_base;
    reference = input.substr(newline + 1);
  }

  auto url = kestro::url::parse(reference, base ? &*base : nullptr);
  if (url.ok()) {
    check_round_trip(*url);
    url->set_query(std::nullopt);
    check_round_trip(*url);
    url->clear_fragment();
    check_round_trip(*url);
    url->set_query(reference);
    check_round_trip(*url);
  }

  auto pairs = kestro::url::form_decode(input);
  check(kestro::url::form_decode(kestro::url::form_encode(pairs)) == pairs,
        "form-encoded pairs decode to other pairs");
  (void)kestro::url::percent_decode_lenient(input);
  return 0;
}
