// A PulseAudio server of the test's own: a private home, runtime folder and socket, the null sink
// "kestro_one" (48 kHz stereo) as its only and default sink, and no sound card. The test process
// and the tools it runs reach it through PULSE_SERVER; the daemon goes with the test process
// however that ends, and is killed by its pid.
//
//   test_support::TempFolder folder;
//   test_support::PrivatePulse pulse{folder.path()};
//   ASSERT_TRUE(pulse.start()) << pulse.log();
//   test_support::run_program({"paplay", "--device=kestro_one", wav});
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

extern char** environ;

namespace kestro::test_support {

// Runs a program to its end with the test's environment; returns its exit status (-1 when it
// could not run or did not exit) and, when asked, its standard output.
inline int run_program(const std::vector<std::string>& arguments, std::string* output = nullptr) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  int out[2];
  if (pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char chunk[512];
  ssize_t got = 0;
  while (spawned == 0 && (got = read(out[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(got));
  close(out[0]);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PrivatePulse {
 public:
  explicit PrivatePulse(const std::filesystem::path& root) : root_(root), socket_(root / "native") {
    std::filesystem::create_directories(root_ / "runtime");
    std::filesystem::create_directories(root_ / "config/pulse");
    write_text(root_ / "config/pulse/client.conf", "autospawn = no\n");
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "runtime").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("PULSE_SERVER", ("unix:" + socket_.string()).c_str(), 1);
  }
  ~PrivatePulse() { kill(); }
  PrivatePulse(const PrivatePulse&) = delete;
  PrivatePulse& operator=(const PrivatePulse&) = delete;

  // Starts the daemon and waits until it answers.
  bool start() {
    const std::vector<std::string> arguments = {
        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--system=no",
        "--realtime=no", "--high-priority=no", "--log-target=stderr",
        "-L", "module-null-sink sink_name=kestro_one rate=48000 channels=2",
        "-L", "module-native-protocol-unix socket=" + socket_.string() + " auth-anonymous=1"};
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const std::string log = (root_ / "pulseaudio.log").string();
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (err >= 0) dup2(err, STDERR_FILENO);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (pid_ < 0) return false;
    return eventually([&] { return run_program({"pactl", "info"}) == 0; });
  }

  // Kills the daemon outright, as a crash would.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string log() { return read_text(root_ / "pulseaudio.log"); }

 private:
  std::filesystem::path root_;
  std::filesystem::path socket_;
  pid_t pid_ = -1;
};

// paplay playing a file into the sink "kestro_one", killed by its pid when no longer needed (it
// stays until the sink has played out its whole buffer, far longer than the speech).
class SinkPlayer {
 public:
  explicit SinkPlayer(const std::filesystem::path& wav) {
    const std::string device = "--device=kestro_one";
    const std::string file = wav.string();
    char* argv[] = {const_cast<char*>("paplay"), const_cast<char*>(device.c_str()), const_cast<char*>(file.c_str()),
                    nullptr};
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv, environ) != 0) pid_ = -1;
  }
  ~SinkPlayer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  SinkPlayer(const SinkPlayer&) = delete;
  SinkPlayer& operator=(const SinkPlayer&) = delete;

  // Whether paplay still runs.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace kestro::test_support
