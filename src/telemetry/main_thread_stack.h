// The main-thread stack sampler.
//
// When the main thread stops answering, the hang watchdog wants the code addresses on the main
// thread's stack at that moment, without any help from the stuck thread. ThreadSampler keeps what
// it needs to know about the main thread (its kernel thread id and stack bounds) and, on request,
// interrupts it with a real-time signal: the handler, running on the main thread, copies the
// interrupted registers and the used part of the stack into a buffer the sampler prepared, and
// returns at once. The sampler then walks the copied frame-pointer chain (x86_64: saved rbp at
// [fp], return address at [fp + 8]); it never reads the live stack.
//
//   fill_main_thread();                      // once, on the main thread (mark_process_start)
//   if (const auto* cell = main_thread(); cell && cell->ok()) {
//     Result<StackSample> sample = (*cell)->sample();   // from any other thread
//   }
//
// A thread that cannot take the signal (it blocks it, or sleeps uninterruptibly in the kernel)
// cannot be sampled: `sample` gives up after a bounded wait with "suspend_failed".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/core/result.h"

namespace kestro::telemetry {

// Failure texts of creation and sampling.
inline constexpr std::string_view kThreadBoundsUnavailable = "thread_bounds_unavailable";
inline constexpr std::string_view kSuspendFailed = "suspend_failed";
inline constexpr std::string_view kContextUnavailable = "context_unavailable";
inline constexpr std::string_view kStackPointerOutsideStack = "stack_pointer_outside_stack";

// Every code address taken from the thread (pc, the system-call return candidate, each saved
// return address) is reduced to its low 47 bits. Stack addresses are used as read.
inline constexpr std::uint64_t kCodeAddressMask = 0x7FFF'FFFF'FFFF;
// A sample lists at most this many addresses, of which at most kMaxWalkedFrames come from the
// frame chain.
inline constexpr std::size_t kMaxSampleFrames = 128;
inline constexpr std::size_t kMaxWalkedFrames = 126;
// How long `sample` waits for the interrupted thread to answer.
inline constexpr std::chrono::milliseconds kSampleAnswerWait{250};

struct StackSample {
  // At most 128 code addresses, innermost first: the interrupted instruction, possibly the
  // return address of a system-call stub, then the return addresses of the frame chain.
  std::vector<std::uint64_t> frames;
  // The kernel thread id of the sampled thread.
  std::uint64_t thread_id = 0;
  // The program counter, masked.
  std::uint64_t pc = 0;
  // The stack pointer, as read.
  std::uint64_t sp = 0;
};

// What the handler took from the interrupted thread: registers as read, and the copy of its stack
// from sp upwards (words[i] is the word at sp + 8 * i).
struct CopiedStack {
  std::span<const std::uint64_t> words;
  std::uint64_t sp = 0;
  std::uint64_t pc = 0;
  std::uint64_t fp = 0;
  // The word at sp, when the thread stopped inside a system-call stub that has not set up a frame:
  // the stub's return address.
  std::optional<std::uint64_t> return_candidate;
};

// The frames of a sample from a copied stack: the masked pc (when not 0), the return candidate
// (when not 0 and different from pc and from the first walked address), then the walked return
// addresses. The walk follows frame records that are 8-byte aligned, not below sp, lie inside the
// copy and climb strictly; a zero return address ends it; it takes at most 126 addresses.
std::vector<std::uint64_t> stack_frames(const CopiedStack& stack);

// Whether `sp` can be the stack pointer of a stack spanning [low, high): 8-byte aligned, not below
// low, below high. Safe to call from a signal handler.
constexpr bool stack_pointer_inside(std::uint64_t sp, std::uint64_t low, std::uint64_t high) noexcept {
  return sp % 8 == 0 && sp >= low && sp < high;
}

// The same check with its failure text, "stack_pointer_outside_stack".
Status check_stack_pointer(std::uint64_t sp, std::uint64_t low, std::uint64_t high);

// Whether the thread stopped at `pc` is inside a system-call stub: a `syscall` instruction
// (0F 05) ends at pc, or starts at pc (the kernel moves pc back onto the instruction when it
// restarts a system call that the signal interrupted). The bytes are read with a call that fails
// instead of faulting, so any pc is safe.
bool stopped_at_system_call(std::uint64_t pc);

// The sampler of one thread. Immutable after creation; copies share nothing mutable. Samples are
// taken one at a time in the whole process (the signal handler is process-wide).
class ThreadSampler {
 public:
  // A sampler for the calling thread, or "thread_bounds_unavailable". Installs the process's
  // sampling-signal handler the first time.
  static Result<ThreadSampler> current();

  // Interrupts the thread, copies its registers and stack, and walks the copy. Call from any
  // thread but the sampled one. Gives up with "suspend_failed" when the thread has not answered
  // within `answer_wait`; "stack_pointer_outside_stack" when its stack pointer is not in its stack.
  Result<StackSample> sample(std::chrono::nanoseconds answer_wait = kSampleAnswerWait) const;

  std::uint64_t thread_id() const { return thread_id_; }
  std::uint64_t stack_low() const { return stack_low_; }
  std::uint64_t stack_high() const { return stack_high_; }

 private:
  ThreadSampler(pid_t pid, pid_t tid, std::uint64_t stack_low, std::uint64_t stack_high)
      : pid_(pid), tid_(tid), thread_id_(static_cast<std::uint64_t>(tid)), stack_low_(stack_low),
        stack_high_(stack_high) {}

  pid_t pid_;  // with tid_, where the signal goes
  pid_t tid_;
  std::uint64_t thread_id_;
  std::uint64_t stack_low_;
  std::uint64_t stack_high_;
};

// Fills the process's main-thread sampler (see main_thread()), once, with ThreadSampler::current()
// for the calling thread. The first call wins; a failed creation is kept as its text and not
// retried. Called by mark_process_start on the main thread.
void fill_main_thread();

// The process's main-thread sampler, or the text of why it could not be made; null until
// fill_main_thread() has run. It never changes once filled.
const Result<ThreadSampler>* main_thread();

}  // namespace kestro::telemetry
