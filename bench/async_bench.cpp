// Rates of the asynchronous runtime's hot paths:
//  - spawning a task and awaiting its result from another task;
//  - a bounded channel fed by 4 producer tasks (awaiting room) and by 4 foreign threads
//    (try_send, as an audio callback does), drained by one receiving task.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/async/task.h"

namespace {

using namespace kestro;
using namespace kestro::async;
using Clock = std::chrono::steady_clock;

asio::awaitable<int> trivial(int v) { co_return v; }

// Each child is joined before the next is spawned, so one is in flight at a time and the rate
// measures a full round trip, not parallel throughput. For 100,000 rounds the sum is
// 4,999,950,000, which needs a 64-bit long.
asio::awaitable<long> spawn_round_trips(Runtime* rt, int count) {
  long sum = 0;
  for (int i = 0; i < count; ++i) {
    auto handle = spawn_joinable(*rt, trivial(i));
    auto r = co_await handle.join();
    sum += r.value();
  }
  co_return sum;
}

// Takes the sender by value, so the coroutine owns its copy until it ends. A failed send ends the
// loop early.
asio::awaitable<void> produce(Sender<int> tx, int count) {
  for (int i = 0; i < count; ++i) {
    Status sent = co_await tx.send(i);
    if (!sent) co_return;
  }
}

// Counts messages until recv() yields nothing, which needs every sender to be gone. The receiver
// stays owned by the caller.
asio::awaitable<long> drain(Receiver<int>* rx) {
  long received = 0;
  while (true) {
    auto v = co_await rx->recv();
    if (!v) co_return received;
    ++received;
  }
}

double rate(long ops, Clock::duration elapsed) {
  return static_cast<double>(ops) / std::chrono::duration<double>(elapsed).count();
}

void bench_spawn(Runtime& rt) {
  constexpr int kCount = 100'000;
  auto start = Clock::now();
  auto r = block_on(rt, spawn_round_trips(&rt, kCount), std::chrono::minutes(5));
  auto elapsed = Clock::now() - start;
  if (!r) {
    std::printf("spawn + join round trip: failed: %s\n", r.error().c_str());
    return;
  }
  std::printf("spawn + join round trip: %.0f ops/s\n", rate(kCount, elapsed));
}

void bench_channel_tasks(Runtime& rt) {
  constexpr int kProducers = 4;
  constexpr int kEach = 250'000;
  auto [tx, rx] = channel<int>(32);
  auto start = Clock::now();
  // Each task gets its own copy of tx. The block below then moves the original into a temporary
  // that dies at once; if it stayed alive, drain() would not see the channel end.
  for (int p = 0; p < kProducers; ++p) spawn(rt, produce(tx, kEach));
  { auto last = std::move(tx); }
  auto received = block_on(rt, drain(&rx), std::chrono::minutes(5));
  auto elapsed = Clock::now() - start;
  // A failed wait counts as 0 messages; a complete run shows 4 x 250,000 = 1,000,000.
  std::printf("channel(32), 4 producer tasks: %.0f msgs/s (%ld received)\n",
              rate(received.value_or(0), elapsed), received.value_or(0));
}

void bench_channel_threads(Runtime& rt) {
  constexpr int kProducers = 4;
  constexpr int kEach = 250'000;
  auto [tx, rx] = channel<int>(2000);
  auto start = Clock::now();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([sender = tx]() mutable {
      // Retries the same value until the channel accepts it, so a full queue costs time but drops
      // no message.
      for (int i = 0; i < kEach; ++i) {
        while (!sender.try_send(i).ok()) std::this_thread::yield();
      }
    });
  }
  { auto last = std::move(tx); }
  auto received = block_on(rt, drain(&rx), std::chrono::minutes(5));
  // Joining is required before the vector is destroyed, since destroying a joinable std::thread
  // terminates the process. It also falls inside the measured time.
  for (auto& t : producers) t.join();
  auto elapsed = Clock::now() - start;
  std::printf("channel(2000), 4 foreign threads with try_send: %.0f msgs/s (%ld received)\n",
              rate(received.value_or(0), elapsed), received.value_or(0));
}

}  // namespace

int main() {
  Runtime rt;
  bench_spawn(rt);
  bench_channel_tasks(rt);
  bench_channel_threads(rt);
  return 0;
}
