#include "src/account/browser_callback.h"

#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

#include "base/async/channel.h"
#include "base/async/race.h"
#include "base/async/notify.h"
#include "base/async/time.h"
#include "base/codec/uuid.h"
#include "base/core/thread_mutex.h"
#include "src/deployment/deployment.h"
#include "src/account/errors.h"
#include "src/telemetry/reporting.h"

namespace kestro::platform {
namespace {

using asio::ip::tcp;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

// A connection that delivered an acceptable callback.
struct Found {
  std::shared_ptr<tcp::socket> socket;
  url::Url callback;
};

void close(tcp::socket& socket) {
  asio::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> answer(std::shared_ptr<tcp::socket> socket, std::string page) {
  const std::string reply = redirect_reply(page);
  auto buffer = asio::buffer(reply);
  auto writing = asio::async_write(*socket, buffer, kNoThrow);
  (void)co_await std::move(writing);
  close(*socket);
}

// The request head: read in pieces of at most 1024 bytes until "\r\n\r\n"; an error once 8192
// bytes have come without it, at the end of the stream, or for text that is not UTF-8.
asio::awaitable<Result<std::string>> read_request(std::shared_ptr<tcp::socket> socket) {
  std::string head;
  char piece[kCallbackReadPiece];
  for (;;) {
    auto buffer = asio::buffer(piece, sizeof piece);
    auto reading = socket->async_read_some(buffer, kNoThrow);
    auto read = co_await std::move(reading);
    const std::size_t n = std::get<1>(read);
    if (std::get<0>(read) || n == 0) co_return Err("Invalid callback request");
    head.append(piece, n);
    const HeadState state = request_head_state(head);
    if (state == HeadState::kWhole) co_return head;
    if (state == HeadState::kRefused) co_return Err("Invalid callback request");
  }
}

// The connections still sending their request head, oldest first, at most kCallbackConnections
// of them. A connection past that never waits for a place: it takes the place of the oldest one,
// which is told to close. Connections that stay silent therefore cannot keep the browser's own
// connection out, however many a local process opens; once a head has come, its connection no
// longer holds a place. Shared by the accepting loop and the examining tasks, on other strands.
class Heads {
 public:
  // A place for a new connection, and the signal that closes it early.
  std::shared_ptr<async::Notify> enter() {
    auto pushed_out = std::make_shared<async::Notify>();
    std::shared_ptr<async::Notify> oldest;
    {
      ThreadLock lock(mutex_);
      if (waiting_.size() >= kCallbackConnections) {
        oldest = std::move(waiting_.front());
        waiting_.pop_front();
      }
      waiting_.push_back(pushed_out);
    }
    if (oldest) oldest->notify_one();
    return pushed_out;
  }

  // Gives the place back (nothing when the connection was pushed out).
  void leave(const async::Notify* pushed_out) {
    ThreadLock lock(mutex_);
    std::erase_if(waiting_, [&](const std::shared_ptr<async::Notify>& one) { return one.get() == pushed_out; });
  }

 private:
  ThreadMutex mutex_;  // guards waiting_
  std::deque<std::shared_ptr<async::Notify>> waiting_ KESTRO_GUARDED_BY(mutex_);
};

// A head that has come in time; none when the connection ended, sent no acceptable head within
// 5 s, or was pushed out by a newer connection.
asio::awaitable<std::optional<std::string>> head_of(std::shared_ptr<tcp::socket> socket,
                                                    std::shared_ptr<Heads> heads,
                                                    std::shared_ptr<async::Notify> pushed_out) {
  auto reading = read_request(socket);
  auto timeout_call = async::timeout(kCallbackHeadTime, std::move(reading));
  auto pushing_out = pushed_out->notified();
  auto race_call = async::race(std::move(timeout_call), std::move(pushing_out));
  auto winner = co_await std::move(race_call);
  heads->leave(pushed_out.get());
  if (winner.index() != 0 || !std::get<0>(winner).ok()) co_return std::nullopt;
  co_return std::move(std::get<0>(winner)).value();
}

asio::awaitable<void> screen_connection(std::shared_ptr<tcp::socket> socket, std::shared_ptr<Heads> heads,
                                        std::shared_ptr<async::Notify> pushed_out, async::Sender<Found> found,
                                        url::Url loopback, url::Url redirect, std::string failure_page) {
  auto reading = head_of(socket, std::move(heads), std::move(pushed_out));
  auto head = co_await std::move(reading);
  if (!head) {
    close(*socket);
    co_return;
  }
  auto callback = native_callback(*head, loopback, redirect);
  if (!callback) {
    auto answering = answer(socket, failure_page);
    co_await std::move(answering);
    co_return;
  }
  if (!found.try_send(Found{socket, std::move(*callback)}).ok()) close(*socket);
}

asio::awaitable<std::optional<tcp::socket>> accept_one(tcp::acceptor* acceptor) {
  auto accepting = acceptor->async_accept(kNoThrow);
  auto accepted = co_await std::move(accepting);
  if (std::get<0>(accepted)) co_return std::nullopt;
  co_return std::move(std::get<1>(accepted));
}

asio::awaitable<Result<Found>> found_one(async::Receiver<Found>* receiver) {
  auto receiving = receiver->recv();
  co_return co_await std::move(receiving);
}

// Accepts and examines connections until one delivers an acceptable callback; none when
// accepting fails.
asio::awaitable<std::optional<Found>> wait_for_callback(std::shared_ptr<BrowserCallback> server, tcp::acceptor* acceptor,
                                                        url::Url loopback, url::Url redirect,
                                                        async::TaskScope* connections) {
  auto [sender, receiver] = async::channel<Found>(kCallbackConnections);
  auto heads = std::make_shared<Heads>();
  for (;;) {
    auto accepting = accept_one(acceptor);
    auto finding = found_one(&receiver);
    auto race_call = async::race(std::move(accepting), std::move(finding));
    auto winner = co_await std::move(race_call);
    if (winner.index() == 1) {
      auto found = std::move(std::get<1>(winner));
      if (!found.ok()) co_return std::nullopt;
      co_return std::move(found).value();
    }
    auto socket = std::move(std::get<0>(winner));
    if (!socket) co_return std::nullopt;
    auto shared = std::make_shared<tcp::socket>(std::move(*socket));
    auto pushed_out = heads->enter();
    auto screening =
        screen_connection(shared, heads, std::move(pushed_out), sender, loopback, redirect, server->failure_page());
    // Refused once the callback server closes: the connection is dropped with the task.
    connections->spawn_unless_closing(std::move(screening));
  }
}

}  // namespace

std::string redirect_reply(std::string_view page) {
  return "HTTP/1.1 303 See Other\r\nLocation: " + std::string(page) +
         "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nConnection: close\r\n\r\n";
}

Result<std::shared_ptr<BrowserCallback>> BrowserCallback::prepare(const PlatformConfig& config,
                                                                  asio::any_io_executor executor,
                                                                  std::span<const std::uint16_t> ports) {
  std::optional<tcp::acceptor> bound;
  json::Value errors = json::Value::array();
  for (std::uint16_t port : ports) {
    tcp::acceptor acceptor(executor);
    asio::error_code error;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(endpoint.protocol(), error);
    // Connections of an earlier sign-in left in TIME_WAIT must not keep the port from a new one
    // (on Linux this never lets two listeners share a port).
    if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
    if (!error) acceptor.bind(endpoint, error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) {
      bound.emplace(std::move(acceptor));
      break;
    }
    errors.push_back(error.category() == asio::system_category() ? json::Value(error.value()) : json::Value(nullptr));
  }
  if (!bound) {
    telemetry::report(kBrowserCallbackOperation, kNoCallbackPort, json::Value{{"os_errors", errors}});
    return Err(kCallbackPortUnavailable);
  }
  asio::error_code error;
  const auto local = bound->local_endpoint(error);
  if (error) return Err(kCallbackPortUnavailable);
  auto loopback = url::parse("http://127.0.0.1:" + std::to_string(local.port()) + "/auth/callback/" +
                             codec::Uuid::v4().to_string());
  if (!loopback.ok()) return Err(kInvalidAuthCallback);
  auto redirect = url::parse(config.auth_redirect_uri);
  if (!redirect.ok()) return Err(kInvalidAuthCallback);
  return std::shared_ptr<BrowserCallback>(
      new BrowserCallback(std::move(*bound), local.port(), std::move(loopback).value(), std::move(redirect).value()));
}

std::string BrowserCallback::success_page() const {
  return std::string(appconfig::deployment().website_origin) + std::string(kSignedInPage);
}

std::string BrowserCallback::failure_page() const {
  return std::string(appconfig::deployment().website_origin) + std::string(kSignInFailedPage);
}

asio::awaitable<std::optional<Status>> serve(std::shared_ptr<BrowserCallback> server,
                                             std::function<asio::awaitable<Status>(url::Url)> handler,
                                             async::TaskScope& connections) {
  auto waiting = wait_for_callback(server, &server->acceptor_, server->loopback_, server->redirect_, &connections);
  auto timeout_call = async::timeout(std::chrono::nanoseconds(kCallbackWait), std::move(waiting));
  auto found = co_await std::move(timeout_call);
  asio::error_code ignored;
  server->acceptor_.close(ignored);
  if (!found.ok() || !*found) co_return std::nullopt;
  Found callback = std::move(**found);
  auto handling = handler(std::move(callback.callback));
  Status handled = co_await std::move(handling);
  const std::string page = handled.ok() ? server->success_page() : server->failure_page();
  auto answering = answer(callback.socket, page);
  co_await std::move(answering);
  co_return handled;
}

namespace {

// Runs `work` and marks `done` when it ends, however it ends.
asio::awaitable<void> tracked(asio::awaitable<void> work, std::shared_ptr<std::atomic<bool>> done) {
  struct Mark {
    std::shared_ptr<std::atomic<bool>> done;
    ~Mark() { done->store(true); }
  } mark{done};
  co_await std::move(work);
}

}  // namespace

asio::awaitable<void> CallbackTask::start(async::Runtime& runtime, asio::awaitable<void> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto guard = co_await slot_.lock();
  auto task = tracked(std::move(body), finished);
  *guard = Running{async::spawn_joinable(runtime, std::move(task)), finished};
}

asio::awaitable<void> CallbackTask::stop() {
  std::optional<Running> running;
  {
    auto guard = co_await slot_.lock();
    running.swap(*guard);
  }
  if (!running) co_return;
  running->handle.cancel();
  auto joining = running->handle.join();
  (void)co_await std::move(joining);
}

asio::awaitable<bool> CallbackTask::is_listening() {
  auto guard = co_await slot_.lock();
  co_return guard->has_value() && !(*guard)->finished->load();
}

}  // namespace kestro::platform
