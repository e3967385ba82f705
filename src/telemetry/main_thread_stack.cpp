#include "src/telemetry/main_thread_stack.h"

#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>

#include "base/core/thread_mutex.h"

namespace kestro::telemetry {
namespace {

// ---------------------------------------------------------------------------------------------
// The exchange between `sample` and the signal handler.
//
// One request at a time goes through the process-wide exchange. Its state word (also the futex
// the sampler sleeps on) holds a generation and a phase:
//
//   idle ──sample arms──▶ armed(g) ──handler claims──▶ claimed(g) ──handler finishes──▶ done(g)
//                            │                                                           │
//                            └──sample gives up: back to idle          sample reads: idle ┘
//
// The handler writes into the buffer only after it moved armed(g) to claimed(g) itself, and the
// buffer of generation g is freed only once the state left armed(g) through the sampler (then no
// handler can claim it) or reached done(g) (then the handler is finished with it). A signal that
// arrives late finds idle, or the armed state of a later request whose buffer is alive, so it
// never writes into freed memory. A handler that claimed but never finishes keeps its buffer:
// the sampler leaves it in `abandoned` and frees it once that handler is done.

enum Phase : std::uint32_t { kIdle = 0, kArmed = 1, kClaimed = 2, kDone = 3 };

constexpr std::uint32_t state_of(std::uint32_t generation, Phase phase) {
  return (generation << 2) | phase;
}
constexpr Phase phase_of(std::uint32_t state) { return static_cast<Phase>(state & 3u); }

struct Exchange {
  std::atomic<std::uint32_t> state{kIdle};
  // Set by the sampler before arming.
  std::atomic<pid_t> target_tid{0};
  std::atomic<std::uint64_t*> buffer{nullptr};
  std::atomic<std::size_t> buffer_words{0};
  std::atomic<std::uint64_t> stack_low{0};
  std::atomic<std::uint64_t> stack_high{0};
  // Set by the handler before done.
  std::atomic<bool> has_context{false};
  std::atomic<std::uint64_t> pc{0};
  std::atomic<std::uint64_t> sp{0};
  std::atomic<std::uint64_t> fp{0};
  std::atomic<std::size_t> copied_words{0};
  // Serialises `sample` across the process: the exchange carries one request at a time. Taken
  // by samplers only, never by the handler.
  ThreadMutex sampling;
  // Owned by the sampler: the buffer of a request whose handler had claimed it but not finished
  // when the sampler gave up.
  std::uint64_t* abandoned KESTRO_GUARDED_BY(sampling) = nullptr;
  // The generation of the latest request.
  std::uint32_t generation KESTRO_GUARDED_BY(sampling) = 0;
};

constinit Exchange g_exchange;
// The real-time signal chosen for sampling; 0 while no handler is installed.
constinit std::atomic<int> g_sample_signal{0};

static_assert(std::atomic<std::uint64_t*>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(std::atomic<std::uint32_t>::is_always_lock_free);

std::uint32_t* futex_word() { return reinterpret_cast<std::uint32_t*>(&g_exchange.state); }

void wake_sampler() {
  syscall(SYS_futex, futex_word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Reads one word of the interrupted thread's stack. The stack holds memory that AddressSanitizer
// poisons (red zones of live frames); the read must neither be checked nor turned into a call to
// an intercepted memcpy.
__attribute__((no_sanitize_address, noinline)) std::uint64_t read_stack_word(std::uintptr_t address) {
  return *reinterpret_cast<const volatile std::uint64_t*>(address);
}

// Runs on the interrupted thread. Only async-signal-safe work: atomics, plain loads and stores
// into the prepared buffer, gettid and futex.
void on_sample_signal(int, siginfo_t*, void* context) {
  const int saved_errno = errno;
  std::uint32_t state = g_exchange.state.load(std::memory_order_acquire);
  if (phase_of(state) == kArmed && g_exchange.target_tid.load(std::memory_order_relaxed) == gettid() &&
      g_exchange.state.compare_exchange_strong(state, (state & ~3u) | kClaimed, std::memory_order_acq_rel)) {
    std::size_t copied = 0;
    const auto* uc = static_cast<const ucontext_t*>(context);
    if (uc != nullptr) {
      const auto pc = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
      const auto sp = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RSP]);
      const auto fp = static_cast<std::uint64_t>(uc->uc_mcontext.gregs[REG_RBP]);
      const std::uint64_t high = g_exchange.stack_high.load(std::memory_order_relaxed);
      if (stack_pointer_inside(sp, g_exchange.stack_low.load(std::memory_order_relaxed), high)) {
        std::uint64_t* buffer = g_exchange.buffer.load(std::memory_order_relaxed);
        copied = std::min<std::size_t>((high - sp) / 8, g_exchange.buffer_words.load(std::memory_order_relaxed));
        for (std::size_t i = 0; i < copied; ++i) buffer[i] = read_stack_word(sp + 8 * i);
      }
      g_exchange.pc.store(pc, std::memory_order_relaxed);
      g_exchange.sp.store(sp, std::memory_order_relaxed);
      g_exchange.fp.store(fp, std::memory_order_relaxed);
    }
    g_exchange.has_context.store(uc != nullptr, std::memory_order_relaxed);
    g_exchange.copied_words.store(copied, std::memory_order_relaxed);
    g_exchange.state.store((state & ~3u) | kDone, std::memory_order_release);
    wake_sampler();
  }
  errno = saved_errno;
}

// Installs the handler on a real-time signal nobody else handles, searching from the top of the
// range (libraries that hard-code a real-time signal take the low ones). Runs once.
void install_sample_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int signo = SIGRTMAX; signo >= SIGRTMIN; --signo) {
      struct sigaction existing {};
      if (sigaction(signo, nullptr, &existing) != 0) continue;
      if ((existing.sa_flags & SA_SIGINFO) != 0 || existing.sa_handler != SIG_DFL) continue;
      struct sigaction action {};
      action.sa_sigaction = on_sample_signal;
      action.sa_flags = SA_SIGINFO | SA_RESTART;
      sigemptyset(&action.sa_mask);
      if (sigaction(signo, &action, nullptr) != 0) continue;
      g_sample_signal.store(signo, std::memory_order_release);
      return;
    }
  });
}

