#include "src/context/context_component.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/async/errors.h"
#include "src/context/preset_commands.h"
#include "tests/src/context/command_harness.h"

namespace kestro::context {
namespace {

namespace cp = context_presets;
using testing::kLimit;

class Component : public testing::CommandHarness {};

TEST_F(Component, CommandsFromSeveralThreadsTakeEffectOneAtATimeInTheOrderEachAsked) {
  // Each creation reads the presets file, adds a preset and writes the file whole again (its
  // documents folder swapped in beside it): two that overlapped would read the same list and one
  // preset would be lost.
  constexpr int kThreads = 4;
  constexpr int kEach = 10;
  std::vector<std::vector<std::set<std::string>>> seen(kThreads);  // per thread, the ids each reply listed
  std::latch ready(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        const auto list = run(cp::context_preset_create_empty(context(), "t" + std::to_string(t) + "-" + std::to_string(i)));
        std::set<std::string> ids;
        if (list.ok()) {
          for (const auto& preset : *list) ids.insert(preset.id);
        }
        seen[static_cast<std::size_t>(t)].push_back(std::move(ids));
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::vector<std::set<std::string>> all;
  for (const auto& of_thread : seen) {
    // A thread's commands took effect in the order it asked: each saw more than the one before.
    for (std::size_t i = 1; i < of_thread.size(); ++i) {
      EXPECT_TRUE(std::includes(of_thread[i].begin(), of_thread[i].end(), of_thread[i - 1].begin(), of_thread[i - 1].end()));
      EXPECT_GT(of_thread[i].size(), of_thread[i - 1].size());
    }
    all.insert(all.end(), of_thread.begin(), of_thread.end());
  }
  // Together the replies are one chain: the n-th command saw the built-in preset and n created
  // ones, every earlier command's preset among them.
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  for (std::size_t n = 0; n < all.size(); ++n) {
    ASSERT_EQ(all[n].size(), n + 2) << n;
    if (n > 0) {
      EXPECT_TRUE(std::includes(all[n].begin(), all[n].end(), all[n - 1].begin(), all[n - 1].end())) << n;
    }
  }
  EXPECT_EQ(run(cp::context_presets_list(context()))->size(), std::size_t{kThreads * kEach + 1});
}

TEST_F(Component, StopLetsTheQueuedWorkEndAndRefusesLaterCommands) {
  hold();
  auto queued = start(project_context_set_instructions(context(), "p", "kept"));
  release();
  EXPECT_TRUE(component_.close(kLimit));
  EXPECT_EQ(stored("p").customInstructions, "kept");  // written before stop returned
  EXPECT_TRUE(finish(queued).ok());
  EXPECT_EQ(run(project_context_status(context(), "p")).error(), async::errors::kSequenceClosed);
}

using ComponentDeathTest = Component;

TEST_F(ComponentDeathTest, StateTouchedOffTheSequenceStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto presets = component_.presets();
  const auto picked = component_.picked_files();
  auto on_sequence = [&] { return presets->paths().ok() && picked->paths().empty(); };
  EXPECT_TRUE(state().sequence().run_sync(on_sequence).value());
  EXPECT_DEATH((void)presets->paths(), "touched the state of sequence context off it");
  EXPECT_DEATH((void)picked->paths(), "touched the state of sequence context off it");
}

}  // namespace
}  // namespace kestro::context
