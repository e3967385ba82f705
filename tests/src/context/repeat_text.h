/*
 * Builds long test texts by repetition; zero times gives an empty string, and lengths count bytes.
 */
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace kestro::context::test_text {

// `piece` written `times` times.
inline std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

}  // namespace kestro::context::test_text
