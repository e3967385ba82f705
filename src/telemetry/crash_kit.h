// The crash-handling kit: the local-socket link between the application and its crash-reporter
// process.
//
// The reporter listens on a socket in a private (0700) directory; the socket itself is 0600 and
// the reporter serves only the process that spawned it (same user, the parent's process id, as
// the socket's peer credentials say). Every message is a frame: its kind and the length of its
// body (each a 32-bit little-endian number), then the body.
//
//   client                                  reporter
//   kHello ("")                       ->
//                                     <-    kHello ("")       the reporter is ready
//   kPing every keep-alive interval   ->                      ignored
//   kScope (JSON)                     ->    message callback
//   kCrash (CrashRequest)             ->    crash callback: the reporter captures the process
//                                     <-    kCrash ("")       captured: the process may die now
//   kGoodbye ("")                     ->                      the process ends in order: the
//                                                             reporter removes its socket and ends
//
// A connection that ends without a goodbye (the process was killed, or died of a crash) leaves
// the reporter serving; what ends it then is its parent watch.
//
// A connection that the reporter does not answer (it never accepts, or hangs before its reply)
// blocks the client's handshake until the reporter is gone; the caller bounds it by killing the
// reporter (crash_reporter::connect does so at its deadline).
#pragma once

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.h"

namespace kestro::telemetry::crash_kit {

enum class MessageKind : std::uint32_t { kHello = 1, kPing = 2, kCrash = 3, kScope = 4, kGoodbye = 5 };

// The largest body either side reads; a longer frame ends the connection.
inline constexpr std::uint32_t kMaxBody = 1u << 20;

// The signals the crash handler catches.
inline constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
// How long a crashing process waits for its reporter to capture it before it dies anyway.
inline constexpr std::chrono::milliseconds kCrashAnswerTimeout{10'000};

// What the crashing process tells its reporter (the body of kCrash, these bytes as they are: both
// ends are the same executable). Inside the handler the crashing thread's live registers are the
// handler's own, so the registers at the fault travel with the request.
struct CrashRequest {
  std::uint32_t version = 1;
  std::int32_t pid = 0;
  std::int32_t tid = 0;
  std::int32_t signal = 0;
  std::int32_t code = 0;       // the signal's si_code
  std::uint32_t has_fpregs = 0;
  std::uint64_t fault_address = 0;
  std::uint64_t gregs[23] = {};          // the general registers of the signal context, in its order
  unsigned char fpregs[512] = {};        // its floating-point state, in the FXSAVE layout
};
static_assert(sizeof(CrashRequest) == 32 + 23 * 8 + 512);

// Why a connection attempt failed. `refused`: a plain failure to connect (nobody listening yet,
// the peer went away during the handshake), worth another try; otherwise another error of the kit.
// `text` is "os error N" for a system error, an error kind such as "UnexpectedEof" for another
// input/output failure, else the kit's own text.
struct ConnectError {
  bool refused = false;
  std::string text;
};

// A connected client. Sending is thread-safe; the keep-alive thread pings until destruction.
class Client {
 public:
  // One try: connects to `socket`, exchanges the hello and starts pinging every `keep_alive`.
  static Result<std::unique_ptr<Client>, ConnectError> connect(const std::filesystem::path& socket,
                                                               std::chrono::milliseconds keep_alive);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one frame; false when it could not be written whole (or the process is crashing).
  bool send(MessageKind kind, std::string_view body);

  // Tells the reporter that this process is ending in order, so that it ends now instead of
  // waiting out its parent watch. Send nothing after it.
  bool say_goodbye() { return send(MessageKind::kGoodbye, ""); }

  // Makes this connection the one the process reports its crash over: lets the reporter (the
  // peer) trace this process, gives the calling thread an alternate signal stack and installs the
  // handler for kCrashSignals; fails, attaching nothing, where the system's ptrace policy would
  // keep the reporter from capturing a crash (ptrace_restriction). On a crash the handler sends a CrashRequest, waits for the
  // reporter's answer (at most kCrashAnswerTimeout), restores the default actions and lets the
  // signal kill the process. Undone when this client is destroyed.
  Status attach_crash_handler();

 private:
  struct State;
  explicit Client(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Why the reporter (a process of this user with this process's capabilities) could not trace this
// process however it is allowed to by prctl, from the system's ptrace policy (the text of
// /proc/sys/kernel/yama/ptrace_scope, empty where there is none) and this process's effective
// capabilities (CapEff of /proc/self/status); nothing when it could. Policy 2 admits only tracers
// with CAP_SYS_PTRACE, policy 3 none at all.
std::optional<std::string> ptrace_restriction(std::string_view yama_scope, std::uint64_t effective_capabilities);

// Gives the calling thread an alternate signal stack, so that the crash handler also runs when
// the thread overflowed its stack. Threads without one handle a crash on their own stack.
Status install_alternate_stack();

// The reporter's side.
struct ServerCallbacks {
  // Every message other than the kit's own (hello, ping, crash), with its kind.
  std::function<void(std::uint32_t kind, std::string_view body)> on_message;
  // A crash request of the connected process `pid`. `release` answers it, which lets the crashed
  // process die: call it as soon as the process has been captured. It is called after the return
  // when the callback did not.
  std::function<void(const CrashRequest& request, int pid, const std::function<void()>& release)> on_crash;
};

// The socket path named by the server variable's value "path:<path>"; fails on any other form.
Result<std::filesystem::path> server_socket_path(const char* value);

// Binds the socket at `socket` (mode 0600), then serves one accepted connection after another,
// each only when its peer is this user's process `parent`. Returns once `parent` has said
// goodbye, with the socket removed, or on a failure of the listening socket.
Status serve(const std::filesystem::path& socket, int parent, const ServerCallbacks& callbacks);

}  // namespace kestro::telemetry::crash_kit
