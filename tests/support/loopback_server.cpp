/*
 * Serves prepared replies over HTTP or HTTPS on a loopback port and records the requests it gets.
 * The constructor binds the port, starts a listening thread and waits for the worker pool; a
 * worker then wraps each accepted socket in a Connection, lets httplib parse the request, and
 * passes it through handle, dispatch and apply, which record it, find its handler and turn the
 * Reply into a response. mu_ guards the routes, the recorded requests and the count of closed
 * connections, and cv_ wakes those who wait on that count or in a delay. Socket waits and delays
 * watch stopping_, so stop() can join the thread soon even while a reply hangs. RefusingPort
 * stands apart and holds a port on which nobody listens.
 */
#include "tests/support/loopback_server.h"
#include "base/text/ascii.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

// Read by runners built with ThreadSanitizer. cpp-httplib comes uninstrumented from the system;
// the sanitizer sees its memory accesses only through intercepted calls such as memcpy, and not
// the guard checks of its function-local statics, so it reports races on data that is in fact
// initialised once. Our own code around the library stays checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}

namespace kestro::test_support {

namespace {

using Clock = std::chrono::steady_clock;

// How long one connection waits for the client to send or accept bytes.
constexpr std::chrono::milliseconds kIoTimeout{5000};
// Waits are taken in slices this long so that a stopping server is noticed quickly.
constexpr int kSliceMs = 20;

using text::ascii_iequals;
constexpr auto trim = text::trim_spaces_and_tabs;

// Aborts instead of throwing, so a test never goes on with a server that has no port or
// certificate.
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "LoopbackServer: %s\n", what);
  std::abort();
}

// Reads the request line and header fields from the raw bytes of one request.
void parse_head(std::string_view raw, RecordedRequest& request) {
  bool first = true;
  while (!raw.empty()) {
    const std::size_t end = raw.find("\r\n");
    const std::string_view line = raw.substr(0, end);
    raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 2);
    if (line.empty()) break;
    if (first) {
      first = false;
      const std::size_t a = line.find(' ');
      // The last space ends the target, so spaces inside it survive. "GET /a?b=1 HTTP/1.1" gives
      // the target "/a?b=1" and the path "/a". With fewer than two spaces the method stays empty,
      // which handle takes as the sign to use httplib's values.
      const std::size_t b = line.rfind(' ');
      if (a == std::string_view::npos || b <= a) continue;
      request.method = std::string(line.substr(0, a));
      request.target = std::string(line.substr(a + 1, b - a - 1));
      request.path = request.target.substr(0, request.target.find('?'));
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    request.headers.emplace_back(std::string(line.substr(0, colon)),
                                 std::string(trim(line.substr(colon + 1))));
  }
}

}  // namespace

// httplib parses requests and writes replies; this class owns the sockets so that it can record
// requests byte for byte and make every wait interruptible.
class LoopbackServer::Impl final : public httplib::Server {
 public:
  // Takes over `tls` and frees it in the destructor; null means plain HTTP.
  Impl(LoopbackServer& owner, SSL_CTX* tls) : owner_(owner), tls_(tls) {
    // The pool's threads start with it, in the listening thread; the owner waits for them so
    // that a test counting this process's threads counts them all from the start.
    new_task_queue = [this] {
      // httplib takes ownership of the pool. A connection keeps its worker until it closes, delays
      // included, so 16 slow connections occupy them all.
      auto* pool = new httplib::ThreadPool(16);
      pool_started();
      return pool;
    };
    // No routes are registered with httplib: every request, its body read, falls through to the
    // error handler, which answers from our own route table. httplib's routes are regular
    // expressions, and std::regex keeps function-local statics that ThreadSanitizer reports
    // falsely when they are initialised inside the uninstrumented library.
    set_error_handler(HandlerWithResponse(
        [this](const httplib::Request& request, httplib::Response& response) {
          handle(request, response);
          return HandlerResponse::Handled;
        }));
  }

