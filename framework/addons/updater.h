// Self-update: the release document, the signed archive download and the bundle replacement.
//
// The release document is JSON published at a fixed address:
//   {"version": "1.4.0", "notes": "...", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../kestro-1.4.0.tar.gz",
//                                   "signature": "<base64 of a minisign signature document>"}}}
// "notes" and "pub_date" may be left out. A release is an update when its version is greater
// than the running one by semantic-version precedence.
//
//   framework::updater::Options options = ...;            // or updater::options(app) as a base
//   auto updater = KESTRO_TRY(framework::updater::Updater::create(std::move(options)));
//   auto found = co_await updater.check();                 // no update, a release, or a failure
//   auto length = co_await updater.download(*release, file, on_chunk, on_finish);  // a verified file
//   auto executable = updater.install(bytes of file);      // then app.restart(executable)
//
// The add-on "updater" holds the options of the application (the release document address, the
// public key and how to install and restart) and answers no page commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "base/http/client.h"
#include "base/http/request.h"
#include "framework/plugin.h"

namespace kestro::framework::updater {

// The key of this platform in the release document's "platforms".
inline constexpr std::string_view kPlatformKey = "linux-x86_64";
// The release document is read up to this size.
inline constexpr std::size_t kReleaseDocumentLimit = 1 << 20;

// The largest archive a download accepts and the time a whole download may take (the defaults of
// DownloadLimits). A bundle carries the program, its own libraries and its resources (GTK and
// WebKitGTK come from the system); 512 MiB is several times that, yet a server that never stops
// sending cannot fill the disk. An hour carries a full 512 MiB at 1.2 Mbit/s and a bundle of a
// hundred MiB at a fifth of that, yet a server that drips a byte now and then (which no watch for
// stalls catches) cannot hold a download, and whatever waits for it, for ever.
inline constexpr std::uint64_t kDownloadSizeLimit = std::uint64_t{512} << 20;
inline constexpr std::chrono::nanoseconds kDownloadTimeLimit = std::chrono::hours{1};

// Texts of the facility; those that end in ": " or " " are followed by a detail.
inline constexpr std::string_view kInvalidEndpoint = "invalid release document address: ";
inline constexpr std::string_view kEndpointNotHttps = "the release document address must use https";
inline constexpr std::string_view kInvalidHeader = "invalid request header for the updater: ";
inline constexpr std::string_view kInvalidRunningVersion = "the running version is not a semantic version: ";
inline constexpr std::string_view kCheckSendFailed = "could not fetch the release document";
inline constexpr std::string_view kCheckStatus = "the release server answered with status ";
inline constexpr std::string_view kCheckBodyFailed = "could not read the release document";
inline constexpr std::string_view kInvalidReleaseDocument = "invalid release document";
inline constexpr std::string_view kInvalidReleaseVersion = "the release version is not a semantic version";
inline constexpr std::string_view kNoPlatform = "the release document has no entry for ";
inline constexpr std::string_view kInvalidDownloadUrl = "invalid download address in the release document";
inline constexpr std::string_view kDownloadSendFailed = "could not download the update";
inline constexpr std::string_view kDownloadStatus = "the download server answered with status ";
inline constexpr std::string_view kDownloadBodyFailed = "the update download broke off";
// Followed by the limit, "<n> bytes"; a refused Content-Length is the cause "the server announced
// <n> bytes".
inline constexpr std::string_view kDownloadTooLarge = "the update download is larger than the limit of ";
inline constexpr std::string_view kDownloadAnnounced = "the server announced ";
// Followed by the limit, "<n> seconds".
inline constexpr std::string_view kDownloadTimedOut = "the update download did not finish within ";
inline constexpr std::string_view kSignatureInvalid = "the update's signature could not be verified";
inline constexpr std::string_view kInstallFailed = "could not install the update";

// A failure of the facility: its own text, the texts of its causes (outermost first), and whether
// it happened while the request was being sent (no connection, a time-out, a TLS failure or a
// request that could not be sent), as opposed to a failure of the reply or a local one. A plain
// error text converts to one without causes: a failure of the file work or of the runtime.
struct UpdateError {
  UpdateError(std::string text, std::vector<std::string> causes_ = {}, bool sending_ = false)
      : message(std::move(text)), causes(std::move(causes_)), sending(sending_) {}

