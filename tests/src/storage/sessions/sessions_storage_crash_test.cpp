// A saver process killed with SIGKILL at chosen and at random moments of its saves: after each
// kill the store must load as the last save the saver finished or the one it had started, exactly,
// never as an error or a mix of two.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/files/fault_injection.h"
#include "src/storage/sessions/sessions_storage.h"
#include "tests/src/storage/sessions/store_files.h"

namespace kestro::storage::sessions_storage {
namespace {

using files::testing::Faults;
using files::testing::FaultScope;
using storage::testing::TempFolder;

constexpr int kSessions = 12;

// Save number k: session i holds the number of the last save that changed it (every save changes
// one session, and its text has a length of its own), session k % 5 is left out, and the save's
// number is the only seeded id. Any mix of two saves differs from both.
SessionsState crash_state(std::uint64_t k) {
  SessionsState state;
  state.order_initialized = true;
  state.seeded_session_ids = {std::to_string(k)};
  for (int i = 0; i < kSessions; ++i) {
    if (static_cast<std::uint64_t>(i) == k % 5) continue;
    const std::uint64_t changed = k < static_cast<std::uint64_t>(i) ? 0 : k - (k - i) % kSessions;
    StoredSession s = storage::testing::session("s" + std::to_string(i));
    s.text = std::to_string(changed) + std::string(changed * 7'919 % 1'500, 'x');
    state.sessions.push_back(std::move(s));
  }
  state.active_session_id = state.sessions.front().id;
  return state;
}

enum class Stop {
  kNowhere,               // saves until it is killed
  kJournalBeforeFlush,    // a journal line written, not yet flushed
  kCheckpointBeforeRename,  // the new checkpoint whole in its temporary file
  kCheckpointAfterRename,   // the new checkpoint in place, the journal not yet emptied
};

struct Report {
  enum Kind : std::uint8_t { kStarted, kFinished, kStopped, kFailed };
  Kind kind = kFailed;
  std::uint64_t save = 0;
};

void send(int pipe, Report::Kind kind, std::uint64_t save) {
  const Report report{kind, save};
  if (::write(pipe, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) ::_exit(3);
}

[[noreturn]] void stop_for_the_kill(int pipe, std::uint64_t save) {
  send(pipe, Report::kStopped, save);
  for (;;) ::pause();
}

// The forked saver: saves first, first + 1, ... and reports each start and end. With a stop it
// halts at that moment of save `aimed`; the save before an aimed journal line is a checkpoint,
// so that the aimed save is surely an append, and an aimed checkpoint is forced.
[[noreturn]] void run_saver(int pipe, const Path& checkpoint, std::uint64_t first, Stop stop,
                            std::uint64_t aimed, pid_t test_process) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test_process) ::_exit(3);
  Cache cache;
  for (std::uint64_t k = first;; ++k) {
    const Stop here = k == aimed ? stop : Stop::kNowhere;
    bool force = k % 11 == 0;
    if (stop == Stop::kJournalBeforeFlush && k + 1 == aimed) force = true;
    if (here == Stop::kJournalBeforeFlush) force = false;
    if (here == Stop::kCheckpointBeforeRename || here == Stop::kCheckpointAfterRename) force = true;
    Faults hooks;
    if (here == Stop::kJournalBeforeFlush) {
      hooks.before_sync = [&](bool) { stop_for_the_kill(pipe, k); };
    } else if (here == Stop::kCheckpointBeforeRename) {
      hooks.before_rename = [&](const Path&, const Path&) { stop_for_the_kill(pipe, k); };
    } else if (here == Stop::kCheckpointAfterRename) {
      hooks.after_rename = [&](const Path&, const Path&) { stop_for_the_kill(pipe, k); };
    }
    const SessionsState state = crash_state(k);
    send(pipe, Report::kStarted, k);
    FaultScope scope(std::move(hooks));
    if (!save_with_limit(cache, checkpoint, state, force).ok()) {
      send(pipe, Report::kFailed, k);
      ::_exit(2);
    }
    send(pipe, Report::kFinished, k);
  }
}

using Deadline = std::chrono::steady_clock::time_point;
// Far more than any machine needs; running into it fails the test, it never lets it pass.
constexpr auto kPatience = std::chrono::seconds(30);
Deadline patience() { return std::chrono::steady_clock::now() + kPatience; }

class Saver {
 public:
  Saver(const Path& checkpoint, std::uint64_t first, Stop stop, std::uint64_t aimed) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    const pid_t test_process = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[0]);
      run_saver(ends[1], checkpoint, first, stop, aimed, test_process);
    }
    ::close(ends[1]);
    pipe_ = ends[0];
  }
  ~Saver() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (pipe_ >= 0) ::close(pipe_);
  }
  Saver(const Saver&) = delete;
  Saver& operator=(const Saver&) = delete;

  bool running() const { return pid_ > 0 && pipe_ >= 0; }

  // The next report; none once the saver is gone and everything it sent was read, or when the
  // deadline passed (timed_out() then says so).
  std::optional<Report> next(Deadline deadline) {
    Report report;
    auto* bytes = reinterpret_cast<char*>(&report);
    std::size_t got = 0;
    while (got < sizeof report) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out_ = true;
        return std::nullopt;
      }
      pollfd readable{.fd = pipe_, .events = POLLIN, .revents = 0};
      if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::read(pipe_, bytes + got, sizeof report - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got += static_cast<std::size_t>(n);
    }
    return report;
  }

  // Kills and reaps the saver; false when it had ended by itself.
  bool kill_and_reap() {
    if (pid_ <= 0) return false;  // never kill(-1)
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  bool timed_out() const { return timed_out_; }

 private:
  pid_t pid_ = -1;
  int pipe_ = -1;
  bool timed_out_ = false;
};