  ~Impl() override {
    if (tls_ != nullptr) SSL_CTX_free(tls_);
  }

  // Called once the listening thread has started its worker threads, or has ended without.
  void pool_started() {
    // Normally runs twice, from the pool's creation and after listening ends; the flag only ever
    // turns true, so the second call does no harm.
    std::lock_guard lock(pool_mutex_);
    pool_started_ = true;
    pool_changed_.notify_all();
  }
  void wait_for_pool() {
    std::unique_lock lock(pool_mutex_);
    pool_changed_.wait(lock, [this] { return pool_started_; });
  }

 private:
  // The stream through which httplib reads and writes one socket, keeping a copy of the bytes
  // read, after decryption under TLS. It borrows the descriptor and the SSL object;
  // process_and_close_socket releases both.
  class Connection final : public httplib::Stream {
   public:
    Connection(int fd, SSL* ssl, const LoopbackServer& owner) : fd_(fd), ssl_(ssl), owner_(owner) {}

    bool is_readable() const override {
      // Bytes that OpenSSL has already decrypted no longer show on the socket, so poll alone could
      // time out with data at hand.
      return (ssl_ != nullptr && SSL_pending(ssl_) > 0) || wait(POLLIN);
    }
    bool is_writable() const override { return wait(POLLOUT); }

    // Returns the bytes read, 0 when the client has closed its side, or -1 on an error, a time-out
    // or a stop.
    ssize_t read(char* ptr, size_t size) override {
      for (;;) {
        ssize_t n = 0;
        short want = POLLIN;
        if (ssl_ != nullptr) {
          const int r = SSL_read(ssl_, ptr, static_cast<int>(std::min<size_t>(size, 1 << 30)));
          if (r > 0) {
            n = r;
          } else {
            const int error = SSL_get_error(ssl_, r);
            if (error == SSL_ERROR_ZERO_RETURN) return 0;
            // TLS may have to send before it can read on, so the direction to wait for comes from
            // OpenSSL and not from the call.
            if (error == SSL_ERROR_WANT_WRITE) {
              want = POLLOUT;
            } else if (error != SSL_ERROR_WANT_READ) {
              return -1;
            }
          }
        } else {
          n = ::recv(fd_, ptr, size, 0);
          if (n == 0) return 0;
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        }
        if (n > 0) {
          recorded_.append(ptr, static_cast<size_t>(n));
          return n;
        }
        if (!wait(want)) return -1;
      }
    }

    // Returns only once everything is written, or -1; a failure does not tell how much went out
    // before it.
    ssize_t write(const char* ptr, size_t size) override {
      size_t written = 0;
      while (written < size) {
        short want = POLLOUT;
        if (ssl_ != nullptr) {
          // After a WANT result `written` is unchanged, so the next round repeats the call with
          // the same data and length, as OpenSSL requires.
          const int r = SSL_write(ssl_, ptr + written,
                                  static_cast<int>(std::min<size_t>(size - written, 1 << 20)));
          if (r > 0) {
            written += static_cast<size_t>(r);
            continue;
          }
          const int error = SSL_get_error(ssl_, r);
          if (error == SSL_ERROR_WANT_READ) {
            want = POLLIN;
          } else if (error != SSL_ERROR_WANT_WRITE) {
            return -1;
          }
        } else {
          const ssize_t n = ::send(fd_, ptr + written, size - written, MSG_NOSIGNAL);
          if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
          }
          if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
        }
        if (!wait(want)) return -1;
      }
      return static_cast<ssize_t>(written);
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
      ip = "127.0.0.1";
      port = 0;
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
      ip = "127.0.0.1";
      port = owner_.port();
    }
    socket_t socket() const override { return fd_; }