struct FreeBuffer {
  void operator()(std::uint64_t* buffer) const { std::free(buffer); }
};
using Buffer = std::unique_ptr<std::uint64_t, FreeBuffer>;

// Sleeps until the request of `generation` is done or `deadline` passes; true when done.
bool wait_until_done(std::uint32_t generation, std::chrono::steady_clock::time_point deadline) {
  const std::uint32_t done = state_of(generation, kDone);
  for (;;) {
    const std::uint32_t state = g_exchange.state.load(std::memory_order_acquire);
    if (state == done) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    const timespec timeout{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    syscall(SYS_futex, futex_word(), FUTEX_WAIT_PRIVATE, state, &timeout, nullptr, 0);
  }
}

// Ends the request of `generation` without waiting further unless its handler is already
// running. True when the handler finished (its results can be read); false when the request was
// withdrawn, or its handler is still running and `buffer` was left to it.
bool settle(std::uint32_t generation, Buffer& buffer, std::chrono::nanoseconds grace)
    KESTRO_REQUIRES(g_exchange.sampling) {
  std::uint32_t armed = state_of(generation, kArmed);
  if (g_exchange.state.compare_exchange_strong(armed, kIdle, std::memory_order_acq_rel)) return false;
  // The handler claimed the request: it is copying and does not block, so give it a moment.
  if (wait_until_done(generation, std::chrono::steady_clock::now() + grace)) return true;
  g_exchange.abandoned = buffer.release();
  return false;
}

}  // namespace

std::vector<std::uint64_t> stack_frames(const CopiedStack& stack) {
  const std::uint64_t sp = stack.sp;
  const std::uint64_t copied_bytes = stack.words.size() * 8;
  const std::uint64_t limit =
      copied_bytes > std::numeric_limits<std::uint64_t>::max() - sp ? std::numeric_limits<std::uint64_t>::max()
                                                                     : sp + copied_bytes;
  const auto usable = [&](std::uint64_t fp) {
    if (fp % 8 != 0 || fp < sp) return false;
    const std::uint64_t end = fp > std::numeric_limits<std::uint64_t>::max() - 16
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : fp + 16;
    return end <= limit;
  };
  const auto word_at = [&](std::uint64_t address) { return stack.words[(address - sp) / 8]; };

  std::vector<std::uint64_t> frames;
  frames.reserve(32);
  const std::uint64_t pc = stack.pc & kCodeAddressMask;
  if (pc != 0) frames.push_back(pc);

  std::vector<std::uint64_t> walked;
  walked.reserve(32);
  std::uint64_t fp = stack.fp;
  if (usable(fp)) {
    for (;;) {
      const std::uint64_t return_address = word_at(fp + 8) & kCodeAddressMask;
      if (return_address == 0) break;
      const std::size_t taken_before = walked.size();
      walked.push_back(return_address);
      const std::uint64_t next = word_at(fp);
      if (next <= fp || !usable(next) || taken_before >= kMaxWalkedFrames - 1) break;
      fp = next;
    }
  }

  if (stack.return_candidate) {
    const std::uint64_t candidate = *stack.return_candidate & kCodeAddressMask;
    if (candidate != 0 && candidate != pc && (walked.empty() || candidate != walked.front())) {
      frames.push_back(candidate);
    }
  }
  for (const std::uint64_t address : walked) {
    if (frames.size() >= kMaxSampleFrames) break;
    frames.push_back(address);
  }
  return frames;
}

Status check_stack_pointer(std::uint64_t sp, std::uint64_t low, std::uint64_t high) {
  if (!stack_pointer_inside(sp, low, high)) return Err(kStackPointerOutsideStack);
  return {};
}