// The save the store holds, checked whole: its number, or a failure text.
std::string loaded_save(const Path& checkpoint, std::uint64_t& save) {
  auto loaded = load(checkpoint);
  if (!loaded.ok()) return "load failed: " + loaded.error();
  if (!loaded->has_value()) return "nothing stored";
  const SessionsState& state = **loaded;
  if (state.seeded_session_ids.size() != 1) return "no save number";
  save = std::stoull(state.seeded_session_ids[0]);
  if (state != crash_state(save)) return "a mix of saves around " + std::to_string(save);
  return "";
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();
#endif

TEST(SessionsStoreCrash, ASaverKilledAtAnyMomentLeavesItsLastOrItsStartedSave) {
#ifdef __SANITIZE_THREAD__
  // Crash safety, in children killed at random moments: nothing for ThreadSanitizer, which makes
  // each child slower. The AddressSanitizer runner runs it.
  GTEST_SKIP() << "crash safety is checked in the AddressSanitizer runner";
#endif
#if defined(__SANITIZE_ADDRESS__)
  // Under AddressSanitizer, the memory earlier tests freed would slow every fork.
  __sanitizer_purge_allocator();
#endif
  TempFolder folder;
  const Path checkpoint = folder.path() / "sessions.json";
  Cache cache;
  ASSERT_TRUE(save_with_limit(cache, checkpoint, crash_state(0), true).ok());

  // Random kills land within about three saves of the first start, however fast this machine is.
  const auto timed = std::chrono::steady_clock::now();
  for (std::uint64_t k = 1; k <= 5; ++k) ASSERT_TRUE(save_with_limit(cache, checkpoint, crash_state(k), false).ok());
  const auto one_save = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - timed) / 5;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<std::int64_t> delay_us(0, std::clamp<std::int64_t>(3 * one_save.count(), 500, 20'000));

  struct Aim {
    Stop stop;
    const char* moment;
    bool saved;  // the store then holds the aimed save
  };
  const Aim aims[] = {
      {Stop::kJournalBeforeFlush, "a journal line before its flush", true},
      {Stop::kCheckpointBeforeRename, "a checkpoint before its rename", false},
      {Stop::kCheckpointAfterRename, "a checkpoint before the journal was emptied", true},
  };
  constexpr int kRounds = 4;
  constexpr int kRandomKillsPerRound = 70;
  std::uint64_t last = 5;
  int kills = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (const Aim& aim : aims) {
      SCOPED_TRACE(aim.moment);
      const std::uint64_t aimed = last + 2;
      Saver saver(checkpoint, last + 1, aim.stop, aimed);
      ASSERT_TRUE(saver.running());
      const Deadline deadline = patience();
      std::optional<Report> report;
      while ((report = saver.next(deadline)) && report->kind != Report::kStopped) {
        ASSERT_NE(report->kind, Report::kFailed);
      }
      ASSERT_TRUE(report.has_value()) << (saver.timed_out() ? "no stop within the deadline" : "the saver died");
      ASSERT_EQ(report->save, aimed);
      ASSERT_TRUE(saver.kill_and_reap());
      std::uint64_t save = 0;
      ASSERT_EQ(loaded_save(checkpoint, save), "");
      ASSERT_EQ(save, aim.saved ? aimed : aimed - 1);
      last = save;
      ++kills;
    }
    for (int i = 0; i < kRandomKillsPerRound; ++i) {
      Saver saver(checkpoint, last + 1, Stop::kNowhere, 0);
      ASSERT_TRUE(saver.running());
      const Deadline deadline = patience();
      std::optional<Report> report = saver.next(deadline);
      ASSERT_TRUE(report.has_value() && report->kind == Report::kStarted);
      std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
      ASSERT_TRUE(saver.kill_and_reap());
      std::uint64_t finished = last;
      std::uint64_t started = report->save;
      while ((report = saver.next(deadline))) {
        ASSERT_NE(report->kind, Report::kFailed);
        if (report->kind == Report::kStarted) started = report->save;
        if (report->kind == Report::kFinished) finished = report->save;
      }
      ASSERT_FALSE(saver.timed_out());
      std::uint64_t save = 0;
      ASSERT_EQ(loaded_save(checkpoint, save), "") << "after random kill " << i;
      ASSERT_TRUE(save == finished || save == started)
          << "save " << save << " after a kill; finished " << finished << ", started " << started;
      last = save;
      ++kills;
    }
  }
  EXPECT_EQ(kills, kRounds * (3 + kRandomKillsPerRound));
  // The store goes on from whatever the last kill left.
  ASSERT_TRUE(save_with_limit(cache, checkpoint, crash_state(last + 1), false).ok());
  std::uint64_t save = 0;
  EXPECT_EQ(loaded_save(checkpoint, save), "");
  EXPECT_EQ(save, last + 1);
}

}  // namespace
}  // namespace kestro::storage::sessions_storage