    // Must succeed before the first request is read. Each wait has its own time limit, so a client
    // that keeps making progress may take longer than kIoTimeout in all.
    bool handshake() {
      if (ssl_ == nullptr) return true;
      for (;;) {
        const int r = SSL_accept(ssl_);
        if (r == 1) return true;
        const int error = SSL_get_error(ssl_, r);
        if (error == SSL_ERROR_WANT_READ) {
          if (!wait(POLLIN)) return false;
        } else if (error == SSL_ERROR_WANT_WRITE) {
          if (!wait(POLLOUT)) return false;
        } else {
          // OpenSSL's error queue belongs to the thread, and this worker goes on to other
          // connections, where a leftover entry could distort SSL_get_error.
          ERR_clear_error();
          return false;
        }
      }
    }

    std::string take_recorded() { return std::exchange(recorded_, std::string()); }

   private:
    // Waits for the socket in short slices; false on time-out or when the server stops.
    bool wait(short events) const {
      const auto deadline = Clock::now() + kIoTimeout;
      while (!owner_.stopping() && Clock::now() < deadline) {
        pollfd entry{fd_, events, 0};
        const int r = ::poll(&entry, 1, kSliceMs);
        // Also true when poll reports an error or a hang-up; the read or write that follows then
        // finds out which.
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) return false;
      }
      return false;
    }

    int fd_;
    SSL* ssl_;
    const LoopbackServer& owner_;
    std::string recorded_;
  };

  // The connection that this worker is serving. httplib's error handler receives no stream, so
  // handle gets at the recorded bytes through this pointer, which is set only while
  // process_request runs.
  static thread_local Connection* current_;

  bool process_and_close_socket(socket_t fd) override {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    // The socket is non-blocking by now; a blocking recv or SSL_read would sit in the kernel and
    // never look at stopping_.
    SSL* ssl = nullptr;
    if (tls_ != nullptr) {
      ssl = SSL_new(tls_);
      if (ssl != nullptr) SSL_set_fd(ssl, fd);
    }
    // If SSL_new failed, nothing is served, but the socket is still closed and counted below.
    if (tls_ == nullptr || ssl != nullptr) {
      Connection connection(fd, ssl, owner_);
      if (connection.handshake()) {
        // Serves up to 100 requests on one connection; the last is processed with the close flag
        // set, so that its reply announces the end.
        for (int left = 100; left > 0 && !owner_.stopping(); --left) {
          connection.take_recorded();
          bool closed = false;
          current_ = &connection;
          const bool processed = process_request(connection, left == 1, closed, nullptr);
          current_ = nullptr;
          if (!processed || closed) break;
        }
      }
    }
    if (ssl != nullptr) {
      // Comes before the socket is shut down, because the TLS closing message still has to travel
      // over it.
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    // Counted after the close, so a test that has waited for the count knows that the descriptor
    // is gone.
    owner_.connection_closed();
    return true;
  }

  // The request line and headers come from the recorded bytes, so a test sees them as the client
  // sent them. The body comes from httplib, which has already removed any chunk framing.
  void handle(const httplib::Request& raw, httplib::Response& response) {
    RecordedRequest request;
    if (current_ != nullptr) parse_head(current_->take_recorded(), request);
    if (request.method.empty()) {
      request.method = raw.method;
      request.target = raw.target;
      request.path = raw.path;
    }
    request.body = raw.body;
    apply(owner_.dispatch(std::move(request)), response);
  }

  void apply(Reply reply, httplib::Response& response) {
    // The wait precedes the status line, so the client receives nothing during it. A stop ends it
    // early, and the prepared reply is dropped for a 503.
    if (reply.head_delay.count() > 0 && !owner_.pause(reply.head_delay)) {
      response.status = 503;
      return;
    }
    response.status = reply.status;
    std::string content_type;
    for (auto& [name, value] : reply.headers) {
      // Kept apart because the content providers below take the type as an argument and add the
      // header themselves; setting it here too would send it twice.
      if (ascii_iequals(name, "Content-Type")) {
        content_type = value;
      } else {
        response.set_header(name, value);
      }
    }
    if (reply.parts.empty()) {
      response.body = std::move(reply.body);
      if (!content_type.empty()) response.set_header("Content-Type", content_type);
      return;
    }
    if (content_type.empty()) content_type = "application/octet-stream";

    // Shared because httplib copies the callbacks and runs them after apply has returned; all
    // copies must advance the same `next`. `sending` is never read, only kept alive as long as
    // this state.
    struct Stream {
      std::vector<Part> parts;
      std::size_t next = 0;
      bool drop = false;
      std::shared_ptr<void> sending;
    };
    auto stream = std::make_shared<Stream>();
    stream->parts = std::move(reply.parts);
    stream->drop = reply.drop_after_parts;
    stream->sending = std::move(reply.sending);
    const LoopbackServer& owner = owner_;
    std::atomic<std::uint64_t>* sent = &owner_.part_bytes_sent_;
    // Sends the next part; false ends the connection.
    auto send_next = [stream, &owner, sent](httplib::DataSink& sink) {
      // This also cuts a body short: when declared_length exceeds the bytes in the parts, httplib
      // asks again after the last part and the connection ends there.
      if (stream->next >= stream->parts.size()) return false;
      const Part& part = stream->parts[stream->next++];
      if (part.delay.count() > 0 && !owner.pause(part.delay)) return false;
      // A part without bytes is a pure delay; true makes httplib ask for the next one.
      if (part.bytes.empty()) return true;
      if (!sink.write(part.bytes.data(), part.bytes.size())) return false;
      *sent += part.bytes.size();
      return true;
    };
    if (reply.chunked) {
      response.set_chunked_content_provider(
          content_type, [stream, send_next](size_t, httplib::DataSink& sink) {
            if (stream->next >= stream->parts.size()) {
              // Without done() the closing chunk is never sent, so the client can tell the body
              // was cut off. Only chunked replies look at `drop`; otherwise the declared length
              // decides.
              if (stream->drop) return false;
              sink.done();
              return true;
            }
            return send_next(sink);
          });
      return;
    }
    // Parts of 3 and 2 bytes declare 5 and end normally; with declared_length 8 the client gets 5
    // bytes and then a closed connection.
    std::size_t total = 0;
    for (const Part& part : stream->parts) total += part.bytes.size();
    response.set_content_provider(
        reply.declared_length.value_or(total), content_type,
        [send_next](size_t, size_t, httplib::DataSink& sink) { return send_next(sink); });
  }

  LoopbackServer& owner_;
  SSL_CTX* tls_;
  std::mutex pool_mutex_;
  std::condition_variable pool_changed_;
  bool pool_started_ = false;
};

