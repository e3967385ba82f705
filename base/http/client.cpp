/*
 * Runs HTTP requests as coroutines on top of an engine and hands back responses whose bodies are
 * read piece by piece. send submits a transfer and waits until its head or an error is there;
 * next_chunk then takes body bytes out of the same transfer, and read_all joins them. The engine
 * and the coroutines meet in the transfer's fields, which are read under its mutex, while waiting
 * happens with the mutex released. A Response owns its transfer, so dropping it early cancels the
 * request.
 */
#include "base/http/client.h"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <exception>
#include <mutex>

#include "base/http/engine.h"

namespace kestro::http {

namespace {

Error cancelled_error() { return Error{ErrorKind::kCancelled, "The request was cancelled"}; }

// Waits for `awaited` on the transfer. False when the awaiting coroutine was cancelled; the
// transfer is then cancelled too.
asio::awaitable<bool> wait_for(const std::shared_ptr<detail::Engine>& engine,
                               const std::shared_ptr<detail::Transfer>& transfer,
                               detail::Awaited awaited) {
  auto state = co_await asio::this_coro::cancellation_state;
  bool cancelled = state.cancelled() != asio::cancellation_type::none;
  if (!cancelled) {
    // With use_awaitable a failed wait arrives as an exception; whatever its cause, it is treated
    // as a cancellation here.
    try {
      co_await detail::async_wait(engine, transfer, awaited, asio::use_awaitable);
    } catch (const std::exception&) {
      // The coroutine was cancelled between our check and the wait.
      cancelled = true;
    }
    // The wait is over, so its handler must not stay in the slot, where a later cancellation
    // signal would still reach it.
    state.slot().clear();
  }
  if (cancelled) detail::cancel(engine, transfer);
  co_return !cancelled;
}

}  // namespace

Client::Client(std::shared_ptr<detail::EngineOwner> owner) : owner_(std::move(owner)) {}

HttpResult<Client> Client::create(ClientOptions options) {
  auto engine = detail::Engine::start(std::move(options));
  if (!engine) return Err{std::move(engine).error()};
  return Client(std::make_shared<detail::EngineOwner>(std::move(engine).value()));
}

// The lock is held across creation, so concurrent first callers end up with one client. A failed
// creation leaves `client` empty, and the next call tries again.
HttpResult<Client> shared_client() {
  static ThreadMutex mutex;  // guards client
  static std::optional<Client> client;
  ThreadLock lock(mutex);
  if (!client) {
    auto created = Client::create();
    if (!created) return Err{std::move(created).error()};
    client = std::move(created).value();
  }
  return *client;
}

// Default options share the process-wide client; other options create a new client on each call,
// even when they equal those of an earlier call.
HttpResult<Client> client_for(const ClientOptions& options) {
  if (options == ClientOptions{}) return shared_client();
  return Client::create(options);
}

asio::awaitable<HttpResult<Response>> Client::send(Request request) const {
  std::shared_ptr<detail::Engine> engine = owner_->engine();
  if (auto valid = validate(request); !valid) co_return Err{std::move(valid).error()};

  auto transfer = std::make_shared<detail::Transfer>(std::move(request));
  // From here on the response owns the transfer: leaving early tears it down.
  Response response(engine, transfer);
  engine->submit(transfer);
  // A wake-up is only a hint: each pass checks the transfer again under its mutex, and the inner
  // scope releases that mutex before the coroutine suspends.
  for (;;) {
    {
      ThreadLock lock(transfer->mu);
      // A failure after the head belongs to the body and reaches the body's reader.
      if (transfer->head_ready) {
        response.status_ = transfer->status;
        response.headers_ = transfer->headers;
        break;
      }
      if (transfer->error) co_return Err{*transfer->error};
    }
    if (!co_await wait_for(engine, transfer, detail::Awaited::kHead)) {
      co_return Err{cancelled_error()};
    }
  }
  co_return std::move(response);
}

Response::Response(std::shared_ptr<detail::Engine> engine,
                   std::shared_ptr<detail::Transfer> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer)) {}

