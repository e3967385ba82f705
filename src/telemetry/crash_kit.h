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
//
// A connection that the reporter does not answer (it never accepts, or hangs before its reply)
// blocks the client's handshake until the reporter is gone; the caller bounds it by killing the
// reporter (crash_reporter::connect does so at its deadline).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/core/result.h"

namespace kestro::telemetry::crash_kit {

enum class MessageKind : std::uint32_t { kHello = 1, kPing = 2, kCrash = 3, kScope = 4 };

// The largest body either side reads; a longer frame ends the connection.
inline constexpr std::uint32_t kMaxBody = 1u << 20;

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

  // Sends one frame; false when it could not be written whole.
  bool send(MessageKind kind, std::string_view body);

 private:
  struct State;
  explicit Client(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The reporter's side.
struct ServerCallbacks {
  // Every message other than the kit's own (hello, ping), with its kind.
  std::function<void(std::uint32_t kind, std::string_view body)> on_message;
};

// The socket path named by the server variable's value "path:<path>"; fails on any other form.
Result<std::filesystem::path> server_socket_path(const char* value);

// Binds the socket at `socket` (mode 0600), then serves one accepted connection after another,
// each only when its peer is this user's process `parent`. Returns only on a failure of the
// listening socket.
Status serve(const std::filesystem::path& socket, int parent, const ServerCallbacks& callbacks);

}  // namespace kestro::telemetry::crash_kit