thread_local LoopbackServer::Impl::Connection* LoopbackServer::Impl::current_ = nullptr;

namespace {

// Returns a context that the caller must free, or null if any step fails.
SSL_CTX* make_tls_context(const TestPki& pki) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // Lets a repeated write pass a buffer at another address, which OpenSSL otherwise rejects.
  SSL_CTX_set_mode(context, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  BIO* cert_bio = BIO_new_mem_buf(pki.server_cert_pem.data(),
                                  static_cast<int>(pki.server_cert_pem.size()));
  BIO* key_bio =
      BIO_new_mem_buf(pki.server_key_pem.data(), static_cast<int>(pki.server_key_pem.size()));
  X509* cert =
      cert_bio != nullptr ? PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key =
      key_bio != nullptr ? PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr) : nullptr;
  const bool ok = cert != nullptr && key != nullptr &&
                  SSL_CTX_use_certificate(context, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(context, key) == 1 &&
                  SSL_CTX_check_private_key(context) == 1;
  // The context holds its own references, so these are released on success too; the free functions
  // accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cert_bio);
  BIO_free(key_bio);
  if (!ok) {
    SSL_CTX_free(context);
    return nullptr;
  }
  return context;
}

}  // namespace

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  reply.body = std::move(body);
  return reply;
}

Reply Reply::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

