#include "framework/addons/updater.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>
#include <utility>
#include <variant>

#include "base/async/race.h"
#include "base/async/task.h"
#include "base/async/time.h"
#include "base/codec/base64.h"
#include "base/codec/minisign.h"
#include "base/core/os_error.h"
#include "base/core/unique_fd.h"
#include "base/json/json.h"
#include "base/semver/semver.h"
#include "base/text/utf8.h"
#include "base/url/url.h"
#include "framework/addons/bundle_install.h"
#include "framework/app.h"

namespace kestro::framework::updater {
namespace {

struct PlatformEntry {
  std::string url;
  std::string signature;

  static constexpr auto describe() {
    return json::record("PlatformEntry", json::field(&PlatformEntry::url, "url"),
                        json::field(&PlatformEntry::signature, "signature"));
  }
};

struct ReleaseDocument {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformEntry> platforms;

  static constexpr auto describe() {
    using D = ReleaseDocument;
    return json::record("ReleaseDocument", json::field(&D::version, "version"),
                        json::field(&D::notes, "notes"), json::field(&D::pub_date, "pub_date"),
                        json::field(&D::platforms, "platforms"));
  }
};

// The options of the application's add-on, registered as a state object.
struct AddOnOptions {
  Options options;
};

UpdateError error(std::string_view message, std::vector<std::string> causes = {}, bool sending = false) {
  return UpdateError{std::string(message), std::move(causes), sending};
}

// The request headers: the updater's own, then the configured ones.
std::vector<http::Header> request_headers(const Options& options, std::string_view accept) {
  std::vector<http::Header> headers{{"Accept", std::string(accept)}};
  headers.insert(headers.end(), options.headers.begin(), options.headers.end());
  return headers;
}

// A Content-Length made of digits only that fits in 64 bits.
std::optional<std::uint64_t> content_length(const http::Response& response) {
  const auto value = response.header("content-length");
  if (!value || value->empty()) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, fault] = std::from_chars(value->data(), value->data() + value->size(), length);
  if (fault != std::errc{} || end != value->data() + value->size()) return std::nullopt;
  return length;
}

bool success_status(int status) { return status >= 200 && status < 300; }

UpdateError too_large(std::uint64_t limit, std::vector<std::string> causes = {}) {
  return error(std::string(kDownloadTooLarge) + std::to_string(limit) + " bytes", std::move(causes));
}

UpdateError timed_out(std::chrono::nanoseconds limit) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count();
  return error(std::string(kDownloadTimedOut) + std::to_string(seconds) + " seconds");
}

// The file a download writes. It is shared with the blocking jobs that write it, so that a job
// left running by a cancelled download still has its descriptor.
class ArchiveFile {
 public:
  // Creates `path` anew with mode 0600, removing a file left there. O_EXCL also refuses to follow
  // a symbolic link put there in the meantime.
  static Result<std::shared_ptr<ArchiveFile>> create(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_err();
    unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return os_err();
    return std::make_shared<ArchiveFile>(std::move(fd));
  }

  explicit ArchiveFile(unique_fd fd) : fd_(std::move(fd)) {}

  Status append(std::string_view bytes) const {
    while (!bytes.empty()) {
      const ssize_t written = ::write(fd_.get(), bytes.data(), bytes.size());
      if (written < 0) {
        if (errno == EINTR) continue;
        return os_err();
      }
      bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
  }

  // Flushes the file to stable storage and verifies it against the signature: nothing when the
  // signature holds, else the verifier's text; a failure of the file itself is the error. The file
  // is mapped, not read, so the archive's pages come from the page cache and can be dropped again
  // however large the archive is.
  Result<std::optional<std::string>> flush_and_verify(std::string_view signature,
                                                      std::string_view public_key) const {
    while (::fsync(fd_.get()) != 0) {
      if (errno != EINTR) return os_err();
    }
    struct stat info {};
    if (::fstat(fd_.get(), &info) != 0) return os_err();
    const auto length = static_cast<std::size_t>(info.st_size);
    void* mapped = nullptr;
    if (length > 0) {
      mapped = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd_.get(), 0);
      if (mapped == MAP_FAILED) return os_err();
    }
    const std::span<const std::uint8_t> bytes(static_cast<const std::uint8_t*>(mapped), length);
    Status verified = verify_signature(bytes, signature, public_key);
    if (mapped != nullptr) ::munmap(mapped, length);
    if (!verified.ok()) return std::optional<std::string>(std::move(verified).error());
    return std::optional<std::string>();
  }

 private:
  unique_fd fd_;
};