  std::string message;
  std::vector<std::string> causes;
  bool sending = false;
};

template <class T>
using UpdateResult = Result<T, UpdateError>;

// One release of the release document, for this platform.
struct Release {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  // The archive's download address and its signature (base64 of a minisign signature document).
  std::string download_url;
  std::string signature;
  // The version of the running application the release was compared with.
  std::string current_version;
};

// Replaces the installed program with the archive; gives the executable a restart starts.
using Installer =
    std::function<Result<std::filesystem::path>(std::span<const std::uint8_t> archive)>;
// Starts `executable` in place of this program.
using Restarter = std::function<void(App& app, const std::filesystem::path& executable)>;

// Installs over the bundle of the running executable (current_bundle, install_bundle) and gives
// that bundle's executable.
Result<std::filesystem::path> install_over_current_bundle(std::span<const std::uint8_t> archive);

// The bounds of one download.
struct DownloadLimits {
  // The archive's largest length in bytes. A reply that announces more (Content-Length) is refused
  // before its body is read; a body that grows past it is cut off there.
  std::uint64_t max_bytes = kDownloadSizeLimit;
  // From sending the request to the body's last byte. Measured on the timers of the runtime that
  // runs the download, so a test's manual timers drive it.
  std::chrono::nanoseconds time_limit = kDownloadTimeLimit;
};

struct Options {
  // The release document's absolute https address.
  std::string endpoint;
  // base64 of the minisign public-key document that signs the archives.
  std::string public_key;
  // Sent with every request of the updater, after its own.
  std::vector<http::Header> headers;
  // The HTTP client's options. No whole-request time-out unless one is set here. With the default
  // options the updater sends through the process's shared client (http::shared_client).
  http::ClientOptions client;
  // The running version; the add-on fills in the application's version when it is empty.
  std::string current_version;
  // The size and time bounds of each archive download.
  DownloadLimits download_limits;
  // How the archive is installed and the program restarted: install_over_current_bundle and
  // App::restart unless given (tests give their own).
  Installer install;
  Restarter restart;
};

// Called for each piece of the archive once it is in the file: its length and the reply's
// Content-Length (none when the reply has no usable one).
using ChunkCallback = std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
// Called once the whole archive has arrived, before its signature is checked.
using FinishCallback = std::function<void()>;

class Updater {
 public:
  // Fails when the address is no absolute https URL, a header cannot be sent, the running version
  // is no semantic version or the HTTP client cannot be built.
  static Result<Updater> create(Options options);

  const Options& options() const { return *options_; }

  // Fetches the release document: a release newer than the running version, or none.
  asio::awaitable<UpdateResult<std::optional<Release>>> check() const;

  // Downloads the release's archive chunk by chunk into the file `archive` and gives its length
  // once the file's signature verifies against the public key (prehashed and legacy minisign
  // signatures are accepted). The file is created anew with mode 0600 (a file left at that name
  // is removed first; a symbolic link there is not followed), written as the chunks arrive within
  // the options' download_limits, and flushed to stable storage before the length is given, so
  // the caller can rename it into place. A download that fails or is cancelled removes the file.
  // Cancelling the awaiting task tears the transfer down.
  asio::awaitable<UpdateResult<std::uint64_t>> download(Release release, std::filesystem::path archive,
                                                        ChunkCallback on_chunk,
                                                        FinishCallback on_finish) const;

  // Installs the archive; gives the executable to restart into.
  UpdateResult<std::filesystem::path> install(std::span<const std::uint8_t> archive) const;

  // Restarts the application into `executable` (the result of install).
  void restart(App& app, const std::filesystem::path& executable) const;

 private:
  Updater(std::shared_ptr<const Options> options, http::Client client)
      : options_(std::move(options)), client_(std::move(client)) {}

  std::shared_ptr<const Options> options_;
  http::Client client_;
};

// Verifies `data` against a signature text with a public-key text (both base64 of minisign
// documents), accepting legacy and prehashed signatures. Errors are the decoder's, the parser's or
// the verifier's texts.
Status verify_signature(std::span<const std::uint8_t> data, std::string_view signature_base64,
                        std::string_view public_key_base64);

// The options the add-on of `app` was installed with (the running version filled in), or nullptr
// when the application has no updater add-on.
const Options* options(const App& app);

class Plugin final : public framework::Plugin {
 public:
  explicit Plugin(Options options) : options_(std::move(options)) {}

  std::string_view name() const override { return "updater"; }
  // Completes the options from the application and registers them (updater::options).
  Status initialize(App& app) override;

 private:
  Options options_;
};

}  // namespace kestro::framework::updater