// Chunked, because a stream announces no length; it ends with the closing chunk unless
// drop_after_parts is set.
Reply Reply::event_stream(std::vector<Part> parts) {
  Reply reply;
  reply.headers.emplace_back("Content-Type", "text/event-stream");
  reply.parts = std::move(parts);
  reply.chunked = true;
  return reply;
}

// Ignores case and gives the first match; for a repeated field, go through `headers`.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

LoopbackServer::LoopbackServer(Scheme scheme, const TestPki& pki) : scheme_(scheme) {
  // A client that goes away while a reply is written must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  SSL_CTX* tls = nullptr;
  if (scheme == Scheme::kHttps) {
    tls = make_tls_context(pki);
    if (tls == nullptr) fail("could not load the test certificate");
  }
  impl_ = std::make_unique<Impl>(*this, tls);
  // Binding comes before the thread starts, so port_ is settled before a worker can read it.
  port_ = impl_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) fail("could not bind to 127.0.0.1");
  thread_ = std::thread([this] {
    impl_->listen_after_bind();
    impl_->pool_started();
    // Tells stop() that the listener has ended, even if it never got to run.
    listener_done_ = true;
  });
  impl_->wait_for_pool();
}

LoopbackServer::~LoopbackServer() { stop(); }

std::string LoopbackServer::origin() const {
  return std::string(scheme_ == Scheme::kHttps ? "https" : "http") + "://127.0.0.1:" +
         std::to_string(port_);
}

void LoopbackServer::on(std::string method, std::string path, Reply reply) {
  // The handler returns a copy each time, so one reply serves any number of requests.
  on(std::move(method), std::move(path),
     Handler([reply = std::move(reply)](const RecordedRequest&) { return reply; }));
}

// A second registration for the same method and path replaces the first. The path is compared
// exactly and without its query.
void LoopbackServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  for (Route& route : routes_) {
    if (route.method == method && route.path == path) {
      route.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

void LoopbackServer::otherwise(Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

std::vector<RecordedRequest> LoopbackServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::size_t LoopbackServer::closed_connections() const {
  std::lock_guard lock(mu_);
  return closed_;
}

// Counts from the server's start, not from this call; false means that the time ran out first.
bool LoopbackServer::wait_for_closed_connections(std::size_t count,
                                                 std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return closed_ >= count; });
}

// True when the full time has passed, false when the server is stopping. The wait releases mu_, so
// other requests go on meanwhile.
bool LoopbackServer::pause(std::chrono::milliseconds duration) const {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, duration, [&] { return stopping_.load(); });
}

void LoopbackServer::stop() {
  {
    std::lock_guard lock(mu_);
    // Set under mu_, so that a waiter cannot check the flag, miss the notification and then sleep
    // out its whole delay.
    stopping_ = true;
  }
  cv_.notify_all();
  // Makes a second call harmless, as when a test stops the server before the destructor does.
  if (thread_.joinable()) {
    // httplib ignores a stop that comes before its listener runs.
    while (!impl_->is_running() && !listener_done_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    impl_->stop();
    thread_.join();
  }
}

Reply LoopbackServer::dispatch(RecordedRequest request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    // Recorded before the handler runs, so a test can see a request whose reply is still held
    // back.
    requests_.push_back(request);
    for (const Route& route : routes_) {
      if (route.method == request.method && route.path == request.path) handler = route.handler;
    }
    if (!handler) handler = fallback_;
  }
  if (!handler) return Reply::text(404, "no route\n");
  // Runs on a copy and without mu_: a handler may be slow or call on() or requests(), which would
  // deadlock on the held mutex.
  return handler(request);
}

void LoopbackServer::connection_closed() {
  {
    std::lock_guard lock(mu_);
    ++closed_;
  }
  cv_.notify_all();
}

// Binds to port 0, so the system picks a free port, and never listens: connections are refused,
// and the port stays taken as long as the object lives.
RefusingPort::RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "RefusingPort: could not bind a loopback socket\n");
    std::abort();
  }
  port_ = ntohs(address.sin_port);
}

RefusingPort::~RefusingPort() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace kestro::test_support