// Removes the download's file unless the download succeeded: after a failure, and when the
// awaiting task is cancelled and the coroutine's frame goes.
struct RemoveUnlessKept {
  std::filesystem::path path;
  bool keep = false;
  ~RemoveUnlessKept() {
    if (!keep) ::unlink(path.c_str());
  }
};

// Sends the request and writes the reply's body into `file` as it arrives; gives the body's
// length. The body stops at `max_bytes`: a larger announced length is refused before any of the
// body is read, and a body without one (or with one that the server does not keep to) is cut off
// at the chunk that would pass the limit, which is not written.
asio::awaitable<UpdateResult<std::uint64_t>> receive_archive(http::Client client, http::Request request,
                                                             std::shared_ptr<ArchiveFile> file,
                                                             std::uint64_t max_bytes,
                                                             ChunkCallback on_chunk) {
  auto send = client.send(std::move(request));
  auto sent = co_await std::move(send);
  if (!sent.ok()) co_return Err(error(kDownloadSendFailed, {sent.error().message}, true));
  http::Response response = std::move(sent).value();
  if (!success_status(response.status())) {
    co_return Err(error(std::string(kDownloadStatus) + std::to_string(response.status())));
  }
  const std::optional<std::uint64_t> total = content_length(response);
  if (total && *total > max_bytes) {
    const std::string announced = std::string(kDownloadAnnounced) + std::to_string(*total) + " bytes";
    co_return Err(too_large(max_bytes, {announced}));
  }
  std::uint64_t received = 0;
  for (;;) {
    auto next = response.next_chunk();
    auto chunk = co_await std::move(next);
    if (!chunk.ok()) co_return Err(error(kDownloadBodyFailed, {chunk.error().message}));
    if (!chunk->has_value()) break;
    const std::size_t length = (*chunk)->size();
    if (length > max_bytes - received) co_return Err(too_large(max_bytes));
    auto append = [file, piece = std::move(**chunk)] { return file->append(piece); };
    auto appended = co_await async::run_blocking(std::move(append));
    KESTRO_CO_TRY(std::move(appended));
    received += length;
    if (on_chunk) on_chunk(length, total);
  }
  co_return received;
}

// base64, then UTF-8: the text of a minisign document.
Result<std::string> decode_document(std::string_view base64) {
  auto bytes = KESTRO_TRY(codec::base64_decode(base64));
  KESTRO_TRY(text::validate_utf8(bytes));
  return bytes;
}

// The release for this platform from the document's text, when it is newer than `current`.
UpdateResult<std::optional<Release>> read_release(std::string_view body, const Options& options) {
  auto document = json::from_text<ReleaseDocument>(body);
  if (!document.ok()) return Err(error(kInvalidReleaseDocument, {document.error()}));
  auto version = semver::Version::parse(document->version);
  if (!version.ok()) return Err(error(kInvalidReleaseVersion, {version.error()}));
  const auto entry = document->platforms.find(std::string(kPlatformKey));
  if (entry == document->platforms.end()) {
    return Err(error(std::string(kNoPlatform) + std::string(kPlatformKey)));
  }
  auto download = url::parse(entry->second.url);
  if (!download.ok()) return Err(error(kInvalidDownloadUrl, {download.error()}));
  // create() checked the running version.
  const auto current = semver::Version::parse(options.current_version);
  if (!current.ok() || !(*version > *current)) return std::optional<Release>();
  Release release;
  release.version = std::move(document->version);
  release.notes = std::move(document->notes);
  release.pub_date = std::move(document->pub_date);
  release.download_url = download->href();
  release.signature = std::move(entry->second.signature);
  release.current_version = options.current_version;
  return std::optional<Release>(std::move(release));
}

}  // namespace

Result<std::filesystem::path> install_over_current_bundle(std::span<const std::uint8_t> archive) {
  auto bundle = KESTRO_TRY(current_bundle());
  KESTRO_TRY(install_bundle(archive, bundle));
  return bundle_executable(bundle);
}

Result<Updater> Updater::create(Options options) {
  auto endpoint = url::parse(options.endpoint);
  if (!endpoint.ok()) return Err(std::string(kInvalidEndpoint) + endpoint.error());
  if (endpoint->scheme() != "https") return Err(kEndpointNotHttps);
  options.endpoint = endpoint->href();
  for (std::size_t i = 0; i < options.headers.size(); ++i) {
    const http::Header& header = options.headers[i];
    if (!http::is_token(header.name) || !http::is_header_value(header.value)) {
      return Err(std::string(kInvalidHeader) + header.name);
    }
  }
  auto running = semver::Version::parse(options.current_version);
  if (!running.ok()) return Err(std::string(kInvalidRunningVersion) + running.error());
  if (!options.install) options.install = install_over_current_bundle;
  auto client = http::client_for(options.client);
  if (!client.ok()) return Err(client.error().message);
  return Updater(std::make_shared<const Options>(std::move(options)), std::move(client).value());
}