bool stopped_at_system_call(std::uint64_t pc) {
  const auto syscall_at = [](std::uint64_t address) {
    constexpr unsigned char kSyscall[2] = {0x0F, 0x05};
    unsigned char bytes[2] = {};
    iovec local{bytes, sizeof bytes};
    iovec remote{reinterpret_cast<void*>(address), sizeof bytes};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(sizeof bytes) &&
           bytes[0] == kSyscall[0] && bytes[1] == kSyscall[1];
  };
  return (pc >= 2 && syscall_at(pc - 2)) || syscall_at(pc);
}

Result<ThreadSampler> ThreadSampler::current() {
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return Err(kThreadBoundsUnavailable);
  void* address = nullptr;
  std::size_t size = 0;
  const int got_stack = pthread_attr_getstack(&attributes, &address, &size);
  pthread_attr_destroy(&attributes);
  const auto low = reinterpret_cast<std::uintptr_t>(address);
  if (got_stack != 0 || size == 0 || size > std::numeric_limits<std::uintptr_t>::max() - low) {
    return Err(kThreadBoundsUnavailable);
  }
  const pid_t tid = gettid();
  if (tid <= 0) return Err(kThreadBoundsUnavailable);
  install_sample_handler();
  return ThreadSampler(getpid(), tid, low, low + size);
}

Result<StackSample> ThreadSampler::sample(std::chrono::nanoseconds answer_wait) const {
  // Everything the handler needs exists before the thread is signalled.
  const std::size_t words = static_cast<std::size_t>((stack_high_ - stack_low_) / 8);
  Buffer buffer(static_cast<std::uint64_t*>(std::calloc(words == 0 ? 1 : words, sizeof(std::uint64_t))));
  if (!buffer) return Err(kSuspendFailed);

  ThreadLock lock(g_exchange.sampling);
  const int signo = g_sample_signal.load(std::memory_order_acquire);
  if (signo == 0) return Err(kSuspendFailed);

  const std::uint32_t previous = g_exchange.state.load(std::memory_order_acquire);
  if (phase_of(previous) == kClaimed) return Err(kSuspendFailed);  // an earlier handler is still copying
  std::free(g_exchange.abandoned);
  g_exchange.abandoned = nullptr;

  g_exchange.generation = (g_exchange.generation + 1) & (std::numeric_limits<std::uint32_t>::max() >> 2);
  const std::uint32_t generation = g_exchange.generation;
  g_exchange.target_tid.store(tid_, std::memory_order_relaxed);
  g_exchange.buffer.store(buffer.get(), std::memory_order_relaxed);
  g_exchange.buffer_words.store(words, std::memory_order_relaxed);
  g_exchange.stack_low.store(stack_low_, std::memory_order_relaxed);
  g_exchange.stack_high.store(stack_high_, std::memory_order_relaxed);
  g_exchange.state.store(state_of(generation, kArmed), std::memory_order_release);

  const bool sent = syscall(SYS_tgkill, pid_, tid_, signo) == 0;
  const bool done = sent ? wait_until_done(generation, std::chrono::steady_clock::now() + answer_wait) ||
                               settle(generation, buffer, answer_wait)
                         : settle(generation, buffer, answer_wait);
  if (!done) return Err(kSuspendFailed);

  const bool has_context = g_exchange.has_context.load(std::memory_order_relaxed);
  CopiedStack stack;
  stack.pc = g_exchange.pc.load(std::memory_order_relaxed);
  stack.sp = g_exchange.sp.load(std::memory_order_relaxed);
  stack.fp = g_exchange.fp.load(std::memory_order_relaxed);
  stack.words = std::span<const std::uint64_t>(buffer.get(), g_exchange.copied_words.load(std::memory_order_relaxed));
  g_exchange.state.store(kIdle, std::memory_order_release);
  if (!sent) return Err(kSuspendFailed);
  if (!has_context) return Err(kContextUnavailable);
  KESTRO_TRY(check_stack_pointer(stack.sp, stack_low_, stack_high_));

  if (!stack.words.empty() && stopped_at_system_call(stack.pc & kCodeAddressMask)) {
    stack.return_candidate = stack.words.front();
  }
  StackSample sample;
  sample.frames = stack_frames(stack);
  sample.thread_id = thread_id_;
  sample.pc = stack.pc & kCodeAddressMask;
  sample.sp = stack.sp;
  return sample;
}

namespace {
std::once_flag g_main_thread_once;
std::optional<Result<ThreadSampler>> g_main_thread;  // written once under g_main_thread_once
std::atomic<bool> g_main_thread_filled{false};
}  // namespace

void fill_main_thread() {
  std::call_once(g_main_thread_once, [] {
    g_main_thread.emplace(ThreadSampler::current());
    g_main_thread_filled.store(true, std::memory_order_release);
  });
}

const Result<ThreadSampler>* main_thread() {
  if (!g_main_thread_filled.load(std::memory_order_acquire)) return nullptr;
  return &*g_main_thread;
}

}  // namespace kestro::telemetry
