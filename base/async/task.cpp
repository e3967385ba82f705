/*
 * Turns an exception that escaped a coroutine into report text or a cancellation verdict, and
 * starts detached coroutines whose failures go to the runtime.
 */
#include "base/async/task.h"

#include <random>
#include <system_error>

#include <asio/error.hpp>

#include "base/async/race.h"

namespace kestro::async {
namespace detail {

std::string describe_exception(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Only a std::system_error whose code is operation_aborted counts; anything else thrown, whatever
// its text, is a failure.
bool is_cancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

std::string task_failure_text(const std::exception_ptr& error) {
  return std::string(errors::kTaskFailed) + ": " + describe_exception(error);
}

// `n` must be at least 1: with 0, n - 1 wraps to the largest std::size_t.
std::size_t random_index(std::size_t n) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

}  // namespace detail

void spawn(Runtime& runtime, asio::awaitable<void> task) {
  Runtime* owner = &runtime;
  // Holds a plain pointer, so the runtime must outlive the task.
  asio::co_spawn(runtime.executor(), std::move(task), [owner](std::exception_ptr error) {
    if (error) owner->report_task_failure(detail::describe_exception(error));
  });
}

}  // namespace kestro::async
