#include "src/telemetry/main_thread_stack.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace kestro::telemetry {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------------------
// The walk over synthetic stacks.

constexpr std::uint64_t kSp = 0x7ffc'0000'1000;
constexpr std::size_t kStackWords = 32;  // the copy covers [kSp, kSp + 256)
constexpr std::uint64_t at(std::uint64_t offset) { return kSp + offset; }

constexpr std::uint64_t kPc = 0x40'1000;
constexpr std::uint64_t kRet1 = 0x40'2000;
constexpr std::uint64_t kRet2 = 0x40'3000;
constexpr std::uint64_t kRet3 = 0x40'4000;
constexpr std::uint64_t kStub = 0x7f00'0000'5000;

// A frame record: the saved frame pointer at `address`, the return address above it.
struct Record {
  std::uint64_t address;
  std::uint64_t saved_fp;
  std::uint64_t return_address;
};

struct WalkCase {
  const char* name;
  std::vector<Record> records;
  std::uint64_t fp;
  std::uint64_t pc;
  std::optional<std::uint64_t> candidate;
  std::vector<std::uint64_t> expected;
};
void PrintTo(const WalkCase& c, std::ostream* os) { *os << c.name; }

// Three records climbing from sp + 16; the last one's saved frame pointer (0) ends the walk.
std::vector<Record> three_frames() {
  return {{at(16), at(48), kRet1}, {at(48), at(96), kRet2}, {at(96), 0, kRet3}};
}

