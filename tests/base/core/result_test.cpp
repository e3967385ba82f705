/*
 * Tests Result and Status, the two macros that hand errors on, and the rendering of system errors.
 * Small functions and coroutines unwrap a Result with KESTRO_TRY or KESTRO_CO_TRY, which yields
 * the value or returns the error from the enclosing body. The coroutines run to completion on a
 * local io_context and count how far they got, so a test can tell an early return from one that
 * ran on.
 */
#include "base/core/result.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "base/core/os_error.h"

namespace kestro {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Err("NOT_A_DIGIT");
  return c - '0';
}

Result<int> sum_digits(char a, char b) {
  // If a fails here, b is never parsed, so the caller sees the first error.
  int x = KESTRO_TRY(parse_digit(a));
  int y = KESTRO_TRY(parse_digit(b));
  return x + y;
}

Status check_digit(char c) {
  // The digit is dropped; an error still leaves the function, now as a Status.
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

// ---- KESTRO_CO_TRY

template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> work, std::optional<T>* out) {
  // The coroutine is spawned detached, which discards its result, so the value leaves through out.
  // run_coroutine keeps that variable alive until io.run() returns.
  T value = co_await std::move(work);
  out->emplace(std::move(value));
}

// Runs `work` to its end on the calling thread.
template <class T>
T run_coroutine(asio::awaitable<T> work) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, deliver(std::move(work), &out), asio::detached);
  io.run();
  return std::move(*out);
}

// The digit, after a suspension.
asio::awaitable<Result<int>> digit_later(char c) {
  // Resumes from the io_context's queue, so the error is handed on after a real suspension.
  co_await asio::post(asio::use_awaitable);
  co_return parse_digit(c);
}

asio::awaitable<Result<int>> digit_plus_one(char c, int* reached) {
  auto awaited = co_await digit_later(c);
  int digit = KESTRO_CO_TRY(std::move(awaited));
  // Reached only when the macro yielded a value; a count of 0 after an error proves the early
  // return.
  ++*reached;
  co_return digit + 1;
}

asio::awaitable<Result<std::string>> checked_then_named(char c, int* reached) {
  KESTRO_CO_TRY(check_digit(c));
  ++*reached;
  co_return std::string("digit ") + c;
}

asio::awaitable<Status> all_checked(char a, char b, int* reached) {
  Status first = check_digit(a);
  KESTRO_CO_TRY(std::move(first));
  ++*reached;
  KESTRO_CO_TRY(check_digit(b));
  ++*reached;
  co_return Status{};
}

asio::awaitable<Result<int>> owned_value(Result<std::unique_ptr<int>> held) {
  // A unique_ptr cannot be copied, so this compiles only if the macro moves the value out.
  std::unique_ptr<int> value = KESTRO_CO_TRY(std::move(held));
  co_return *value * 2;
}

TEST(Result, CoTryPassesTheValueOnOrReturnsTheErrorFromTheCoroutine) {
  struct Case {
    const char* name;
    char a, b;
    std::optional<int> plus_one;        // digit_plus_one(a): the value, or NOT_A_DIGIT
    std::optional<std::string> named;   // checked_then_named(a): Status operand, value result
    int checks_passed;                  // all_checked(a, b): Status operands and result
  };
  // With '4' and 'y' the first check passes and the second fails, so all_checked stops at a count
  // of 1, while the other two coroutines look at '4' alone and succeed.
  const Case cases[] = {
      {"ok passes the value on", '4', '7', 5, "digit 4", 2},
      {"an error returns at once", 'x', '7', std::nullopt, std::nullopt, 0},
      {"a later error returns there", '4', 'y', 5, "digit 4", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The coroutines add to this count, so it is reset before each run.
    int reached = 0;
    auto plus_one = run_coroutine(digit_plus_one(c.a, &reached));
    if (c.plus_one) {
      ASSERT_TRUE(plus_one.ok()) << plus_one.error();
      EXPECT_EQ(plus_one.value(), *c.plus_one);
      EXPECT_EQ(reached, 1);
    } else {
      ASSERT_FALSE(plus_one.ok());
      EXPECT_EQ(plus_one.error(), "NOT_A_DIGIT");
      EXPECT_EQ(reached, 0) << "ran on past the error";
    }

    reached = 0;
    auto named = run_coroutine(checked_then_named(c.a, &reached));
    if (c.named) {
      ASSERT_TRUE(named.ok()) << named.error();
      EXPECT_EQ(named.value(), *c.named);
    } else {
      ASSERT_FALSE(named.ok());
      EXPECT_EQ(named.error(), "NOT_A_DIGIT");
    }
    EXPECT_EQ(reached, c.named ? 1 : 0);

    reached = 0;
    Status checked = run_coroutine(all_checked(c.a, c.b, &reached));
    EXPECT_EQ(checked.ok(), c.checks_passed == 2);
    if (!checked.ok()) {
      EXPECT_EQ(checked.error(), "NOT_A_DIGIT");
    }
    EXPECT_EQ(reached, c.checks_passed);
  }

  // A move-only value is moved out, not copied.
  EXPECT_EQ(run_coroutine(owned_value(std::make_unique<int>(21))).value(), 42);
  EXPECT_EQ(run_coroutine(owned_value(Err("GONE"))).error(), "GONE");
}

TEST(Result, HoldsMoveOnlyValuesAndMapsBothHalves) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  // map is called on an rvalue because the pointer has to be moved into the function.
  auto doubled = std::move(r).map([](std::unique_ptr<int> p) { return *p * 2; });
  EXPECT_EQ(doubled.value(), 10);
  Result<int> failed = Err("E");
  auto renamed = std::move(failed).map_error([](std::string e) { return "WRAPPED:" + e; });
  EXPECT_EQ(renamed.error(), "WRAPPED:E");
  EXPECT_EQ(Result<int>(Err("E")).value_or(9), 9);
}

TEST(Result, WrongSideAccessIsAProgrammingError) {
  Result<int> failed = Err("E");
  // The statement runs in a child process, so the abort does not end the test; the text is matched
  // against what the child writes to stderr.
  EXPECT_DEATH((void)failed.value(), "failed Result");
  Result<int> fine = 1;
  EXPECT_DEATH((void)fine.error(), "successful Result");
}

TEST(OsError, RendersSystemTextAndCode) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  // Set right before the call, since any library call in between could overwrite errno.
  errno = EEXIST;
  EXPECT_EQ(last_os_error(), "File exists (os error 17)");
}

}  // namespace
}  // namespace kestro
