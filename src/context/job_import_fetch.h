// The job import: fetching the page at a link the user pasted and extracting its posting.
//
// The fetch must never reach the user's own machine or private networks. Every URL (the link
// and each redirect target, followed by hand) passes validate_url; host names are resolved once
// and every address must be public; the HTTP client is then pinned to exactly those addresses and
// refuses to open a socket to any other. No proxy, no cookies, redirects never followed by the
// client. Limits: 6 requests, 10 s per request including its body, 15 s for the whole import,
// 2 MiB of body (declared or received).
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/json/json.h"
#include "base/url/url.h"
#include "src/context/job_import.h"

namespace kestro::context {

// Each request says who asks ("User-Agent: Kestro/<the application's version> JobImport") and what
// it takes.
inline constexpr const char kJobImportAccept[] = "text/html,application/xhtml+xml";
inline constexpr std::size_t kMaxJobLinkLength = 4096;
inline constexpr std::size_t kMaxJobRequests = 6;
inline constexpr std::size_t kMaxJobPageBytes = 2'097'152;
inline constexpr std::chrono::seconds kJobRequestTimeout{10};
inline constexpr std::chrono::seconds kJobImportTimeout{15};
inline constexpr std::size_t kCharsetSniffBytes = 1024;

struct ImportedJob {
  std::string description;
  std::string resolvedUrl;

  static constexpr auto describe() {
    using I = ImportedJob;
    return json::record("ImportedJob", json::field(&I::description, "description"),
                        json::field(&I::resolvedUrl, "resolvedUrl"));
  }
};

namespace job_import {

using Address = asio::ip::address;

// The system resolver: every address getaddrinfo returns for the host and port.
Result<std::vector<Address>> system_resolve(const std::string& host, std::uint16_t port);

// Whether an address counts as public: outside every special-purpose IPv4 and IPv6 block (NAT64
// addresses judged by the IPv4 address they embed).
bool public_ip(const Address& address);

// What the fetch asks of the world. The defaults are the production values, which guard the
// user's machine; tests swap them to fetch from their own loopback servers.
struct FetchSeam {
  // Whether an address may be fetched from.
  std::function<bool(const Address&)> address_allowed = public_ip;
  // Every address of a host name and port (blocking; runs on a blocking worker). An IP-address
  // host is never passed here.
  std::function<Result<std::vector<Address>>(const std::string& host, std::uint16_t port)> resolve =
      system_resolve;
  // Connects to this port instead of the URL's (a test server listens on a free port).
  std::optional<std::uint16_t> port_override;
  // The limit of each request (connection, head and body) and of the whole import.
  std::chrono::milliseconds request_limit = kJobRequestTimeout;
  std::chrono::milliseconds import_limit = kJobImportTimeout;
  // Sees the address of every connection the client is about to open, before it is checked.
  std::function<void(std::string_view address)> on_connect;
  // The extraction, run on a blocking worker; the flag turns true when the import has ended
  // without waiting for it.
  std::function<Result<std::string>(std::string_view page, const JobLabels& labels,
                                    const std::atomic<bool>* cancelled)>
      extract = extract_with_labels;
};

// The static checks of the link and of every redirect target: http or https, no credentials, an
// explicit port only 80 or 443, a host, and an IP-address host that `allowed` accepts.
Status validate_url(const url::Url& url, const std::function<bool(const Address&)>& allowed = public_ip);

// The page text of a body: the encoding from the content type's charset, else from a meta tag in
// the first 1024 bytes, else UTF-8; a byte-order mark overrides both.
std::string decode_html(std::string_view body, std::string_view content_type);

// The value of the first "charset" parameter in `text` (a content type or a meta tag).
std::optional<std::string> charset_label(std::string_view text);

// The whole import without its overall deadline: fetch with redirects, decode, extract.
asio::awaitable<Result<ImportedJob>> fetch(std::string link, JobLabels labels, FetchSeam seam);

// The command body: fetch under the 15 s deadline ("JOB_FETCH_FAILED" when it passes).
asio::awaitable<Result<ImportedJob>> import_job(std::string link, JobLabels labels,
                                                FetchSeam seam = {});

}  // namespace job_import
}  // namespace kestro::context
