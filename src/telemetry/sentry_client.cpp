/*
 * Turns captured events, attachments and session updates into envelopes and posts them from one
 * background thread. Capturing threads merge the client's scope into an event under mutex_, run
 * the hooks without it, and pass the result to enqueue, which starts the worker on first use. The
 * worker pops one envelope at a time; deliver leaves out the items whose category is paused, posts
 * the rest on a private event loop and records new pauses from the reply. The worker and flush
 * callers wait on the same condition variable, changed_. Shutdown depends on its order: end the
 * session, flush, mark stopping, abandon the transport, join.
 */
#include "src/telemetry/sentry_client.h"

#include <elf.h>
#include <link.h>
#include <pthread.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <random>
#include <utility>

#include "base/codec/hex.h"
#include "base/json/json.h"
#include "base/text/ascii.h"
#include "base/time/rfc3339.h"
#include "base/url/url.h"

namespace kestro::telemetry {
namespace {

constexpr std::string_view kInvalidDsn = "DSN_INVALID: ";
constexpr std::string_view kEnvelopeType = "application/x-sentry-envelope";
// Reply bodies are read (so the connection can be reused) but never looked at beyond this.
constexpr std::size_t kMaxReplyBody = 64 * 1024;
constexpr std::chrono::seconds kDefaultRetryAfter{60};
// Categories are matched as exact strings: rate_limited looks these up in paused_until_, whose
// keys come from the reply header, so the spelling has to match the service's.
constexpr std::string_view kErrorCategory = "error";
constexpr std::string_view kSessionCategory = "session";
constexpr std::string_view kAttachmentCategory = "attachment";

// Empty text fails, so a DSN path that ends in a slash has no project id. Signs fail too, which
// keeps negative pauses out of whole_seconds.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Returns at least one part even for empty text, so callers may read element 0 unchecked. Empty
// parts are kept: "a,,b" gives "a", "" and "b". The parts are views into the text and must not
// outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::optional<std::chrono::seconds> whole_seconds(std::string_view text) {
  const std::string value(text::trim_spaces_and_tabs(text));
  // "60" or "60.0": fractions are rounded up so that a pause is never cut short.
  const std::size_t dot = value.find('.');
  const std::string_view whole = std::string_view(value).substr(0, dot);
  // Nine digits at most keeps stoll in range, and also the later conversion to nanoseconds:
  // 999,999,999 s is just under 10^18 ns, which fits in 64 bits.
  if (!all_digits(whole) || whole.size() > 9) return std::nullopt;
  std::int64_t seconds = std::stoll(std::string(whole));
  if (dot != std::string::npos) {
    const std::string_view fraction = std::string_view(value).substr(dot + 1);
    // A bare trailing dot passes, so "60." is 60 s. "60.2" becomes 61 s, while ".5" has already
    // failed for want of whole digits.
    if (!fraction.empty() && !all_digits(fraction)) return std::nullopt;
    if (fraction.find_first_not_of('0') != std::string_view::npos) ++seconds;
  }
  return std::chrono::seconds{seconds};
}

// ---- loaded images

// The GNU build id among the notes of one PT_NOTE segment, or empty.
std::string build_id_in_notes(const char* notes, std::size_t size) {
  // Rounds up to a multiple of four, the padding of note names and descriptors: 4 stays 4, 5
  // becomes 8.
  constexpr auto align4 = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
  std::size_t at = 0;
  while (at + sizeof(ElfW(Nhdr)) <= size) {
    const auto* header = reinterpret_cast<const ElfW(Nhdr)*>(notes + at);
    const std::size_t name_at = at + sizeof(ElfW(Nhdr));
    // For a GNU build id the 12-byte header and the 4-byte name put the descriptor 16 bytes into
    // the note; with a 20-byte id the next note starts at 36.
    const std::size_t desc_at = name_at + align4(header->n_namesz);
    const std::size_t next = desc_at + align4(header->n_descsz);
    // Has to come before the name is read: a padded name ends at desc_at, so this check also
    // bounds the comparison below. A note that runs past the segment ends the search with no id.
    if (desc_at > size || desc_at + header->n_descsz > size) return {};
    // The stored name includes its terminating NUL. The explicit length of 4 keeps that byte in
    // the comparison, where a plain literal would stop before it.
    if (header->n_type == NT_GNU_BUILD_ID && header->n_namesz == 4 &&
        std::string_view(notes + name_at, 4) == std::string_view("GNU\0", 4)) {
      return std::string(notes + desc_at, header->n_descsz);
    }
    at = next;
  }
  return {};
}

// The protocol's debug id of an ELF build id: its first 16 bytes (zero-padded) read as a GUID
// whose first three fields are little-endian.
std::string debug_id_of(std::string_view build_id) {
  codec::Uuid::Bytes bytes{};
  std::copy_n(build_id.begin(), std::min<std::size_t>(16, build_id.size()), bytes.begin());
  // Only the first three fields are swapped: an id starting 01 02 03 04 05 06 07 08 becomes 04 03
  // 02 01, 06 05, 08 07, and the last eight bytes keep their order.
  std::reverse(bytes.begin(), bytes.begin() + 4);
  std::reverse(bytes.begin() + 4, bytes.begin() + 6);
  std::reverse(bytes.begin() + 6, bytes.begin() + 8);
  return codec::Uuid(bytes).to_string();
}

// Callback for dl_iterate_phdr, run once per loaded object; `out` is the JSON array of
// elf_debug_images. It returns 0 even for an object it skips, because any other value would end
// the iteration.
int collect_image(dl_phdr_info* info, std::size_t, void* out) {
  // Starts at the largest address so that an object without a PT_LOAD segment ends with highest <=
  // lowest and is skipped below.
  ElfW(Addr) lowest = ~ElfW(Addr){0};
  ElfW(Addr) highest = 0;
  std::string build_id;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type == PT_LOAD) {
      lowest = std::min(lowest, segment.p_vaddr);
      // Uses the size in memory, not in the file, so zero-filled data counts. Segments at 0x0
      // (0x1000 long) and 0x2000 (0x500 long) give an image size of 0x2500, gap included.
      highest = std::max(highest, segment.p_vaddr + segment.p_memsz);
    } else if (segment.p_type == PT_NOTE && build_id.empty()) {
      // Segment addresses are relative to the load address, so dlpi_addr is added before the notes
      // are read straight from memory.
      build_id = build_id_in_notes(reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr),
                                   segment.p_memsz);
    }
  }
  // Both debug_id and code_id are derived from the build id, so an image without one could not be
  // identified and is left out.
  if (highest <= lowest || build_id.empty()) return 0;

  std::string file = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (file.empty()) {
    // The program itself is listed without a name.
    std::error_code ignored;
    // The error_code overload turns a failed read into an empty path instead of an exception; the
    // image is then still listed, with an empty code_file.
    file = std::filesystem::read_symlink("/proc/self/exe", ignored).string();
  }
  // Room for "0x", the 16 hex digits of a 64-bit address and the terminating NUL.
  char address[2 + 16 + 1];
  std::snprintf(address, sizeof address, "0x%" PRIxPTR,
                static_cast<std::uintptr_t>(info->dlpi_addr + lowest));
  json::Value image = json::Value::object();
  image["type"] = "elf";
  image["code_file"] = file;
  image["image_addr"] = address;
  image["image_size"] = static_cast<std::uint64_t>(highest - lowest);
  image["debug_id"] = debug_id_of(build_id);
  image["code_id"] = codec::to_hex(build_id);
  static_cast<json::Value*>(out)->push_back(std::move(image));
  return 0;
}

