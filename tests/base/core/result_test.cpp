#include "base/core/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "base/core/os_error.h"

namespace kestro {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Err("NOT_A_DIGIT");
  return c - '0';
}

Result<int> sum_digits(char a, char b) {
  int x = KESTRO_TRY(parse_digit(a));
  int y = KESTRO_TRY(parse_digit(b));
  return x + y;
}

Status check_digit(char c) {
  KESTRO_TRY(parse_digit(c));
  return {};
}

TEST(Result, TryPropagatesTheFirstErrorAndYieldsValues) {
  EXPECT_EQ(sum_digits('3', '4').value(), 7);
  auto bad = sum_digits('3', 'x');
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "NOT_A_DIGIT");
  EXPECT_TRUE(check_digit('1').ok());
  EXPECT_EQ(check_digit('z').error(), "NOT_A_DIGIT");
}

TEST(Result, HoldsMoveOnlyValuesAndMapsBothHalves) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  auto doubled = std::move(r).map([](std::unique_ptr<int> p) { return *p * 2; });
  EXPECT_EQ(doubled.value(), 10);
  Result<int> failed = Err("E");
  auto renamed = std::move(failed).map_error([](std::string e) { return "WRAPPED:" + e; });
  EXPECT_EQ(renamed.error(), "WRAPPED:E");
  EXPECT_EQ(Result<int>(Err("E")).value_or(9), 9);
}

TEST(Result, WrongSideAccessIsAProgrammingError) {
  Result<int> failed = Err("E");
  EXPECT_DEATH((void)failed.value(), "failed Result");
  Result<int> fine = 1;
  EXPECT_DEATH((void)fine.error(), "successful Result");
}

TEST(OsError, RendersSystemTextAndCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  errno = EEXIST;
  EXPECT_EQ(last_os_error(), "File exists (os error 17)");
}

}  // namespace
}  // namespace kestro
