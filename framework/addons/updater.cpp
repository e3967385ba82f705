#include "framework/addons/updater.h"

#include <charconv>
#include <map>
#include <utility>

#include "base/codec/base64.h"
#include "base/codec/minisign.h"
#include "base/json/json.h"
#include "base/semver/semver.h"
#include "base/text/utf8.h"
#include "base/url/url.h"
#include "framework/addons/bundle_install.h"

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
  if (endpoint->scheme() != "https") return Err(std::string(kEndpointNotHttps));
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
  // Named first: GCC 12 mishandles temporaries created inside a co_await expression.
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

asio::awaitable<UpdateResult<std::vector<std::uint8_t>>> Updater::download(
    Release release, ChunkCallback on_chunk, FinishCallback on_finish) const {
  std::shared_ptr<const Options> options = options_;
  http::Client client = client_;
  http::Request request;
  request.url = release.download_url;
  request.headers = request_headers(*options, "application/octet-stream");
  auto send = client.send(std::move(request));
  auto sent = co_await std::move(send);
  if (!sent.ok()) co_return Err(error(kDownloadSendFailed, {sent.error().message}, true));
  http::Response response = std::move(sent).value();
  if (!success_status(response.status())) {
    co_return Err(error(std::string(kDownloadStatus) + std::to_string(response.status())));
  }
  const std::optional<std::uint64_t> total = content_length(response);
  std::vector<std::uint8_t> bytes;
  if (total && *total <= (std::uint64_t{1} << 30)) bytes.reserve(static_cast<std::size_t>(*total));
  for (;;) {
    auto next = response.next_chunk();
    auto chunk = co_await std::move(next);
    if (!chunk.ok()) co_return Err(error(kDownloadBodyFailed, {chunk.error().message}));
    if (!chunk->has_value()) break;
    const std::string& piece = **chunk;
    bytes.insert(bytes.end(), piece.begin(), piece.end());
    if (on_chunk) on_chunk(piece.size(), total);
  }
  if (on_finish) on_finish();
  Status verified = verify_signature(bytes, release.signature, options->public_key);
  if (!verified.ok()) co_return Err(error(kSignatureInvalid, {verified.error()}));
  co_return bytes;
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