// ---- delivery

struct Reply {
  int status = 0;  // 0: no reply
  std::optional<std::string> retry_after;
  std::optional<std::string> rate_limits;
};

// Takes both arguments by value so that the coroutine frame owns them while it is suspended. A
// failed send returns the default Reply, whose status 0 makes deliver record no pause.
asio::awaitable<Reply> send_envelope(http::Client client, http::Request request) {
  Reply reply;
  // Named first: the GCC 12 rules at the top of base/async/task.h.
  auto sending = client.send(std::move(request));
  auto response = co_await std::move(sending);
  if (!response) co_return reply;
  reply.status = response->status();
  if (auto value = response->header("Retry-After")) reply.retry_after = std::string(*value);
  if (auto value = response->header("X-Sentry-Rate-Limits")) reply.rate_limits = std::string(*value);
  // The outcome of the read is ignored because the status and headers are already copied into the
  // reply.
  auto reading = response->read_all(kMaxReplyBody);
  (void)co_await std::move(reading);
  co_return reply;
}

// One envelope item: a header line, the payload, a newline. The length counts payload bytes, so an
// attachment may itself contain newlines; the payload {} gets length 2.
std::string item_bytes(const std::string& type, const json::Value& extra, const std::string& payload) {
  json::Value header = json::Value::object();
  header["type"] = type;
  header["length"] = payload.size();
  for (auto it = extra.begin(); it != extra.end(); ++it) header[it.key()] = it.value();
  return json::write_compact(header) + "\n" + payload + "\n";
}

}  // namespace