std::vector<WalkCase> walk_cases() {
  return {
      {"ClimbingChain", three_frames(), at(16), kPc, std::nullopt, {kPc, kRet1, kRet2, kRet3}},
      {"CandidateComesRightAfterPc", three_frames(), at(16), kPc, kStub, {kPc, kStub, kRet1, kRet2, kRet3}},
      {"CandidateEqualToFirstWalkedIsListedOnce", three_frames(), at(16), kPc, kRet1,
       {kPc, kRet1, kRet2, kRet3}},
      {"CandidateEqualToPcIsDropped", three_frames(), at(16), kPc, kPc, {kPc, kRet1, kRet2, kRet3}},
      {"ZeroCandidateIsDropped", three_frames(), at(16), kPc, 0, {kPc, kRet1, kRet2, kRet3}},
      {"PcZeroStartsWithTheCandidate", three_frames(), at(16), 0, kStub, {kStub, kRet1, kRet2, kRet3}},
      {"PcZeroWithoutCandidateStartsWithTheWalk", three_frames(), at(16), 0, std::nullopt, {kRet1, kRet2, kRet3}},
      {"ZeroReturnAddressEndsTheWalkWithoutIt",
       {{at(16), at(48), kRet1}, {at(48), at(96), 0}, {at(96), 0, kRet3}}, at(16), kPc, std::nullopt,
       {kPc, kRet1}},
      {"SavedFramePointerThatDoesNotClimbEndsTheWalk",
       {{at(16), at(48), kRet1}, {at(48), at(48), kRet2}}, at(16), kPc, std::nullopt, {kPc, kRet1, kRet2}},
      {"SavedFramePointerBelowEndsTheWalk",
       {{at(48), at(16), kRet1}, {at(16), at(96), kRet2}}, at(48), kPc, std::nullopt, {kPc, kRet1}},
      {"MisalignedSavedFramePointerEndsTheWalk",
       {{at(16), at(52), kRet1}}, at(16), kPc, std::nullopt, {kPc, kRet1}},
      {"RecordReachingPastTheCopyEndsTheWalk",
       {{at(16), at(248), kRet1}}, at(16), kPc, std::nullopt, {kPc, kRet1}},
      {"RecordEndingExactlyAtTheCopyIsWalked",
       {{at(16), at(240), kRet1}, {at(240), 0, kRet2}}, at(16), kPc, std::nullopt, {kPc, kRet1, kRet2}},
      {"FramePointerBelowSpWalksNothing", three_frames(), kSp - 16, kPc, kStub, {kPc, kStub}},
      {"MisalignedFramePointerWalksNothing", three_frames(), at(20), kPc, std::nullopt, {kPc}},
      {"CodeAddressesLoseTheirHighBits",
       {{at(16), 0, 0xABCD'0000'0040'2000}}, at(16), 0xFFFF'8000'0040'1000, 0x8000'7F00'0000'5000,
       {0x0000'0000'0040'1000, 0x7F00'0000'5000, 0x40'2000}},
  };
}

class StackWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(StackWalk, ListsTheExpectedFrames) {
  const WalkCase& c = GetParam();
  std::vector<std::uint64_t> words(kStackWords);
  for (const Record& r : c.records) {
    words[(r.address - kSp) / 8] = r.saved_fp;
    words[(r.address - kSp) / 8 + 1] = r.return_address;
  }
  CopiedStack stack{words, kSp, c.pc, c.fp, c.candidate};
  EXPECT_EQ(stack_frames(stack), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, StackWalk, ::testing::ValuesIn(walk_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StackWalkLimits, ALongChainGivesExactly126WalkedAddressesAndAtMost128Frames) {
  constexpr std::size_t kRecords = 200;
  std::vector<std::uint64_t> words(kRecords * 2);
  for (std::size_t i = 0; i < kRecords; ++i) {
    words[2 * i] = kSp + 16 * (i + 1);  // the next record, right above
    words[2 * i + 1] = 0x50'0000 + i;   // distinct return addresses
  }
  CopiedStack stack{words, kSp, kPc, kSp, kStub};
  const std::vector<std::uint64_t> frames = stack_frames(stack);
  ASSERT_EQ(frames.size(), kMaxSampleFrames);
  EXPECT_EQ(frames[0], kPc);
  EXPECT_EQ(frames[1], kStub);
  EXPECT_EQ(frames[2], 0x50'0000u);
  EXPECT_EQ(frames.back(), 0x50'0000u + kMaxWalkedFrames - 1);

  stack.pc = 0;
  stack.return_candidate.reset();
  EXPECT_EQ(stack_frames(stack).size(), kMaxWalkedFrames);
}

TEST(StackPointerCheck, AcceptsOnlyAlignedPointersInsideTheStack) {
  constexpr std::uint64_t kLow = 0x7ffc'0000'0000;
  constexpr std::uint64_t kHigh = 0x7ffc'0001'0000;
  const struct {
    std::uint64_t sp;
    bool inside;
  } cases[] = {
      {kLow, true}, {kHigh - 8, true}, {kHigh, false}, {kHigh + 8, false}, {kLow - 8, false}, {kLow + 4, false},
  };
  for (const auto& c : cases) {
    const Status status = check_stack_pointer(c.sp, kLow, kHigh);
    EXPECT_EQ(status.ok(), c.inside) << std::hex << c.sp;
    if (!status.ok()) {
      EXPECT_EQ(status.error(), kStackPointerOutsideStack);
    }
  }
}

TEST(SystemCallCheck, FindsTheSyscallInstructionAroundPcAndNeverFaults) {
  const long page = sysconf(_SC_PAGESIZE);
  // Three pages: readable, unreadable, readable.
  void* mapping = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapping, MAP_FAILED);
  auto* bytes = static_cast<unsigned char*>(mapping);
  const auto base = reinterpret_cast<std::uint64_t>(bytes);
  std::fill(bytes, bytes + 3 * page, 0x90);
  bytes[100] = 0x0F;  // a syscall at base + 100
  bytes[101] = 0x05;
  bytes[page - 2] = 0x0F;  // a syscall that ends where the unreadable page starts
  bytes[page - 1] = 0x05;
  bytes[2 * page] = 0x0F;  // a syscall that starts where the unreadable page ends
  bytes[2 * page + 1] = 0x05;
  ASSERT_EQ(mprotect(bytes + page, page, PROT_NONE), 0);

  const struct {
    std::uint64_t pc;
    bool expected;
  } cases[] = {
      {base + 102, true},       // the syscall ends at pc
      {base + 100, true},       // pc is on the syscall (a restarted system call)
      {base + 101, false},      // pc in the middle of it
      {base + 50, false},
      {base + page, true},      // pc on the unreadable page, the syscall right before it
      {base + page + 8, false}, // nothing readable
      {base + 2 * page, true},  // the bytes before pc are unreadable
      {0, false},
      {1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(stopped_at_system_call(c.pc), c.expected) << c.pc - base;
  munmap(mapping, 3 * page);
}

// ---------------------------------------------------------------------------------------------
// Real samples of a thread that spins in a known chain of functions.

std::atomic<bool> g_stop{false};
std::atomic<std::uint64_t> g_spins{0};
std::atomic<std::uint64_t> g_return_into_middle{0};
std::atomic<std::uint64_t> g_return_into_outer{0};

// The threads sampled below, except the one that blocks the signal, always answer a sample and
// always spin on: how soon they do depends on the scheduler alone, and a loaded machine can leave
// a runnable thread without a core for longer than the production wait. Their waits are this long,
// a guard against a hang only.
constexpr std::chrono::seconds kHangGuard{60};

__attribute__((noinline)) void spin_inner() {
  g_return_into_middle = reinterpret_cast<std::uint64_t>(__builtin_return_address(0));
  while (!g_stop.load(std::memory_order_relaxed)) g_spins.fetch_add(1, std::memory_order_relaxed);
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void spin_middle() {
  g_return_into_outer = reinterpret_cast<std::uint64_t>(__builtin_return_address(0));
  spin_inner();
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void spin_outer() {
  spin_middle();
  asm volatile("" ::: "memory");
}

// A thread made "main" for a test: it creates its sampler, optionally blocks every signal, and
// spins in spin_outer -> spin_middle -> spin_inner until stopped.
class SpinningThread {
 public:
  explicit SpinningThread(bool block_signals) {
    g_stop = false;
    g_spins = 0;
    g_return_into_middle = 0;
    thread_ = std::thread([this, block_signals] {
      if (block_signals) {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
      }
      tid_ = gettid();
      sampler_.emplace(ThreadSampler::current());
      ready_ = true;
      spin_outer();
      if (block_signals) {
        // Unblocking delivers the pending signal of a sample that gave up: its handler must find
        // nothing to write to.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
      }
    });
    while (!ready_ || g_return_into_middle == 0 || g_spins == 0) std::this_thread::yield();
  }
  ~SpinningThread() { stop(); }

  void stop() {
    g_stop = true;
    if (thread_.joinable()) thread_.join();
  }
  // Waits, bounded, for the thread to spin on.
  bool keeps_running() const {
    const std::uint64_t before = g_spins;
    const auto deadline = std::chrono::steady_clock::now() + kHangGuard;
    while (std::chrono::steady_clock::now() < deadline) {
      if (g_spins > before) return true;
      std::this_thread::yield();
    }
    return false;
  }
  const Result<ThreadSampler>& sampler() const { return *sampler_; }
  pid_t tid() const { return tid_; }

 private:
  std::thread thread_;
  std::atomic<bool> ready_{false};
  std::optional<Result<ThreadSampler>> sampler_;
  pid_t tid_ = 0;
};

// The sample names the spinning function and its two callers, in order.
void expect_spinning_chain(const StackSample& sample, const ThreadSampler& sampler) {
  EXPECT_EQ(sample.thread_id, sampler.thread_id());
  EXPECT_TRUE(stack_pointer_inside(sample.sp, sampler.stack_low(), sampler.stack_high()));
  ASSERT_FALSE(sample.frames.empty());
  EXPECT_EQ(sample.frames.front(), sample.pc);
  EXPECT_LE(sample.frames.size(), kMaxSampleFrames);
  const auto into_middle = std::find(sample.frames.begin(), sample.frames.end(), g_return_into_middle.load());
  const auto into_outer = std::find(sample.frames.begin(), sample.frames.end(), g_return_into_outer.load());
  ASSERT_NE(into_middle, sample.frames.end());
  ASSERT_NE(into_outer, sample.frames.end());
  EXPECT_EQ(into_outer - into_middle, 1);
}

TEST(ThreadSampling, CreationGivesTheThreadIdAndAStackAroundTheCaller) {
  const Result<ThreadSampler> sampler = ThreadSampler::current();
  ASSERT_TRUE(sampler.ok()) << sampler.error();
  EXPECT_EQ(sampler->thread_id(), static_cast<std::uint64_t>(gettid()));
  const auto here = reinterpret_cast<std::uint64_t>(__builtin_frame_address(0));
  EXPECT_LE(sampler->stack_low(), here);
  EXPECT_LT(here, sampler->stack_high());
}

TEST(ThreadSampling, ASampleFindsTheSpinningChainAndTheThreadRunsOn) {
  SpinningThread spinning(false);
  ASSERT_TRUE(spinning.sampler().ok()) << spinning.sampler().error();
  const ThreadSampler& sampler = *spinning.sampler();
  EXPECT_EQ(sampler.thread_id(), static_cast<std::uint64_t>(spinning.tid()));

  for (int i = 0; i < 3; ++i) {
    const Result<StackSample> sample = sampler.sample(kHangGuard);
    ASSERT_TRUE(sample.ok()) << sample.error();
    expect_spinning_chain(*sample, sampler);
    EXPECT_TRUE(spinning.keeps_running());
  }
}

TEST(ThreadSampling, ConcurrentSamplesTakeTurnsAndAllSucceed) {
  SpinningThread spinning(false);
  ASSERT_TRUE(spinning.sampler().ok());
  const ThreadSampler sampler = *spinning.sampler();
  std::atomic<int> failures{0};
  std::vector<std::thread> samplers;
  for (int t = 0; t < 4; ++t) {
    samplers.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        const Result<StackSample> sample = sampler.sample(kHangGuard);
        if (!sample.ok() || std::find(sample->frames.begin(), sample->frames.end(),
                                      g_return_into_middle.load()) == sample->frames.end()) {
          ++failures;
          return;  // a sampler that fails once stops: a broken exchange costs one wait per thread
        }
      }
    });
  }
  for (std::thread& t : samplers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(spinning.keeps_running());
}

TEST(ThreadSampling, AThreadThatBlocksTheSignalFailsWithinTheBoundAndALateSignalChangesNothing) {
  SpinningThread blocked(true);
  ASSERT_TRUE(blocked.sampler().ok());
  const ThreadSampler& blocked_sampler = *blocked.sampler();

  const auto started = std::chrono::steady_clock::now();
  const Result<StackSample> refused = blocked_sampler.sample(30ms);
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), kSuspendFailed);
  EXPECT_GE(waited, 30ms);
  EXPECT_LT(waited, 10s);  // bounded: the blocked thread never answers
  EXPECT_TRUE(blocked.keeps_running());

  // The thread unblocks and takes the stale signal; then both it (gone) and a fresh thread behave.
  blocked.stop();
  SpinningThread fresh(false);
  ASSERT_TRUE(fresh.sampler().ok());
  const Result<StackSample> sample = fresh.sampler()->sample(kHangGuard);
  ASSERT_TRUE(sample.ok()) << sample.error();
  expect_spinning_chain(*sample, *fresh.sampler());
}

TEST(ThreadSampling, MainThreadCellIsFilledOnceAndSamplesTheThreadThatFilledIt) {
  fill_main_thread();
  const Result<ThreadSampler>* cell = main_thread();
  ASSERT_NE(cell, nullptr);
  ASSERT_TRUE(cell->ok()) << cell->error();
  const std::uint64_t filled_by = (*cell)->thread_id();
  EXPECT_EQ(filled_by, static_cast<std::uint64_t>(gettid()));

  // A later fill, from another thread, changes nothing.
  std::thread([] { fill_main_thread(); }).join();
  EXPECT_EQ(main_thread(), cell);
  EXPECT_EQ((*main_thread())->thread_id(), filled_by);

  // This thread waits in join while another samples it through the cell.
  Result<StackSample> sample = Err("not sampled");
  std::thread([&] { sample = (*main_thread())->sample(kHangGuard); }).join();
  ASSERT_TRUE(sample.ok()) << sample.error();
  EXPECT_EQ(sample->thread_id, filled_by);
  EXPECT_FALSE(sample->frames.empty());
}

}  // namespace
}  // namespace kestro::telemetry
