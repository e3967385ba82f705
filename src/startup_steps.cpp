#include "src/startup_steps.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "base/time/clock.h"
#include "src/telemetry/reporting.h"

namespace kestro::app {
namespace {

struct Startup {
  std::mutex mutex;  // guards everything below
  std::optional<std::chrono::nanoseconds> started;
  std::optional<std::thread::id> main_thread;
  std::vector<std::string> steps;
};

Startup& startup() {
  static auto* state = new Startup();
  return *state;
}

}  // namespace

void mark_process_start() {
  const auto now = time::system_clock().monotonic();
  Startup& state = startup();
  std::lock_guard lock(state.mutex);
  if (!state.started) state.started = now;
  if (!state.main_thread) state.main_thread = std::this_thread::get_id();
}

void startup_step(std::string_view name) {
  const auto now = time::system_clock().monotonic();
  std::uint64_t since_start = 0;
  {
    Startup& state = startup();
    std::lock_guard lock(state.mutex);
    if (!state.started) state.started = now;
    since_start = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *state.started).count());
    state.steps.emplace_back(name);
  }
  telemetry::record("startup", telemetry::Json{{"step", name}, {"sinceProcessStartMs", since_start}});
}

std::vector<std::string> startup_steps_taken() {
  Startup& state = startup();
  std::lock_guard lock(state.mutex);
  return state.steps;
}

}  // namespace kestro::app