struct SentryClient::Transport {
  asio::io_context io{1};
  // Needed besides io.stop(), because deliver calls restart() before it runs the loop and would
  // erase a stop that came earlier.
  std::atomic<bool> abandon{false};

  // Any thread: gives up on the envelope in flight.
  void abandon_now() {
    // The flag is set before the stop. If deliver's restart() erases the stop, its later load sees
    // the flag; if that load still reads false, the stop comes after the restart and ends run().
    abandon.store(true);
    io.stop();
  }
};

// ---- DSN

std::string Dsn::envelope_url() const {
  // With path_prefix "/sub" and project 42 the path is /sub/api/42/envelope/. The public key is
  // not part of the URL; it goes into the auth header.
  return origin + path_prefix + "/api/" + project_id + "/envelope/";
}

std::string Dsn::auth_header() const {
  return "Sentry sentry_version=7, sentry_key=" + public_key + ", sentry_client=" + std::string(kClientName) +
         "/" + std::string(kClientVersion);
}

Result<Dsn> parse_dsn(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed.ok()) return Err(std::string(kInvalidDsn) + parsed.error());
  const url::Url& address = *parsed;
  if (address.scheme() != "https") return Err(std::string(kInvalidDsn) + "not an https URL");
  if (address.username().empty()) return Err(std::string(kInvalidDsn) + "no public key");
  if (address.hostname().empty()) return Err(std::string(kInvalidDsn) + "no host");
  const std::string path = address.path();
  const std::size_t last = path.rfind('/');
  // When there is no slash, last is npos and last + 1 wraps to 0, so substr stays valid and the
  // check below rejects the path.
  const std::string_view project = std::string_view(path).substr(last + 1);
  if (last == std::string::npos || !all_digits(project)) {
    return Err(std::string(kInvalidDsn) + "no project id");
  }
  Dsn dsn;
  dsn.public_key = address.username();
  dsn.origin = address.origin();
  // "/sub/42" gives the prefix "/sub" and project 42; "/42" gives an empty prefix.
  dsn.path_prefix = path.substr(0, last);
  dsn.project_id = std::string(project);
  // The key travels in a header: anything but a plain token would be refused there.
  if (!http::is_header_value(dsn.public_key)) return Err(std::string(kInvalidDsn) + "unusable public key");
  return dsn;
}

json::Value elf_debug_images() {
  json::Value images = json::Value::array();
  dl_iterate_phdr(collect_image, &images);
  return images;
}

std::chrono::seconds retry_after_seconds(std::optional<std::string_view> value) {
  if (!value) return kDefaultRetryAfter;
  return whole_seconds(*value).value_or(kDefaultRetryAfter);
}

