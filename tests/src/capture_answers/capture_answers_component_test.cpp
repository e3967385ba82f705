#include "src/capture_answers/capture_answers_component.h"

#include <gtest/gtest.h>

#include <string>

#include "base/async/runtime.h"
#include "base/json/value.h"
#include "tests/support/temp_folder.h"

namespace kestro::capture_answers {
namespace {

// The area's log is the one every sink it hands out writes to, and the area's stop closes it; the
// warm-up worker stops through the exit's own entry.
TEST(CaptureAnswersComponent, OwnsTheLogItHandsOutAndClosesItAtStop) {
  test_support::TempFolder folder;
  async::Runtime runtime;
  CaptureAnswersComponent component(completion_client_options(), folder.path(), runtime);
  EXPECT_EQ(component.name(), "capture_answers");
  const auto& warmup_exit = component.warmup_component();
  EXPECT_EQ(warmup_exit->name(), "ocr_warmup");

  auto path = component.performance_log()->initialize(folder.path() / "data", runtime);
  ASSERT_TRUE(path.ok()) << path.error();
  const PerformanceSink sink = component.performance_sink();  // as another area holds it
  sink(json::Value::parse(R"({"eventType":"listen_startup"})"));

  warmup_exit->stop(warmup_exit->exit_bound());
  EXPECT_TRUE(component.warmup()->stopped());
  component.stop(component.exit_bound());
  sink(json::Value::parse(R"({"eventType":"after exit"})"));

  const std::string text = test_support::read_text(*path);
  EXPECT_NE(text.find(R"("eventType":"telemetry_initialized")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("eventType":"listen_startup")"), std::string::npos) << text;
  EXPECT_EQ(text.find("after exit"), std::string::npos) << text;

  // Another run's area has a log of its own, not set up yet.
  CaptureAnswersComponent other(completion_client_options(), folder.path(), runtime);
  EXPECT_FALSE(other.performance_log()->path());
  other.stop(other.exit_bound());
}

}  // namespace
}  // namespace kestro::capture_answers
