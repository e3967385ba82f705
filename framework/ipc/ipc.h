// The command protocol between a page and the application.
//
// A page calls a command with a fetch POST to ipc://localhost/<command>. The body is either the
// JSON object of arguments (Content-Type application/json) or raw bytes with metadata in request
// headers (any other content type). The header Kestro-Call-Id carries the page's id for the call.
// An argument may be a channel reference, {"__kestroChannel": <id>}: messages sent on it reach the
// page as indexed messages through the webview, then an end marker, all before the reply.
// The reply is the HTTP response: status 200 with the JSON value, or another status with the JSON
// error value (a string, or a record such as {code, rejected}). Every reply carries
// Access-Control-Allow-Origin for the app origin, without which the page would see a failed load.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/json/value.h"
#include "framework/ipc/errors.h"
#include "framework/ipc/grants.h"
#include "framework/ipc/http.h"
#include "framework/ipc/main_queue.h"

namespace kestro::framework {


class App;

inline constexpr std::string_view kCallIdHeader = "Kestro-Call-Id";
inline constexpr std::string_view kChannelKey = "__kestroChannel";

// The largest bodies a call may have; a longer one is refused as malformed, and the backend stops
// reading it one byte past the cap. A raw body is a document the page uploads as it is, of up to
// 5 MiB (5,242,880 bytes): its cap leaves 64 KiB above that, so a document at the limit always
// gets through. JSON arguments are mostly records and short texts, but a page also hands back
// what the application took in from outside: an answer the account platform streamed (up to
// 16 MiB), and the saved sessions that hold such answers (a sessions document is kept within
// 64 MiB). The JSON cap is that document limit, so that whatever was accepted can be handed back
// and saved; a body that is no call is still never held or parsed beyond it.
inline constexpr std::size_t kMaxRawBodyBytes = 5 * 1024 * 1024 + 64 * 1024;
inline constexpr std::size_t kMaxJsonBodyBytes = 64 * 1024 * 1024;
// The cap that applies to a call with these request headers.
std::size_t body_limit(const Headers& headers);
// JSON text that never fails: invalid UTF-8 in strings is replaced.
std::string to_json_text(const json::Value& value);

// The script that hands one message to the page's command layer.
std::string deliver_script(const json::Value& message);

namespace detail {
struct CallState;
}

// The sending end of a per-call channel. Copyable; thread-safe. Messages get consecutive indexes
// in the order send() is called; after the call's reply every send fails with kChannelClosed.
class ChannelSender {
 public:
  ChannelSender() = default;
  std::uint64_t id() const { return id_; }
  Status send(json::Value message) const;

 private:
  friend class Invocation;
  ChannelSender(std::shared_ptr<detail::CallState> call, std::uint64_t id)
      : call_(std::move(call)), id_(id) {}
  std::shared_ptr<detail::CallState> call_;
  std::uint64_t id_ = 0;
};

// The reply handle of a call: accepts exactly one reply, from any thread. A reply handle dropped
// without replying answers with kReplyDropped, so that the page never waits for ever.
class Reply {
 public:
  Reply() = default;
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  // False when a reply was already sent.
  bool resolve(json::Value value);
  bool reject(json::Value error);
  // Replies with the Result's value (null for Status) or its error string.
  template <class T>
  bool from_result(Result<T> result) {
    if (!result.ok()) return reject(json::Value(std::move(result).error()));
    if constexpr (std::is_void_v<T>) {
      return resolve(nullptr);
    } else {
      return resolve(json::Value(std::move(result).value()));
    }
  }
  bool sent() const;

 private:
  friend class Invocation;
  explicit Reply(std::shared_ptr<detail::CallState> call) : call_(std::move(call)) {}
  std::shared_ptr<detail::CallState> call_;
};

// Where a call's messages and reply go. Both functions are called on the main thread only.
struct CallSink {
  std::shared_ptr<MainQueue> main;
  std::function<void(const std::string& script)> run_script;
  std::function<void(HttpResponse)> respond;
};

// One command call, as the application's command handler receives it. Movable, so that a handler
// can carry it into a task; the reply may be sent from any thread.
class Invocation {
 public:
  Invocation(Invocation&&) noexcept = default;
  Invocation& operator=(Invocation&&) noexcept = default;

  // The label of the window whose page made the call.
  const std::string& window_label() const { return window_label_; }
  const std::string& command() const { return command_; }
  const std::string& call_id() const { return call_id_; }

  // JSON arguments: always an object (empty for raw-body calls).
  const json::Value& args() const { return args_; }
  bool has_raw_body() const { return raw_; }
  // The raw body's bytes (raw-body calls).
  const std::string& body() const { return body_; }
  const Headers& headers() const { return headers_; }
  std::optional<std::string> header(std::string_view name) const { return find_header(headers_, name); }

  // The channel passed under `key`; an argument error when the key is missing or holds no channel.
  Result<ChannelSender> channel(std::string_view key) const;

  // The scope of the grant that admitted a framework command (nullptr: none).
  const CommandScope* scope() const { return scope_; }
  void set_scope(const CommandScope* scope) { scope_ = scope; }

  App& app() const { return *app_; }
  std::shared_ptr<App> app_handle() const { return app_; }

  Reply& reply() { return reply_; }

  // Builds a call from an HTTP request of the IPC scheme. Fails with a text for a request that is
  // not a well-formed call (wrong method or URL, a body over its cap, JSON arguments the strict
  // reader refuses, arguments that are no object).
  static Result<Invocation> parse(HttpRequest request, std::string window_label,
                                  std::shared_ptr<App> app, CallSink sink);

 private:
  Invocation() = default;

  std::shared_ptr<App> app_;
  std::string window_label_;
  std::string command_;
  std::string call_id_;
  json::Value args_ = json::Value::object();
  bool raw_ = false;
  std::string body_;
  Headers headers_;
  std::map<std::string, std::uint64_t, std::less<>> channel_keys_;
  const CommandScope* scope_ = nullptr;
  std::shared_ptr<detail::CallState> call_;
  Reply reply_;
};

// HTTP responses of the IPC scheme.
HttpResponse ipc_success(const json::Value& value);
HttpResponse ipc_error(const json::Value& error, int status = 400);
// The answer to a CORS preflight (OPTIONS) from `origin`.
HttpResponse ipc_preflight(const HttpRequest& request);

}  // namespace kestro::framework