// "60:error;session:org, 10::key" yields two limits: 60 s for error and session, and 10 s with no
// categories, which deliver takes as a pause of everything. Fields after the categories are
// ignored.
std::vector<RateLimit> parse_rate_limits(std::string_view header) {
  // "<seconds>:<category>;<category>...:<scope>[:<reason>...]", quotas separated by commas.
  std::vector<RateLimit> limits;
  for (std::string_view quota : split(header, ',')) {
    const std::vector<std::string_view> fields = split(quota, ':');
    const std::optional<std::chrono::seconds> seconds = whole_seconds(fields[0]);
    // Unreadable seconds discard only this quota; the others in the header still count.
    if (!seconds) continue;
    RateLimit limit;
    limit.retry_after = *seconds;
    if (fields.size() > 1) {
      for (std::string_view category : split(fields[1], ';')) {
        std::string name(text::trim_spaces_and_tabs(category));
        if (!name.empty()) limit.categories.push_back(std::move(name));
      }
    }
    limits.push_back(std::move(limit));
  }
  return limits;
}

// ---- the client

SentryClient::SentryClient(SentryOptions options)
    : options_(std::move(options)), transport_(std::make_unique<Transport>()) {
  auto dsn = parse_dsn(options_.dsn);
  // A parse error is not kept: dsn_ stays empty, is_active() is false, and nothing gets queued.
  if (dsn.ok()) dsn_ = std::move(dsn).value();
  if (!is_active() || !options_.auto_session_tracking) return;

  Envelope envelope;
  {
    ThreadLock lock(mutex_);
    // The wall time is for the reported timestamps, the monotonic time for the duration, which
    // clock adjustments must not distort.
    session_ = Session{codec::Uuid::v4(), options_.clock->wall(), options_.clock->monotonic()};
    envelope.items.push_back(session_item(*session_, SessionEnd::kRunning));
  }
  // Called after the lock is released because enqueue takes mutex_ itself.
  enqueue(std::move(envelope));
}

SentryClient::~SentryClient() {
  // Comes first so that the final session update is in the queue when flush starts to wait.
  end_session();
  {
    ThreadLock lock(mutex_);
    // The worker starts with the first accepted envelope, so without one there is nothing to flush
    // or join.
    if (!worker_.joinable()) return;
  }
  flush(options_.shutdown_timeout);
  {
    ThreadLock lock(mutex_);
    // From here on enqueue counts and refuses new envelopes, and the worker returns once it finds
    // the queue empty, which the clear below ensures.
    stopping_ = true;
    dropped_ += queue_.size();
    queue_.clear();
  }
  transport_->abandon_now();
  changed_.notify_all();
  // Joined without holding mutex_, since the worker needs it to clear in_flight_ and to see
  // stopping_.
  worker_.join();
}

void SentryClient::set_tag(std::string_view key, std::string_view value) {
  ThreadLock lock(mutex_);
  tags_[std::string(key)] = std::string(value);
}

// Reaches later events as user.id, unless the event brings its own user, and later session updates
// as "did".
void SentryClient::set_user(const ReportUser& user) {
  ThreadLock lock(mutex_);
  user_ = user;
}

void SentryClient::set_context(std::string_view key, json::Value value) {
  ThreadLock lock(mutex_);
  contexts_[std::string(key)] = std::move(value);
}

void SentryClient::remove_tag(std::string_view key) {
  ThreadLock lock(mutex_);
  tags_.erase(std::string(key));
}

void SentryClient::clear_user() {
  ThreadLock lock(mutex_);
  user_.reset();
}

void SentryClient::set_extra(std::string_view key, json::Value value) {
  ThreadLock lock(mutex_);
  extras_[std::string(key)] = std::move(value);
}

void SentryClient::remove_extra(std::string_view key) {
  ThreadLock lock(mutex_);
  extras_.erase(std::string(key));
}

// Counts whole envelopes. One that loses some items to a pause but is still sent does not count,
// nor does one whose request fails.
std::size_t SentryClient::dropped_envelopes() const {
  ThreadLock lock(mutex_);
  return dropped_;
}

bool SentryClient::sampled_in() {
  if (options_.sample_rate >= 1.0) return true;
  if (options_.sample_rate <= 0.0) return false;
  // One generator per thread, so drawing needs no lock. With a rate of 0.25, draws from 0 up to
  // but not including 0.25 pass.
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator) < options_.sample_rate;
}

