/*
 * Runs HTTP transfers on one thread around a libcurl multi handle. Other threads touch libcurl
 * only by queueing commands and waking the loop, which turns a submitted Transfer into an easy
 * handle, lets libcurl drive it, and removes it on completion, failure, time-out, abort or
 * shutdown. Header and body callbacks run on that same thread and copy what arrives into the part
 * of the Transfer guarded by its `mu`, from which the reader takes it. Each change the reader may
 * wait for follows one pattern: change the state and take the waiter out under `mu`, then complete
 * the waiter after unlocking. The first recorded end of a transfer, `done` or `error`, stands;
 * later ones leave it alone.
 */
#include "base/http/engine.h"
#include "base/text/ascii.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>

namespace kestro::http {

namespace {

std::once_flag g_init_once;
// Written once inside call_once and read only after global_init() returns, so it needs no lock. A
// failed initialisation is also kept: call_once counts the lambda as done because it returns
// normally, and each later start reports the same code.
CURLcode g_init_result = CURLE_FAILED_INIT;

}  // namespace

void global_init() {
  std::call_once(g_init_once, [] { g_init_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace detail {

namespace {

// Bytes the engine holds for a reader before it stops taking more from the network.
constexpr std::size_t kBufferLimit = 256 * 1024;

// The longest the engine thread sleeps without looking at its deadlines.
constexpr long kMaxPollMs = 1000;

using text::ascii_iequals;
constexpr auto trim = text::trim_spaces_and_tabs;

// Prefers libcurl's detailed text for this transfer; the buffer starts zeroed, so a leading NUL
// means nothing was written and the generic text for the code is used. Codes not listed in the
// switch, such as a refused connection or a failed name lookup, stay kNetwork.
Error error_from_curl(CURLcode code, const char* buffer) {
  std::string message = buffer[0] != '\0' ? std::string(buffer) : curl_easy_strerror(code);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
  ErrorKind kind = ErrorKind::kNetwork;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      kind = ErrorKind::kTimeout;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      kind = ErrorKind::kSchemeNotAllowed;
      break;
    case CURLE_URL_MALFORMAT:
      kind = ErrorKind::kInvalidRequest;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      kind = ErrorKind::kTls;
      break;
    default:
      break;
  }
  return Error{kind, std::move(message)};
}

Error shut_down_error() { return Error{ErrorKind::kCancelled, "The HTTP client was shut down"}; }

// Publishes the status and the fields of the final header block. `mu` held.
void publish_head_locked(Transfer& transfer, long status) KESTRO_REQUIRES(transfer.mu) {
  transfer.head_ready = true;
  // From here on on_header_line ignores further lines, so trailers cannot change the headers
  // already handed over.
  transfer.head_seen = true;
  transfer.status = static_cast<int>(status);
  transfer.headers = std::move(transfer.incoming_headers);
  transfer.incoming_headers.clear();
}

// Called once per header line, and builds up incoming_headers until the blank line that ends the
// block. Each path returns the full length, because libcurl takes any other count as a failure and
// ends the transfer.
size_t on_header_line(Transfer& transfer, std::string_view line) {
  const size_t length = line.size();
  transfer.last_heard = std::chrono::steady_clock::now();
  if (transfer.head_seen) return length;  // trailers after the body
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line opens a new block, so fields left from an earlier block of the same transfer
  // must not mix with it.
  if (line.starts_with("HTTP/")) {
    transfer.incoming_headers.clear();
    return length;
  }
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) {
      transfer.incoming_headers.clear();  // an interim reply such as 100 Continue
      return length;
    }
    std::unique_ptr<Waiter> waiter;
    {
      ThreadLock lock(transfer.mu);
      publish_head_locked(transfer, status);
      waiter = std::move(transfer.waiter);
    }
    notify(transfer, std::move(waiter));
    return length;
  }
  // A line that starts with a space or tab continues the previous field: "X: a" followed by "  b"
  // gives the value "a b". Without a previous field it falls through and is parsed as an ordinary
  // line.
  if ((line.front() == ' ' || line.front() == '\t') && !transfer.incoming_headers.empty()) {
    std::string& value = transfer.incoming_headers.back().value;
    const std::string_view more = trim(line);
    if (!more.empty()) {
      if (!value.empty()) value += ' ';
      value += more;
    }
    return length;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  transfer.incoming_headers.push_back(
      Header{std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
  return length;
}

extern "C" size_t on_header(char* data, size_t size, size_t count, void* user) {
  // An exception must not unwind through libcurl's C frames, so allocation failures and the like
  // are turned into a return value here and in on_body.
  try {
    return on_header_line(*static_cast<Transfer*>(user), std::string_view(data, size * count));
  } catch (...) {
    return 0;  // libcurl fails the transfer
  }
}

extern "C" size_t on_body(char* data, size_t size, size_t count, void* user) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  transfer.last_heard = std::chrono::steady_clock::now();
  try {
    std::unique_ptr<Waiter> waiter;
    {
      ThreadLock lock(transfer.mu);
      // Claiming the full length drops the bytes quietly; a shorter count would make libcurl
      // report a write error for a transfer that has already ended.
      if (transfer.error) return length;  // ended for the reader; the engine removes it next
      // Body bytes can only follow a head, so if no blank line published one, it is published now;
      // a reader never sees body bytes without a status.
      if (!transfer.head_seen) {
        long status = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
        publish_head_locked(transfer, status);
      }
      // The check comes before the append, so the buffer can pass the limit by one piece: with
      // 262,143 bytes held, a 16,384-byte piece is still taken and leaves 278,527. The piece
      // refused here is not lost, since libcurl keeps it and delivers it again after the resume;
      // appending it as well would duplicate it.
      if (transfer.body.size() >= kBufferLimit) {
        transfer.receive_paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      transfer.body.append(data, length);
      waiter = std::move(transfer.waiter);
    }
    notify(transfer, std::move(waiter));
    return length;
  } catch (...) {
    return 0;
  }
}

// The connection is made (or reused) and the request is about to go out: from here on the server's
// silence counts against the read time-out.
extern "C" int on_request_start(void* user, char*, char*, int, int) {
  Transfer& transfer = *static_cast<Transfer*>(user);
  transfer.sending = true;
  transfer.last_heard = std::chrono::steady_clock::now();
  return CURL_PREREQFUNC_OK;
}

// Builds the "host:port:address,address" form that CURLOPT_RESOLVE takes. Host h, port 443 and
// addresses A and ::1 give "h:443:A,[::1]"; the brackets keep the colons of an IPv6 address apart
// from the separators. check_pin has already ruled out separators inside the host.
std::string resolve_entry(const ResolvePin& pin) {
  std::string entry = pin.host + ":" + std::to_string(pin.port) + ":";
  for (std::size_t i = 0; i < pin.addresses.size(); ++i) {
    if (i > 0) entry += ',';
    const std::string& address = pin.addresses[i];
    entry += address.find(':') != std::string::npos ? "[" + address + "]" : address;
  }
  return entry;
}

// CURLOPT_OPENSOCKETFUNCTION behind ClientOptions::socket_gate.
curl_socket_t open_gated_socket(void* gate_data, curlsocktype, curl_sockaddr* address) {
  const auto& gate = *static_cast<const std::function<bool(std::string_view)>*>(gate_data);
  char text[INET6_ADDRSTRLEN] = {};
  const void* raw = nullptr;
  if (address->family == AF_INET) {
    raw = &reinterpret_cast<const sockaddr_in*>(&address->addr)->sin_addr;
  } else if (address->family == AF_INET6) {
    raw = &reinterpret_cast<const sockaddr_in6*>(&address->addr)->sin6_addr;
  }
  // Any family other than IPv4 and IPv6 leaves `raw` null and is refused, so no connection is
  // opened that the gate has not seen.
  if (raw == nullptr || inet_ntop(address->family, raw, text, sizeof text) == nullptr) {
    return CURL_SOCKET_BAD;
  }
  try {
    if (!gate(text)) return CURL_SOCKET_BAD;
  } catch (...) {
    return CURL_SOCKET_BAD;
  }
  // SOCK_CLOEXEC keeps the socket from being inherited by programs this process starts.
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

Result<void, Error> check_pin(const ResolvePin& pin) {
  auto bad = [](std::string what) { return http_err(ErrorKind::kClientSetup, std::move(what)); };
  if (pin.host.empty() || pin.port == 0 || pin.addresses.empty()) {
    return bad("A resolve pin needs a host, a port and at least one address");
  }
  // Colon and comma separate the parts of the entry resolve_entry builds, so a host containing one
  // would shift the port or the addresses. Spaces, control characters and non-ASCII bytes are
  // refused as well.
  for (char c : pin.host) {
    if (c == ':' || c == ',' || static_cast<unsigned char>(c) <= ' ' ||
        static_cast<unsigned char>(c) >= 0x7F) {
      return bad("A resolve pin's host is not a host name");
    }
  }
  for (const std::string& address : pin.addresses) {
    // Sized for the 16 bytes of an IPv6 address, which also holds the 4 of an IPv4 one. Only the
    // parse result matters; the bytes are discarded. Bracketed addresses fail here, as inet_pton
    // does not accept them.
    unsigned char buffer[sizeof(in6_addr)];
    if (inet_pton(AF_INET, address.c_str(), buffer) != 1 &&
        inet_pton(AF_INET6, address.c_str(), buffer) != 1) {
      return bad("A resolve pin's address is not an IP address");
    }
  }
  return {};
}

// Whether the transfer waits for its reader to make room: the server is not the one keeping quiet.
bool paused(Transfer& transfer) {
  ThreadLock lock(transfer.mu);
  return transfer.receive_paused;
}

}  // namespace

void notify(Transfer&, std::unique_ptr<Waiter> waiter) {
  if (waiter) waiter->complete();
}

namespace {

// Records how the transfer ended, unless it already has: a transfer cancelled by its reader keeps
// kCancelled even if libcurl reports a failure later. The waiter is handed back in either case,
// and is null when nobody waits. The caller must complete it after releasing `mu`.
std::unique_ptr<Waiter> end_locked(Transfer& transfer, Error error, bool drop_unread) KESTRO_REQUIRES(transfer.mu) {
  if (!transfer.error && !transfer.done) {
    transfer.error = std::move(error);
    if (drop_unread) {
      transfer.body.clear();
      transfer.body.shrink_to_fit();
    }
  }
  return std::move(transfer.waiter);
}

}  // namespace

std::unique_ptr<Waiter> fail_locked(Transfer& transfer, Error error) {
  return end_locked(transfer, std::move(error), /*drop_unread=*/true);
}

// The end of a transfer satisfies both kinds of wait, so a reader waiting for a head or for bytes
// that will never come is still woken.
bool ready_locked(const Transfer& transfer, Awaited awaited) {
  if (transfer.error || transfer.done) return true;
  return awaited == Awaited::kHead ? transfer.head_ready : !transfer.body.empty();
}

// Works in two steps because libcurl's handles belong to the engine thread: the reader gets its
// error immediately, while the teardown is only queued. If the transfer had already ended, its
// outcome stays and the queued abort merely frees what is left.
void cancel(const std::shared_ptr<Engine>& engine, const std::shared_ptr<Transfer>& transfer) {
  std::unique_ptr<Waiter> waiter;
  {
    ThreadLock lock(transfer->mu);
    waiter = fail_locked(*transfer, Error{ErrorKind::kCancelled, "The request was cancelled"});
  }
  notify(*transfer, std::move(waiter));
  engine->abort(transfer);
}

Engine::Engine(ClientOptions options) : options_(std::move(options)) {}

HttpResult<std::shared_ptr<Engine>> Engine::start(ClientOptions options) {
  global_init();
  if (g_init_result != CURLE_OK) {
    return http_err(ErrorKind::kClientSetup, std::string("libcurl could not be initialised: ") +
                                                 curl_easy_strerror(g_init_result));
  }
  for (const ResolvePin& pin : options.resolve) {
    auto checked = check_pin(pin);
    if (!checked) return Err{std::move(checked).error()};
  }
  // From here each early return destroys the engine, whose destructor copes with a null multi_, a
  // partly built resolve_list_ and a thread that never started.
  std::shared_ptr<Engine> engine(new Engine(std::move(options)));
  engine->multi_ = curl_multi_init();
  if (engine->multi_ == nullptr) {
    return http_err(ErrorKind::kClientSetup, "libcurl could not create a transfer set");
  }
  for (const ResolvePin& pin : engine->options_.resolve) {
    // On failure curl_slist_append returns null and leaves the old list intact, so the member is
    // overwritten only after the check; the destructor can then still free the entries added so
    // far.
    curl_slist* list = curl_slist_append(engine->resolve_list_, resolve_entry(pin).c_str());
    if (list == nullptr) return http_err(ErrorKind::kClientSetup, "Out of memory");
    engine->resolve_list_ = list;
  }
  try {
    // The thread starts last because run() uses multi_ and resolve_list_ without a lock. It gets a
    // raw pointer, so the thread itself does not keep the engine alive.
    engine->thread_ = std::thread([raw = engine.get()] { raw->run(); });
  } catch (const std::system_error& e) {
    return http_err(ErrorKind::kClientSetup,
                    std::string("The HTTP client thread could not start: ") + e.what());
  }
  pthread_setname_np(engine->thread_.native_handle(), "kestro-http");
  return engine;
}

Engine::~Engine() {
  shutdown();
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
  curl_slist_free_all(resolve_list_);
}

// Can run more than once: EngineOwner calls it, and ~Engine calls it again, when the thread is no
// longer joinable. stopped_ is set before the wake-up so that the woken loop finds it.
void Engine::shutdown() {
  {
    ThreadLock lock(mu_);
    stopped_ = true;
  }
  if (multi_ != nullptr) curl_multi_wakeup(multi_);
  if (thread_.joinable()) {
    // The last reference can only be dropped on the engine thread if a reader's coroutine frame
    // dies there; joining would then wait for itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void Engine::submit(std::shared_ptr<Transfer> transfer) {
  push(CommandKind::kSubmit, std::move(transfer));
}

void Engine::abort(std::shared_ptr<Transfer> transfer) {
  push(CommandKind::kAbort, std::move(transfer));
}

void Engine::resume(std::shared_ptr<Transfer> transfer) {
  push(CommandKind::kResume, std::move(transfer));
}

// Queues the command, or handles it here if the engine has stopped. After a stop only a submit
// needs an answer, because its reader would otherwise wait forever; aborts and resumes are
// dropped, since the loop ends its active transfers on the way out.
void Engine::push(CommandKind kind, std::shared_ptr<Transfer> transfer) {
  {
    ThreadLock lock(mu_);
    if (!stopped_) {
      commands_.push_back(Command{kind, transfer});
      // An empty pointer tells the code below that the command was queued; one still set means the
      // engine had stopped.
      transfer.reset();
    }
  }
  if (!transfer) {
    // Cuts the loop's poll short. If the loop is not polling at that moment, libcurl remembers the
    // wake-up and the next poll returns at once, so a command queued between the swap and the poll
    // is not left waiting.
    curl_multi_wakeup(multi_);
    return;
  }
  if (kind == CommandKind::kSubmit) {
    std::unique_ptr<Waiter> waiter;
    {
      ThreadLock lock(transfer->mu);
      waiter = fail_locked(*transfer, shut_down_error());
    }
    notify(*transfer, std::move(waiter));
  }
}

// Each pass takes the queued commands, lets libcurl work, collects finished transfers, applies the
// time-outs and then sleeps until something is due. The queue is swapped out whole so that `mu_`
// is not held during libcurl calls and callers of push() are not blocked by them.
void Engine::run() {
  for (;;) {
    std::deque<Command> commands;
    {
      ThreadLock lock(mu_);
      // Commands still queued at this point are left in commands_ and picked up after the loop.
      if (stopped_) break;
      commands.swap(commands_);
    }
    for (Command& command : commands) {
      switch (command.kind) {
        case CommandKind::kSubmit:
          begin(command.transfer);
          break;
        case CommandKind::kAbort:
          // A transfer that has finished, or was never begun, has a null `easy` and is not in
          // active_, so a late abort does nothing.
          if (active_.count(command.transfer->easy) != 0) remove(command.transfer);
          break;
        case CommandKind::kResume:
          if (command.transfer->easy != nullptr && active_.count(command.transfer->easy) != 0) {
            {
              // Both flags are cleared before curl_easy_pause, because on_body may run inside that
              // call and pause again. Clearing them afterwards would wipe the new pause, and the
              // transfer would look unpaused while libcurl held its bytes.
              ThreadLock lock(command.transfer->mu);
              command.transfer->receive_paused = false;
              command.transfer->resume_requested = false;
            }
            // Restarts the silence clock. With a read time-out of 60 s and a reader that was away
            // for 90 s, the transfer would otherwise count as expired in this same pass.
            command.transfer->last_heard = std::chrono::steady_clock::now();
            // May deliver the bytes libcurl held back, through on_body, right here.
            curl_easy_pause(command.transfer->easy, CURLPAUSE_CONT);
          }
          break;
      }
    }
    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      // The handle and result are passed as copies, since the message is no longer valid once
      // finish() has removed the handle from the multi handle.
      if (message->msg == CURLMSG_DONE) finish(message->easy_handle, message->data.result);
    }
    // Runs after the finished transfers are collected, so one that completed in this pass is gone
    // from active_ and is not reported as timed out.
    expire_deadlines();
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(poll_timeout_ms()), nullptr);
  }

  // Stopped: nothing more will be served.
  std::deque<Command> commands;
  {
    ThreadLock lock(mu_);
    commands.swap(commands_);
  }
  // Collected first because remove() erases from active_, which would invalidate an iteration over
  // it.
  std::vector<std::shared_ptr<Transfer>> ended;
  for (Command& command : commands) {
    if (command.kind == CommandKind::kSubmit) ended.push_back(command.transfer);
  }
  for (auto& [easy, transfer] : active_) ended.push_back(transfer);
  for (const auto& transfer : ended) {
    std::unique_ptr<Waiter> waiter;
    {
      ThreadLock lock(transfer->mu);
      waiter = fail_locked(*transfer, shut_down_error());
    }
    notify(*transfer, std::move(waiter));
    if (transfer->easy != nullptr) remove(transfer);
  }
}

// Sets up an easy handle from the request and the client options and adds it to the multi handle.
// The transfer enters active_ only once that has worked; each earlier failure frees what was made
// and reports to the reader.
void Engine::begin(const std::shared_ptr<Transfer>& transfer) {
  auto fail = [&](Error error) {
    std::unique_ptr<Waiter> waiter;
    {
      ThreadLock lock(transfer->mu);
      waiter = fail_locked(*transfer, std::move(error));
    }
    notify(*transfer, std::move(waiter));
  };
  {
    ThreadLock lock(transfer->mu);
    if (transfer->error) return;  // cancelled before it started
  }
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    fail(Error{ErrorKind::kClientSetup, "libcurl could not create a transfer"});
    return;
  }
  transfer->easy = easy;
  // libcurl does not copy the body, so it must outlive the handle. It does, as the request is
  // const and belongs to the Transfer, which active_ keeps alive.
  const Request& request = transfer->request;

  bool options_ok = true;
  // Collects failures in one flag that is checked once, before the transfer starts.
  // curl_easy_setopt is variadic, so each value must already have the exact type libcurl reads: 0L
  // and not 0 for a long option.
  auto set = [&](CURLoption option, auto value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) options_ok = false;
  };
  set(CURLOPT_URL, request.url.c_str());
  // A URL with a scheme outside this list fails with CURLE_UNSUPPORTED_PROTOCOL, which
  // error_from_curl reports as kSchemeNotAllowed.
  const char* schemes = request.schemes == Schemes::kHttpsOnly ? "https" : "http,https";
  set(CURLOPT_PROTOCOLS_STR, schemes);
  set(CURLOPT_REDIR_PROTOCOLS_STR, schemes);
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  // CURL_BLOB_COPY lets libcurl keep its own copy of the PEM text. Clearing CURLOPT_CAPATH stops
  // the default certificate directory from adding system authorities to the given ones.
  curl_blob trusted{};
  if (!options_.trusted_ca_pem.empty()) {
    trusted.data = const_cast<char*>(options_.trusted_ca_pem.data());
    trusted.len = options_.trusted_ca_pem.size();
    trusted.flags = CURL_BLOB_COPY;
    set(CURLOPT_CAINFO_BLOB, &trusted);
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  // The handle refers to the list without copying it. The engine owns the list, shares it among
  // its transfers and frees it only in its destructor.
  if (resolve_list_ != nullptr) set(CURLOPT_RESOLVE, resolve_list_);
  if (options_.socket_gate) {
    set(CURLOPT_OPENSOCKETFUNCTION, &open_gated_socket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(const_cast<std::function<bool(std::string_view)>*>(
                                    options_.socket_gate.get())));
  }
  // Unless told otherwise, libcurl picks up a proxy from environment variables such as
  // https_proxy. The "*" exempts every host from proxying.
  if (request.proxy == Proxy::kOff) {
    set(CURLOPT_PROXY, "");
    set(CURLOPT_NOPROXY, "*");
  }
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_ERRORBUFFER, transfer->error_buffer);
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(transfer.get()));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(transfer.get()));
  set(CURLOPT_PREREQFUNCTION, &on_request_start);
  set(CURLOPT_PREREQDATA, static_cast<void*>(transfer.get()));

  bool sends_body = false;
  // HEAD needs CURLOPT_NOBODY: with only the method word changed, libcurl would wait for a body
  // that never comes. A body set on a HEAD request is not sent.
  if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (request.method == "GET" && request.body.empty()) {
    set(CURLOPT_HTTPGET, 1L);
  } else {
    // A POST goes through here even when empty, so it is sent with a length of 0. Any other method
    // does so only with a body: a DELETE without one just gets its method word replaced below.
    if (!request.body.empty() || request.method == "POST") {
      sends_body = true;
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      set(CURLOPT_POSTFIELDS, request.body.data());
    }
    // CURLOPT_POSTFIELDS already implies POST; for other methods this changes only the word on the
    // request line. A PUT with a body is thus sent like a POST that says PUT.
    if (request.method != "POST") set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  bool has_content_type = false;
  bool has_expect = false;
  auto append = [&](const std::string& line) {
    // As with the resolve list, a failed append leaves the old list valid, and it stays in
    // header_list for remove() to free.
    curl_slist* list = curl_slist_append(transfer->header_list, line.c_str());
    if (list == nullptr) {
      options_ok = false;
      return;
    }
    transfer->header_list = list;
  };
  for (const Header& header : request.headers) {
    has_content_type = has_content_type || ascii_iequals(header.name, "Content-Type");
    has_expect = has_expect || ascii_iequals(header.name, "Expect");
    const std::string_view value = trim(header.value);
    // libcurl reads "Name:" with nothing after it as "do not send Name"; "Name;" sends it empty.
    append(value.empty() ? header.name + ";" : header.name + ": " + std::string(value));
  }
  // libcurl would add a form content type to a body the caller did not label, and an
  // "Expect: 100-continue" round trip to larger bodies.
  if (sends_body && !has_content_type) append("Content-Type:");
  if (!has_expect) append("Expect:");
  set(CURLOPT_HTTPHEADER, transfer->header_list);

  if (!options_ok) {
    // The handle is not in active_ yet, so remove() skips the multi handle and only frees the easy
    // handle and the header list.
    remove(transfer);
    fail(Error{ErrorKind::kClientSetup, "libcurl refused a transfer option"});
    return;
  }
  if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
    remove(transfer);
    fail(Error{ErrorKind::kClientSetup, "libcurl could not start the transfer"});
    return;
  }
  // This reference keeps the Transfer alive while libcurl holds raw pointers to it for the
  // callbacks, the error buffer and the body.
  active_.emplace(easy, transfer);
  // The request's own time-out replaces the client's, whether shorter or longer: 5 s on the
  // request beats 150 s on the client. The clock starts here, so time spent in the command queue
  // does not count.
  const auto timeout = request.timeout ? request.timeout : options_.timeout;
  if (timeout) transfer->deadline = std::chrono::steady_clock::now() + *timeout;
}

void Engine::finish(CURL* easy, CURLcode result) {
  auto it = active_.find(easy);
  if (it == active_.end()) return;
  // A copy, because remove() erases the map entry and may drop the last other reference while the
  // waiter is still to be completed.
  std::shared_ptr<Transfer> transfer = it->second;
  std::unique_ptr<Waiter> waiter;
  {
    ThreadLock lock(transfer->mu);
    if (result == CURLE_OK) {
      // A transfer can succeed without on_header_line having published a head; the reader then
      // still gets the status libcurl knows.
      if (!transfer->head_seen) {
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        publish_head_locked(*transfer, status);
      }
      if (!transfer->error) transfer->done = true;
      waiter = std::move(transfer->waiter);
    } else {
      // Bytes that arrived before the failure are still handed to the reader, then the error.
      waiter = end_locked(*transfer, error_from_curl(result, transfer->error_buffer),
                          /*drop_unread=*/false);
    }
  }
  remove(transfer);
  notify(*transfer, std::move(waiter));
}

// Applies the whole-request deadline first, then the read time-out, so the deadline's message wins
// when both have passed. With a 30 s read time-out and the last bytes at 10 s, the transfer
// expires at 40 s even if its deadline is at 150 s. A paused transfer is spared the read time-out
// but not the deadline. Unread bytes are dropped, unlike after a network failure.
void Engine::expire_deadlines() {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::pair<std::shared_ptr<Transfer>, Error>> expired;
  for (const auto& [easy, transfer] : active_) {
    if (transfer->deadline && *transfer->deadline <= now) {
      const auto timeout = transfer->request.timeout ? transfer->request.timeout : options_.timeout;
      expired.emplace_back(transfer, Error{ErrorKind::kTimeout, "The request did not finish within " +
                                                                    std::to_string(timeout->count()) + " ms"});
    } else if (options_.read_timeout && transfer->sending && transfer->last_heard + *options_.read_timeout <= now &&
               !paused(*transfer)) {
      expired.emplace_back(transfer, Error{ErrorKind::kTimeout, "No part of the reply arrived within " +
                                                                    std::to_string(options_.read_timeout->count()) +
                                                                    " ms"});
    }
  }
  for (auto& [transfer, error] : expired) {
    std::unique_ptr<Waiter> waiter;
    {
      ThreadLock lock(transfer->mu);
      waiter = fail_locked(*transfer, std::move(error));
    }
    remove(transfer);
    notify(*transfer, std::move(waiter));
  }
}

// Frees a transfer's libcurl resources, on the engine thread only. Calling it again does nothing,
// as `easy` is null by then. Pass a pointer held outside active_: the erase destroys the map's own
// copy, and the transfer is still used afterwards.
void Engine::remove(const std::shared_ptr<Transfer>& transfer) {
  if (transfer->easy == nullptr) return;
  if (active_.erase(transfer->easy) != 0) curl_multi_remove_handle(multi_, transfer->easy);
  // The order matters: the handle leaves the multi handle before its cleanup, and the header list
  // it refers to is freed only after it.
  curl_easy_cleanup(transfer->easy);
  transfer->easy = nullptr;
  curl_slist_free_all(transfer->header_list);
  transfer->header_list = nullptr;
}

// The earliest of the 1000 ms cap, libcurl's own timer and the transfers' time-outs. With libcurl
// due in 300 ms and a deadline in 120 ms, the loop sleeps 120 ms.
long Engine::poll_timeout_ms() const {
  long wait = kMaxPollMs;
  long curl_wait = -1;
  curl_multi_timeout(multi_, &curl_wait);
  // libcurl reports -1 when it has no timer set; taken into the minimum, that would override every
  // real limit.
  if (curl_wait >= 0) wait = std::min(wait, curl_wait);
  const auto now = std::chrono::steady_clock::now();
  auto until = [&](std::chrono::steady_clock::time_point at) {
    // Rounds up: 0.4 ms left becomes 1, where rounding down to 0 would keep the loop spinning
    // until the deadline passed. A time already past gives 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
    wait = std::min(wait, std::max<long>(0, static_cast<long>(left)));
  };
  for (const auto& [easy, transfer] : active_) {
    if (transfer->deadline) until(*transfer->deadline);
    // A paused transfer is left out because expire_deadlines() would not end it: once its read
    // time-out had passed, the wait would be 0 on each pass and the loop would spin.
    if (options_.read_timeout && transfer->sending && !paused(*transfer)) {
      until(transfer->last_heard + *options_.read_timeout);
    }
  }
  return wait;
}

}  // namespace detail
}  // namespace kestro::http
