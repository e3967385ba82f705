/*
 * Looks up header values without regard to case and turns %XX escapes back into bytes; both
 * functions give std::nullopt when they have nothing valid to return.
 */
#include "framework/http.h"
#include "base/text/ascii.h"

namespace kestro::framework {
std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (text::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must be present: "%4" at the end fails, while "%41" gives 4 * 16 + 1 = 65, 'A'.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = text::hex_digit_value(text[i + 1]);
    const int lo = text::hex_digit_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace kestro::framework