void SentryClient::add_breadcrumb(Breadcrumb breadcrumb) {
  if (!is_active()) return;
  std::optional<Breadcrumb> kept =
      options_.before_breadcrumb ? options_.before_breadcrumb(std::move(breadcrumb)) : std::move(breadcrumb);
  if (!kept) return;
  ThreadLock lock(mutex_);
  // The oldest breadcrumbs make room for new ones; with max_breadcrumbs at 0 the new one is
  // removed again at once.
  breadcrumbs_.push_back(std::move(*kept));
  while (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.pop_front();
}

void SentryClient::capture_event(Event event, const EventScope& scope) {
  if (!is_active()) return;
  const bool is_error = event.level == Level::error || event.level == Level::fatal;
  std::optional<Item> session_update;
  {
    ThreadLock lock(mutex_);
    // The client's scope first, then the event's own values, then the scope of this one event.
    json::Value tags = tags_;
    // Later writes win: if the client, the event and the scope all set the same tag, the scope's
    // value is sent.
    for (auto it = event.tags.begin(); it != event.tags.end(); ++it) tags[it.key()] = it.value();
    for (auto it = scope.tags.begin(); it != scope.tags.end(); ++it) tags[it.key()] = it.value();
    event.tags = std::move(tags);
    if (!scope.fingerprint.empty()) event.fingerprint = scope.fingerprint;
    for (auto it = contexts_.begin(); it != contexts_.end(); ++it) {
      // Client contexts only fill gaps, whereas the scope's contexts below overwrite whatever is
      // there, the event's own included.
      if (!event.contexts.contains(it.key())) event.contexts[it.key()] = it.value();
    }
    for (auto it = scope.contexts.begin(); it != scope.contexts.end(); ++it) {
      event.contexts[it.key()] = it.value();
    }
    if (!extras_.empty()) {
      // Indexing creates a null member when "extra" is absent, so the object check below covers
      // both a missing and a non-object value.
      json::Value& extra = event.other["extra"];
      if (!extra.is_object()) extra = json::Value::object();
      for (auto it = extras_.begin(); it != extras_.end(); ++it) {
        if (!extra.contains(it.key())) extra[it.key()] = it.value();
      }
    }
    if (user_ && !event.other.contains("user")) event.other["user"] = json::Value{{"id", user_->id}};
    if (!breadcrumbs_.empty() && !event.other.contains("breadcrumbs")) {
      // Breadcrumbs are copied, not consumed, so later events carry them again until newer ones
      // push them out.
      json::Value values = json::Value::array();
      for (const Breadcrumb& breadcrumb : breadcrumbs_) values.push_back(to_json(breadcrumb));
      event.other["breadcrumbs"] = json::Value{{"values", std::move(values)}};
    }
    // An error makes the running session an errored one, whether or not the event is sent.
    if (is_error && session_) {
      ++session_->errors;
      // Built under the same lock as the increment, so that the error count and the first-update
      // flag stay consistent between capturing threads.
      session_update = session_item(*session_, SessionEnd::kRunning);
    }
  }
  if (!event.other.contains("event_id")) event.other["event_id"] = codec::Uuid::v4().to_simple_string();
  if (!event.other.contains("timestamp")) event.other["timestamp"] = time::format_rfc3339(options_.clock->wall());
  if (!event.other.contains("platform")) event.other["platform"] = "native";
  if (!options_.release.empty() && !event.other.contains("release")) event.other["release"] = options_.release;
  if (!options_.environment.empty() && !event.other.contains("environment")) {
    event.other["environment"] = options_.environment;
  }
  if (!event.other.contains("sdk")) {
    event.other["sdk"] = json::Value{{"name", kClientName}, {"version", kClientVersion}};
  }

  Envelope envelope;
  std::optional<Event> sent;
  // Sampling comes before the hook, so before_send does not run for an event that is sampled out.
  // Either way of dropping the event leaves the session update to be sent.
  if (sampled_in()) sent = options_.before_send ? options_.before_send(std::move(event)) : std::move(event);
  if (sent) {
    Result<json::Value> body = to_json(*sent);
    if (body.ok()) {
      // Read from the final body because before_send may have changed or removed the id.
      if (auto id = body->find("event_id"); id != body->end() && id->is_string()) {
        envelope.event_id = id->get<std::string>();
      }
      envelope.items.push_back(Item{"event", std::string(kErrorCategory), json::write_compact(*body), json::Value::object()});
      // Attachments go only with an event that was serialized; if it is dropped or fails to
      // convert, they are left out as well.
      for (const Attachment& attachment : scope.attachments) {
        json::Value header = json::Value::object();
        header["filename"] = attachment.filename;
        header["attachment_type"] = attachment.attachment_type;
        header["content_type"] = attachment.content_type;
        envelope.items.push_back(Item{"attachment", std::string(kAttachmentCategory), attachment.bytes, std::move(header)});
      }
    }
  }
  // Shares the event's envelope and so takes no queue slot of its own.
  if (session_update) envelope.items.push_back(std::move(*session_update));
  if (!envelope.items.empty()) enqueue(std::move(envelope));
}

void SentryClient::end_session() {
  Envelope envelope;
  {
    ThreadLock lock(mutex_);
    if (!session_) return;
    envelope.items.push_back(session_item(*session_, SessionEnd::kExited));
    // Cleared under the lock that built the final update, so a second call, such as the
    // destructor's, finds no session and queues nothing.
    session_.reset();
  }
  enqueue(std::move(envelope));
}

SentryClient::Item SentryClient::session_item(Session& session, SessionEnd end) {
  json::Value update = json::Value::object();
  update["sid"] = session.sid.to_string();
  if (user_) update["did"] = user_->id;
  update["init"] = session.init;
  update["started"] = time::format_rfc3339(session.started);
  update["timestamp"] = time::format_rfc3339(options_.clock->wall());
  update["status"] = end == SessionEnd::kExited ? "exited" : "ok";
  update["errors"] = session.errors;
  if (end == SessionEnd::kExited) {
    // Fractional seconds: 1,500 ms is reported as 1.5.
    update["duration"] =
        std::chrono::duration<double>(options_.clock->monotonic() - session.started_monotonic).count();
  }
  json::Value attributes = json::Value::object();
  attributes["release"] = options_.release;
  if (!options_.environment.empty()) attributes["environment"] = options_.environment;
  update["attrs"] = std::move(attributes);
  // Only the first update built carries init as true, so the caller has to queue what it gets.
  session.init = false;
  return Item{"session", std::string(kSessionCategory), json::write_compact(update), json::Value::object()};
}

void SentryClient::enqueue(Envelope envelope) {
  {
    ThreadLock lock(mutex_);
    if (stopping_ || queue_.size() >= options_.queue_capacity) {
      ++dropped_;
      return;
    }
    queue_.push_back(std::move(envelope));
    // Started under mutex_, so two threads queuing at once cannot both create a worker.
    if (!worker_.joinable()) worker_ = std::thread([this] { run_worker(); });
  }
  // Wakes all waiters, because a single notification could go to a flush caller and leave the
  // worker asleep.
  changed_.notify_all();
}

bool SentryClient::flush(std::chrono::milliseconds timeout) {
  // Fixed once, so repeated wake-ups do not extend the wait. Envelopes queued meanwhile by other
  // threads are waited for too.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  ThreadLock lock(mutex_);
  while (!queue_.empty() || in_flight_) {
    if (!lock.wait_until(changed_, deadline)) return queue_.empty() && !in_flight_;
  }
  return true;
}

void SentryClient::run_worker() {
  // Linux limits thread names to 15 characters; this one has 14.
  pthread_setname_np(pthread_self(), "kestro-reports");
  std::optional<http::Client> client;
  // If no client can be made, the loop still runs and deliver counts each envelope as dropped, so
  // the queue empties and flush can finish.
  if (auto created = http::client_for(options_.http); created.ok()) client = std::move(created).value();
  for (;;) {
    Envelope envelope;
    {
      ThreadLock lock(mutex_);
      while (!stopping_ && queue_.empty()) lock.wait(changed_);
      if (queue_.empty()) return;
      envelope = std::move(queue_.front());
      queue_.pop_front();
      // Set in the same locked section as the pop; otherwise flush could see an empty queue and
      // return before this envelope was sent.
      in_flight_ = true;
    }
    deliver(std::move(envelope), client ? &*client : nullptr);
    {
      ThreadLock lock(mutex_);
      in_flight_ = false;
    }
    changed_.notify_all();
  }
}

bool SentryClient::rate_limited(std::string_view category) {
  const std::chrono::nanoseconds now = options_.clock->monotonic();
  // The empty key holds a pause of all categories, so it is checked as well as the item's own.
  for (const std::string& key : {std::string(), std::string(category)}) {
    auto it = paused_until_.find(key);
    if (it != paused_until_.end() && now < it->second) return true;
  }
  return false;
}

void SentryClient::deliver(Envelope envelope, http::Client* client) {
  std::string body;
  {
    ThreadLock lock(mutex_);
    for (auto item = envelope.items.begin(); item != envelope.items.end();) {
      // Checked at delivery rather than when queuing, so a pause learned from one reply also
      // applies to envelopes already waiting.
      item = rate_limited(item->category) ? envelope.items.erase(item) : std::next(item);
    }
    if (envelope.items.empty() || client == nullptr) {
      ++dropped_;
      return;
    }
  }
  json::Value header = json::Value::object();
  if (envelope.event_id) header["event_id"] = *envelope.event_id;
  header["sent_at"] = time::format_rfc3339(options_.clock->wall());
  body = json::write_compact(header) + "\n";
  for (const Item& item : envelope.items) body += item_bytes(item.type, item.header, item.payload);

  http::Request request;
  request.method = "POST";
  // dsn_ is set here because only an active client queues anything: capture_event returns early
  // otherwise, and a session starts only with a valid DSN.
  request.url = dsn_->envelope_url();
  request.headers = {{"Content-Type", std::string(kEnvelopeType)},
                     {"X-Sentry-Auth", dsn_->auth_header()},
                     {"User-Agent", std::string(kClientName) + "/" + std::string(kClientVersion)}};
  request.body = std::move(body);
  request.proxy = options_.proxy;
  request.timeout = options_.request_timeout;

  Transport& transport = *transport_;
  Reply reply;
  bool done = false;
  asio::cancellation_signal cancel;
  auto completed = [&reply, &done](std::exception_ptr failure, Reply result) {
    // On an exception the reply keeps status 0 and no headers, so no pause is recorded.
    if (!failure) reply = std::move(result);
    done = true;
  };
  auto sending = send_envelope(*client, std::move(request));
  asio::co_spawn(transport.io, std::move(sending), asio::bind_cancellation_slot(cancel.slot(), completed));
  // A loop that ran out of work or was stopped stays stopped, and run() would return at once
  // without this.
  transport.io.restart();
  if (!transport.abandon.load()) transport.io.run();
  if (!done) {
    // The destructor gave up waiting: cancel the request and let it wind down.
    cancel.emit(asio::cancellation_type::all);
    transport.io.restart();
    transport.io.run();
  }

  const std::chrono::nanoseconds now = options_.clock->monotonic();
  ThreadLock lock(mutex_);
  if (reply.rate_limits) {
    for (const RateLimit& limit : parse_rate_limits(*reply.rate_limits)) {
      const std::chrono::nanoseconds until = now + std::chrono::nanoseconds(limit.retry_after);
      // A quota without categories is stored under the empty key, which rate_limited checks for
      // every item.
      if (limit.categories.empty()) pause("", until);
      for (const std::string& category : limit.categories) pause(category, until);
    }
  } else if (reply.status == 429) {
    // Used only when the reply has no rate-limit header: a 429 then pauses all categories, for 60
    // s if Retry-After is missing or unreadable.
    pause("", now + std::chrono::nanoseconds(retry_after_seconds(reply.retry_after)));
  }
}

void SentryClient::pause(const std::string& category, std::chrono::nanoseconds until) {
  // A new key starts at zero, and the maximum means a pause is never shortened: one until 100 s
  // stays when a later reply says 70 s.
  std::chrono::nanoseconds& paused = paused_until_[category];
  paused = std::max(paused, until);
}

}  // namespace kestro::telemetry
