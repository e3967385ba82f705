/*
 * Checks the helper that runs a context builder on a separate thread and hands its result back to
 * the caller. A builder can succeed, return an error or throw; the first function turns the last
 * two into an error result, and the second ends the process instead. The builders are small
 * lambdas, so each outcome can be forced without a real configuration fault.
 */
#include "src/appconfig/context_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <new>
#include <thread>

#include "src/appconfig/errors.h"
#include "src/names/version.h"

namespace kestro::appconfig {
namespace {

std::shared_ptr<const framework::AssetProvider> some_assets() {
  return std::make_shared<framework::MemoryAssets>();
}

TEST(ContextThread, BuildsOnItsOwnThreadWithAnEightMebibyteStack) {
  const auto caller = std::this_thread::get_id();
  std::thread::id builder_thread;
  std::size_t stack_size = 0;
  // Linux limits a thread name to 16 bytes including the terminator; "kestro-context" needs 15.
  char name[16] = {};
  // The lambda records its findings in the caller's locals by reference. They are read only after
  // the call has returned the builder's result.
  auto context = build_on_context_thread([&]() -> Result<AppContext> {
    builder_thread = std::this_thread::get_id();
    pthread_attr_t attributes;
    // The attributes are valid, and need destroying, only when this call succeeds. If it fails,
    // stack_size stays 0 and the size check below reports it.
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      (void)pthread_attr_getstacksize(&attributes, &stack_size);
      pthread_attr_destroy(&attributes);
    }
    (void)pthread_getname_np(pthread_self(), name, sizeof name);
    return build_context(some_assets());
  });
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(context->identity.product_name, "Kestro");
  EXPECT_NE(builder_thread, caller);
  EXPECT_EQ(stack_size, 8u * 1024 * 1024);
  EXPECT_STREQ(name, "kestro-context");
}

TEST(ContextThread, ReportsAFailedOrThrowingBuilder) {
  auto failed = build_on_context_thread([]() -> Result<AppContext> { return Err("bad window pattern"); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), std::string(kContextFailed) + ": bad window pattern");

  // An exception that left a thread's function would terminate the process, so it has to be caught
  // on that thread and carried back as text, here what().
  auto thrown = build_on_context_thread([]() -> Result<AppContext> { throw std::bad_alloc(); });
  ASSERT_FALSE(thrown.ok());
  EXPECT_EQ(thrown.error(), std::string(kContextFailed) + ": std::bad_alloc");
}

TEST(ContextThreadDeathTest, AFailedBuildWritesOneLineAndExitsWith101) {
  // This style runs the test binary afresh for each death test instead of continuing in a forked
  // copy, which suits code that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The anchors allow nothing else on stderr. The newline inside "first\nsecond" must become a
  // space, so that the report stays on one line.
  EXPECT_EXIT(build_context_or_exit([]() -> Result<AppContext> { return Err("first\nsecond"); }),
              ::testing::ExitedWithCode(101),
              "^kestro: the generated application context failed during its creation: first second\n$");
  EXPECT_EXIT(build_context_or_exit([]() -> Result<AppContext> { throw std::bad_alloc(); }),
              ::testing::ExitedWithCode(101),
              "^kestro: the generated application context failed during its creation: std::bad_alloc\n$");
}

TEST(ContextThread, HandsTheContextOverWhenTheBuildSucceeds) {
  AppContext context = build_context_or_exit([] { return build_context(some_assets()); });
  EXPECT_EQ(context.identity.version, names::kVersion);
  EXPECT_NE(context.authority, nullptr);
}

}  // namespace
}  // namespace kestro::appconfig
