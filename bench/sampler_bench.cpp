// The main-thread stack sampler: samples per second of a busy thread with a deep call chain, and
// how much of that thread's time the samples take (its work rate with and without sampling).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "src/telemetry/main_thread_stack.h"

namespace {

using namespace kestro;
using Clock = std::chrono::steady_clock;

std::atomic<bool> stop{false};
std::atomic<std::uint64_t> work{0};

// A chain of real frames so the walk has something to climb.
__attribute__((noinline)) void spin(int depth) {
  if (depth > 0) {
    spin(depth - 1);
    asm volatile("" ::: "memory");
    return;
  }
  while (!stop.load(std::memory_order_relaxed)) work.fetch_add(1, std::memory_order_relaxed);
}

double work_rate(std::chrono::milliseconds span) {
  const std::uint64_t before = work.load();
  const auto start = Clock::now();
  std::this_thread::sleep_for(span);
  return static_cast<double>(work.load() - before) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  std::optional<telemetry::ThreadSampler> sampler;
  std::atomic<bool> ready{false};
  std::thread busy([&] {
    auto created = telemetry::ThreadSampler::current();
    if (created.ok()) sampler.emplace(std::move(created).value());
    ready.store(true);
    spin(40);
  });
  while (!ready.load()) std::this_thread::yield();
  if (!sampler) {
    std::fprintf(stderr, "no sampler for the busy thread\n");
    stop.store(true);
    busy.join();
    return 1;
  }

  const double quiet = work_rate(std::chrono::milliseconds(500));

  constexpr int kSamples = 2000;
  std::size_t frames = 0;
  int failures = 0;
  const std::uint64_t before = work.load();
  const auto start = Clock::now();
  for (int i = 0; i < kSamples; ++i) {
    auto sample = sampler->sample();
    if (sample.ok()) frames += sample->frames.size();
    else ++failures;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double sampled = static_cast<double>(work.load() - before) / seconds;
  stop.store(true);
  busy.join();

  std::printf("samples: %.0f/s (%d failed), %.1f frames each\n", kSamples / seconds, failures,
              static_cast<double>(frames) / (kSamples - failures > 0 ? kSamples - failures : 1));
  std::printf("busy thread's work while sampled back to back: %.2f of its unsampled rate\n", sampled / quiet);
  return 0;
}
