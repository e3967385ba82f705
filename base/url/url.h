// URLs parsed, resolved and serialised by the rules web browsers use: http and https links with
// international domain names and every IPv4 spelling, the app's own schemes ("kestro:",
// "kapp:", "ipc:"), relative references resolved against a base.
//
//   auto base = KESTRO_TRY(url::parse("https://project.example.co/"));
//   auto me = KESTRO_TRY(url::parse("functions/v1/platform/v1/me", &base));
//   me.href();  // "https://project.example.co/functions/v1/platform/v1/me"
//
// A Url is always valid: it can only be made by parse(). Its parts are kept in their normalised,
// percent-encoded form; href() serialises them and parsing href() again gives the same URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/url/encoding.h"

namespace kestro::url {

// Error texts of parse(). They never quote the input, which may hold credentials.
inline constexpr const char kInvalidUrl[] = "invalid URL";
inline constexpr const char kInvalidHost[] = "invalid host";
inline constexpr const char kInvalidIpv4[] = "invalid IPv4 address";
inline constexpr const char kInvalidIpv6[] = "invalid IPv6 address";
inline constexpr const char kInvalidPort[] = "invalid port number";

class Url;

// Parses `input` as an absolute URL, or as a reference relative to `base` when one is given.
// Leading and trailing C0 controls and spaces are ignored, and tabs and line breaks anywhere.
// Bytes that are not valid UTF-8 are read as U+FFFD.
Result<Url> parse(std::string_view input, const Url* base = nullptr);

class Url {
 public:
  // The whole URL, e.g. "https://user@example.com:8080/a/b?q=1#top".
  std::string href() const;

  // "scheme://host[:port]" for http, https, ws, wss and ftp, the origin of the inner URL for a
  // "blob:" URL of http(s), and "null" (an opaque origin) for every other URL.
  std::string origin() const;

  // Lower-case scheme without the ":", e.g. "https" or "kestro".
  const std::string& scheme() const { return scheme_; }
  // http, https, ws, wss, ftp or file: the schemes with hosts, default ports and "\" as "/".
  bool is_special() const;

  // Percent-encoded user name and password; empty when absent.
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }

  // Whether the URL has a host at all ("kestro:callback" has none; "file:///x" has an empty
  // one).
  bool has_host() const { return host_.has_value(); }
  // The serialised host: a lower-case ASCII domain, a dotted IPv4 address, an IPv6 address in
  // brackets, or an opaque host for other schemes. Empty when there is none.
  const std::string& hostname() const;
  // hostname() followed by ":" and the port when there is an explicit port.
  std::string host() const;

  // The explicit port. A scheme's default port (80 for http, 443 for https, ...) is never
  // explicit: parsing drops it.
  std::optional<uint16_t> port() const { return port_; }
  // port(), or the scheme's default port when there is none.
  std::optional<uint16_t> port_or_known_default() const;

  // The serialised path, e.g. "/a/b" or, for a URL like "mailto:x@y" with an opaque path, "x@y".
  std::string path() const;
  // Whether the path is opaque ("kestro:callback", "data:...", "mailto:...") rather than a list
  // of segments.
  bool has_opaque_path() const { return opaque_path_; }

  // The query without "?" and the fragment without "#"; empty when absent.
  bool has_query() const { return query_.has_value(); }
  const std::string& query() const;
  bool has_fragment() const { return fragment_.has_value(); }
  const std::string& fragment() const;

  // Replaces the query. The text is percent-encoded as a query in the URL is (characters that
  // are already escaped stay as they are); tabs and line breaks are dropped. std::nullopt
  // removes the query; an empty text leaves an empty query ("?").
  void set_query(std::optional<std::string_view> query);
  // Replaces the query with the form-encoded pairs; no pairs removes the query.
  void set_query_pairs(const FormPairs& pairs);
  // Removes the fragment.
  void clear_fragment();

 private:
  friend Result<Url> parse(std::string_view input, const Url* base);
  friend class UrlParser;
  Url() = default;
  // An opaque path left at the end of the URL loses its trailing spaces, which would not
  // survive parsing the serialisation again.
  void strip_trailing_spaces_from_opaque_path();

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> segments_;  // the path when it is not opaque
  std::string opaque_;                 // the path when it is
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

}  // namespace kestro::url