asio::awaitable<UpdateResult<std::optional<Release>>> Updater::check() const {
  std::shared_ptr<const Options> options = options_;
  http::Client client = client_;
  http::Request request;
  request.url = options->endpoint;
  request.headers = request_headers(*options, "application/json");
  // Named first: the GCC 12 rules at the top of base/async/task.h.
  auto send = client.send(std::move(request));
  auto sent = co_await std::move(send);
  if (!sent.ok()) co_return Err(error(kCheckSendFailed, {sent.error().message}, true));
  http::Response response = std::move(sent).value();
  if (!success_status(response.status())) {
    co_return Err(error(std::string(kCheckStatus) + std::to_string(response.status())));
  }
  auto read = response.read_all(kReleaseDocumentLimit);
  auto body = co_await std::move(read);
  if (!body.ok()) co_return Err(error(kCheckBodyFailed, {body.error().message}));
  co_return read_release(*body, *options);
}

asio::awaitable<UpdateResult<std::uint64_t>> Updater::download(Release release, std::filesystem::path archive,
                                                               ChunkCallback on_chunk,
                                                               FinishCallback on_finish) const {
  std::shared_ptr<const Options> options = options_;
  http::Client client = client_;
  // From here on the file goes again unless the download succeeds.
  RemoveUnlessKept guard{archive};
  auto create = [archive] { return ArchiveFile::create(archive); };
  auto created = co_await async::run_blocking(std::move(create));
  std::shared_ptr<ArchiveFile> file = KESTRO_CO_TRY(std::move(created));

  http::Request request;
  request.url = release.download_url;
  request.headers = request_headers(*options, "application/octet-stream");
  // The time limit covers the whole exchange with the server: when it passes first, the transfer
  // is cancelled and torn down before the race returns.
  const DownloadLimits limits = options->download_limits;
  auto receive =
      receive_archive(std::move(client), std::move(request), file, limits.max_bytes, std::move(on_chunk));
  auto time_up = async::sleep(limits.time_limit);
  auto raced = async::race(std::move(receive), std::move(time_up));
  auto winner = co_await std::move(raced);
  if (winner.index() == 1) co_return Err(timed_out(limits.time_limit));
  UpdateResult<std::uint64_t> received = std::move(std::get<0>(winner));
  const std::uint64_t length = KESTRO_CO_TRY(std::move(received));
  if (on_finish) on_finish();

  auto check = [file, signature = release.signature, key = options->public_key] {
    return file->flush_and_verify(signature, key);
  };
  auto checked = co_await async::run_blocking(std::move(check));
  const std::optional<std::string> refused = KESTRO_CO_TRY(std::move(checked));
  if (refused) co_return Err(error(kSignatureInvalid, {*refused}));
  guard.keep = true;
  co_return length;
}

UpdateResult<std::filesystem::path> Updater::install(std::span<const std::uint8_t> archive) const {
  auto executable = options_->install(archive);
  if (!executable.ok()) return Err(error(kInstallFailed, {executable.error()}));
  return std::move(executable).value();
}

void Updater::restart(App& app, const std::filesystem::path& executable) const {
  if (options_->restart) {
    options_->restart(app, executable);
  } else {
    app.restart(executable.string());
  }
}

Status verify_signature(std::span<const std::uint8_t> data, std::string_view signature_base64,
                        std::string_view public_key_base64) {
  auto key_text = KESTRO_TRY(decode_document(public_key_base64));
  auto key = KESTRO_TRY(codec::minisign::parse_public_key(key_text));
  auto signature_text = KESTRO_TRY(decode_document(signature_base64));
  auto signature = KESTRO_TRY(codec::minisign::parse_signature(signature_text));
  return codec::minisign::verify(key, signature, data, /*allow_legacy=*/true);
}

const Options* options(const App& app) {
  const AddOnOptions* registered = app.try_state<AddOnOptions>();
  return registered ? &registered->options : nullptr;
}

Status Plugin::initialize(App& app) {
  Options options = options_;
  if (options.current_version.empty()) options.current_version = app.config().version;
  app.manage(std::make_shared<AddOnOptions>(AddOnOptions{std::move(options)}));
  return {};
}

}  // namespace kestro::framework::updater