// Moving leaves the source's transfer_ null, so its destructor finds nothing to cancel.
Response::Response(Response&& other) noexcept
    : engine_(std::move(other.engine_)),
      transfer_(std::move(other.transfer_)),
      status_(other.status_),
      headers_(std::move(other.headers_)),
      limit_(other.limit_),
      taken_(other.taken_),
      failed_(std::move(other.failed_)),
      finished_(other.finished_) {}

Response& Response::operator=(Response&& other) noexcept {
  if (this != &other) {
    // The transfer held so far is cancelled if still running, before its pointers are overwritten;
    // the self-assignment check keeps a response from cancelling its own.
    release();
    engine_ = std::move(other.engine_);
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    limit_ = other.limit_;
    taken_ = other.taken_;
    failed_ = std::move(other.failed_);
    finished_ = other.finished_;
  }
  return *this;
}

Response::~Response() { release(); }

// Cancels only a transfer that has neither finished nor failed, and does so after the mutex is
// released. A second call returns at once because transfer_ is null.
void Response::release() {
  if (!transfer_) return;
  bool active = false;
  {
    ThreadLock lock(transfer_->mu);
    active = !transfer_->done && !transfer_->error;
  }
  if (active) detail::cancel(engine_, transfer_);
  transfer_.reset();
  engine_.reset();
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  const Header* field = find_field(headers_, name);
  if (field == nullptr) return std::nullopt;
  // The view points into the stored header, so it must not outlive that header.
  return std::string_view(field->value);
}

asio::awaitable<HttpResult<std::optional<std::string>>> Response::next_chunk() {
  // A failure is sticky: later calls return the same error without touching the transfer.
  if (failed_) co_return Err{*failed_};
  if (finished_ || !transfer_) co_return std::optional<std::string>();
  // Keep both alive even if this response is moved from while we wait.
  auto engine = engine_;
  auto transfer = transfer_;
  for (;;) {
    bool resume = false;
    std::string chunk;
    {
      ThreadLock lock(transfer->mu);
      // Buffered bytes come before error and done, so data received ahead of a failure or the end
      // is still delivered first.
      if (!transfer->body.empty()) {
        chunk.swap(transfer->body);
        if (transfer->receive_paused && !transfer->resume_requested) {
          // Marks the pause as already answered, so that one pause does not lead to a second
          // resume request.
          transfer->resume_requested = true;
          resume = true;
        }
      } else if (transfer->error) {
        failed_ = *transfer->error;
      } else if (transfer->done) {
        finished_ = true;
      }
    }
    if (!chunk.empty()) {
      // With limit_ 10 and taken_ 8, a chunk of 2 is delivered and brings taken_ to 10, while a
      // chunk of 3 is dropped whole and ends the transfer.
      if (chunk.size() > limit_ - taken_) {
        failed_ = Error{ErrorKind::kBodyTooLarge,
                        "The response body is larger than " + std::to_string(limit_) + " bytes"};
        detail::cancel(engine, transfer);
        co_return Err{*failed_};
      }
      taken_ += chunk.size();
      if (resume) engine->resume(transfer);
      co_return std::optional<std::string>(std::move(chunk));
    }
    if (failed_) co_return Err{*failed_};
    if (finished_) co_return std::optional<std::string>();
    if (!co_await wait_for(engine, transfer, detail::Awaited::kBody)) {
      failed_ = cancelled_error();
      co_return Err{*failed_};
    }
  }
}

// Any error discards the part collected so far; an empty optional from next_chunk marks the end of
// the body.
asio::awaitable<HttpResult<std::string>> Response::read_all(std::size_t max_bytes) {
  limit_body(max_bytes);
  std::string body;
  for (;;) {
    auto chunk = co_await next_chunk();
    if (!chunk) co_return Err{std::move(chunk).error()};
    if (!chunk->has_value()) co_return body;
    body += **chunk;
  }
}

}  // namespace kestro::http
