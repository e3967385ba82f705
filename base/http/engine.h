// Inside the HTTP client: the thread that drives libcurl, and the state of one transfer shared
// between that thread and the coroutine that reads it. Not for use outside base/http.
#pragma once

#include <curl/curl.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/core/thread_mutex.h"
#include "base/http/client.h"

namespace kestro::http::detail {

// A suspended coroutine waiting for news of its transfer. complete() hands it back to its own
// executor; it never runs the coroutine on the caller's thread.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual void complete() = 0;
};

template <class Handler>
class HandlerWaiter final : public Waiter {
 public:
  explicit HandlerWaiter(Handler handler)
      : handler_(std::move(handler)),
        work_(asio::make_work_guard(asio::get_associated_executor(handler_))) {}

  void complete() override {
    auto executor = work_.get_executor();
    asio::post(executor, [handler = std::move(handler_)]() mutable { std::move(handler)(); });
    work_.reset();
  }

 private:
  Handler handler_;
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
};

// One request from hand-over to its end. The fields under "engine thread" are touched only by
// the thread that drives libcurl; those under `mu` are shared with the reading coroutine.
struct Transfer {
  explicit Transfer(Request r) : request(std::move(r)) {}

  const Request request;

  // engine thread
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Whether the request is being sent (connected: the connect time-out's part is over), and when
  // the server was last heard from since (or the request went out, or the reader made room again):
  // what ClientOptions::read_timeout counts from.
  bool sending = false;
  std::chrono::steady_clock::time_point last_heard;
  std::vector<Header> incoming_headers;  // of the header block being received
  bool head_seen = false;                // mirrors head_ready without taking the lock
  char error_buffer[CURL_ERROR_SIZE] = {};

  // Guards everything below.
  ThreadMutex mu;
  bool head_ready KESTRO_GUARDED_BY(mu) = false;
  int status KESTRO_GUARDED_BY(mu) = 0;
  std::vector<Header> headers KESTRO_GUARDED_BY(mu);
  std::string body KESTRO_GUARDED_BY(mu);               // bytes received and not yet taken by the reader
  bool receive_paused KESTRO_GUARDED_BY(mu) = false;    // libcurl holds further bytes until the reader makes room
  bool resume_requested KESTRO_GUARDED_BY(mu) = false;  // a resume is queued for the engine thread
  bool done KESTRO_GUARDED_BY(mu) = false;              // the whole body has arrived
  std::optional<Error> error KESTRO_GUARDED_BY(mu);     // the transfer failed; no more bytes will come
  std::unique_ptr<Waiter> waiter KESTRO_GUARDED_BY(mu);
};

// Wakes the reader, if one waits, after a change of the shared state. Call without `mu` held.
void notify(Transfer& transfer, std::unique_ptr<Waiter> waiter);

// Records a failure unless the transfer already ended, drops bytes not yet read, and returns the
// waiter to wake. Call with `mu` held.
std::unique_ptr<Waiter> fail_locked(Transfer& transfer, Error error) KESTRO_REQUIRES(transfer.mu);

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static HttpResult<std::shared_ptr<Engine>> start(ClientOptions options);
  ~Engine();

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Each of these hands a command to the engine thread and returns at once.
  void submit(std::shared_ptr<Transfer> transfer);
  void abort(std::shared_ptr<Transfer> transfer);
  void resume(std::shared_ptr<Transfer> transfer);

  // Ends every transfer with kCancelled and stops the thread. Later commands are ignored (a
  // submitted transfer fails at once).
  void shutdown();

 private:
  enum class CommandKind { kSubmit, kAbort, kResume };
  struct Command {
    CommandKind kind;
    std::shared_ptr<Transfer> transfer;
  };

  explicit Engine(ClientOptions options);
  void push(CommandKind kind, std::shared_ptr<Transfer> transfer);
  void run();
  void begin(const std::shared_ptr<Transfer>& transfer);
  void finish(CURL* easy, CURLcode result);
  void expire_deadlines();
  void remove(const std::shared_ptr<Transfer>& transfer);
  long poll_timeout_ms() const;

  const ClientOptions options_;
  CURLM* multi_ = nullptr;
  curl_slist* resolve_list_ = nullptr;
  std::thread thread_;

  // Guards commands_ and stopped_.
  ThreadMutex mu_;
  std::deque<Command> commands_ KESTRO_GUARDED_BY(mu_);
  bool stopped_ KESTRO_GUARDED_BY(mu_) = false;

  // engine thread
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
};

// Keeps the engine running while any Client copy exists.
class EngineOwner {
 public:
  explicit EngineOwner(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}
  ~EngineOwner() { engine_->shutdown(); }
  EngineOwner(const EngineOwner&) = delete;
  EngineOwner& operator=(const EngineOwner&) = delete;

  const std::shared_ptr<Engine>& engine() const { return engine_; }

 private:
  std::shared_ptr<Engine> engine_;
};

// Fails the transfer with kCancelled, wakes its reader and has the engine tear it down. Safe from
// any thread.
void cancel(const std::shared_ptr<Engine>& engine, const std::shared_ptr<Transfer>& transfer);

// What a reader waits for.
enum class Awaited {
  kHead,  // the status and headers, or the end of the transfer
  kBody,  // bytes to take, or the end of the transfer
};

bool ready_locked(const Transfer& transfer, Awaited awaited) KESTRO_REQUIRES(transfer.mu);

// Completes (on the handler's executor) once `awaited` holds. A cancellation delivered through
// the handler's slot cancels the whole transfer.
template <class Token>
auto async_wait(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> transfer,
                Awaited awaited, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [engine = std::move(engine), transfer = std::move(transfer), awaited](auto handler) {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        ThreadLock lock(transfer->mu);
        if (ready_locked(*transfer, awaited)) {
          lock.unlock();
          HandlerWaiter<H>(std::move(handler)).complete();
          return;
        }
        if (slot.is_connected()) {
          slot.assign([engine, transfer](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) cancel(engine, transfer);
          });
        }
        transfer->waiter = std::make_unique<HandlerWaiter<H>>(std::move(handler));
      },
      token);
}

}  // namespace kestro::http::detail
