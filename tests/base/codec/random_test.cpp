/*
 * Checks that random_bytes gives the length asked for, zero included, and different bytes on a
 * second call.
 */
#include "base/codec/random.h"

#include <gtest/gtest.h>

namespace kestro::codec {
namespace {

TEST(RandomBytes, ReturnsTheRequestedLengthAndFreshBytes) {
  EXPECT_EQ(random_bytes(0).value(), "");
  const std::string a = random_bytes(32).value();
  const std::string b = random_bytes(32).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // Larger than one kernel request may return.
  const std::string big = random_bytes(1 << 20).value();
  EXPECT_EQ(big.size(), 1u << 20);
  // A fill that stopped early could leave zeros at the end.
  EXPECT_NE(big.find_first_not_of('\0', big.size() - 64), std::string::npos);
}

}  // namespace
}  // namespace kestro::codec
