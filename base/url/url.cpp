/*
 * Parses URLs, absolute or relative to a base, and writes them back as text. parse cleans the
 * input and hands it to a UrlParser, whose run feeds one byte at a time, then an end marker, to
 * step; step fills in url_, copying from the base what a relative reference leaves out. States
 * hand a byte on by moving pointer_ back, and collect text in the shared buffer_, which is
 * normally emptied before the next state. The Url methods then rebuild text from the stored parts,
 * or change the query and fragment while keeping the text parseable.
 */
#include "base/url/url.h"

#include <cstddef>
#include <string>
#include <utility>

#include "base/url/detail.h"
#include "base/url/host.h"
#include "base/text/ascii.h"

namespace kestro::url {
namespace {

// Gives the accessors that return a reference something to refer to when the component is absent.
const std::string kEmpty;

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
using text::ascii_lower;
constexpr auto iequals = text::ascii_iequals;

bool is_single_dot_segment(std::string_view s) { return s == "." || iequals(s, "%2e"); }

// Escaped dots count as dots, so "%2E." climbs a level just as ".." does.
bool is_double_dot_segment(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// "C:" or "C|".
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
// The letter must be a whole segment: "C:/x" and "C|" qualify, "C:x" does not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

// The input as the parser reads it: valid UTF-8, without leading and trailing C0 controls and
// spaces, and without tabs and line breaks.
std::string clean_input(std::string_view raw) {
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string valid = detail::utf8_lossy(raw);
  std::string out;
  out.reserve(valid.size());
  for (char c : valid) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

}  // namespace

// The state machine that reads a URL, one byte at a time. Non-ASCII bytes only ever reach
// states that copy or percent-encode them, so working on UTF-8 bytes gives the same result as
// working on code points.
class UrlParser {
 public:
  UrlParser(std::string input, const Url* base) : input_(std::move(input)), base_(base) {}

  // Can be used once per parser, because the finished url_ is moved out.
  Result<Url> run() {
    const auto end = static_cast<std::ptrdiff_t>(input_.size());
    for (pointer_ = 0;; ++pointer_) {
      // The end is a step of its own, with c == kEof, so that each state can finish what it has
      // collected.
      Status step = this->step(at(pointer_));
      if (!step) return Err{std::move(step).error()};
      // A state may move the pointer back to read a byte again, even after the end.
      if (pointer_ >= end) break;
    }
    return std::move(url_);
  }

 private:
  static constexpr int kEof = -1;
  enum class State {
    kSchemeStart, kScheme, kNoScheme, kSpecialRelativeOrAuthority, kPathOrAuthority, kRelative,
    kRelativeSlash, kSpecialAuthoritySlashes, kSpecialAuthorityIgnoreSlashes, kAuthority, kHost,
    kPort, kFile, kFileSlash, kFileHost, kPathStart, kPath, kOpaquePath, kQuery, kFragment,
  };

  int at(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<size_t>(i) < input_.size()
               ? static_cast<unsigned char>(input_[static_cast<size_t>(i)])
               : kEof;
  }
  std::string_view rest_from(std::ptrdiff_t i) const {
    return i >= 0 && static_cast<size_t>(i) < input_.size()
               ? std::string_view(input_).substr(static_cast<size_t>(i))
               : std::string_view();
  }
  bool special() const { return url_.is_special(); }
  // "/" and, for special URLs, "\" end a segment.
  bool is_slash(int c) const { return c == '/' || (c == '\\' && special()); }

  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }

  void shorten_path() {
    auto& path = url_.segments_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  // Handles one byte, or kEof, in the current state. The caller advances pointer_ afterwards, so
  // "--pointer_" makes the next state read the same byte again and "++pointer_" skips one more.
  Status step(int c) {
    switch (state_) {
      case State::kSchemeStart:
        if (is_alpha(c)) {
          buffer_ += ascii_lower(static_cast<char>(c));
          state_ = State::kScheme;
        } else {
          state_ = State::kNoScheme;
          --pointer_;
        }
        return {};

      case State::kScheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer_ += ascii_lower(static_cast<char>(c));
        } else if (c == ':') {
          url_.scheme_ = std::move(buffer_);
          // A moved-from string has unspecified contents, so it is cleared before later states
          // append to it.
          buffer_.clear();
          if (url_.scheme_ == "file") {
            state_ = State::kFile;
          } else if (special() && base_ != nullptr && base_->scheme_ == url_.scheme_) {
            state_ = State::kSpecialRelativeOrAuthority;
          } else if (special()) {
            state_ = State::kSpecialAuthoritySlashes;
          } else if (at(pointer_ + 1) == '/') {
            state_ = State::kPathOrAuthority;
            // Skips the first "/" after the colon; the next state sees what follows and so decides
            // between an authority and a path.
            ++pointer_;
          } else {
            url_.opaque_path_ = true;
            state_ = State::kOpaquePath;
          }
        } else {
          // Not a scheme after all: read the input again as a relative reference.
          buffer_.clear();
          state_ = State::kNoScheme;
          // The loop's increment brings this to 0, the first byte.
          pointer_ = -1;
        }
        return {};

      case State::kNoScheme:
        // A relative reference needs a base, and a base with an opaque path has no segments to
        // resolve against, so only a fragment can be applied to it.
        if (base_ == nullptr || (base_->opaque_path_ && c != '#')) return Err{kInvalidUrl};
        if (base_->opaque_path_ && c == '#') {
          url_.scheme_ = base_->scheme_;
          url_.opaque_path_ = true;
          url_.opaque_ = base_->opaque_;
          url_.query_ = base_->query_;
          url_.fragment_ = "";
          state_ = State::kFragment;
        } else if (base_->scheme_ != "file") {
          state_ = State::kRelative;
          --pointer_;
        } else {
          state_ = State::kFile;
          --pointer_;
        }
        return {};

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && at(pointer_ + 1) == '/') {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state_ = State::kRelative;
          --pointer_;
        }
        return {};

      case State::kPathOrAuthority:
        if (c == '/') {
          state_ = State::kAuthority;
        } else {
          state_ = State::kPath;
          --pointer_;
        }
        return {};

      case State::kRelative:
        url_.scheme_ = base_->scheme_;
        if (is_slash(c)) {
          state_ = State::kRelativeSlash;
        } else {
          copy_authority_from_base();
          url_.segments_ = base_->segments_;
          // The base's query stays only for an empty reference or one that starts with "#"; a "?"
          // or a path replaces it.
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = "";
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment_ = "";
            state_ = State::kFragment;
          } else if (c != kEof) {
            url_.query_.reset();
            // Drops the base's last segment, so that "c" against "/a/b" gives "/a/c".
            shorten_path();
            state_ = State::kPath;
            --pointer_;
          }
        }
        return {};

      case State::kRelativeSlash:
        if (special() && (c == '/' || c == '\\')) {
          state_ = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state_ = State::kAuthority;
        } else {
          // A single slash keeps the host and credentials of the base but none of its path.
          copy_authority_from_base();
          state_ = State::kPath;
          --pointer_;
        }
        return {};

      case State::kSpecialAuthoritySlashes:
        if (c == '/' && at(pointer_ + 1) == '/') {
          ++pointer_;
        } else {
          // Missing slashes are tolerated: "http:x" without a matching base still ends up reading
          // "x" as the authority.
          --pointer_;
        }
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        return {};

      case State::kSpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state_ = State::kAuthority;
          --pointer_;
        }
        return {};

      case State::kAuthority:
        if (c == '@') {
          // The previous "@" turned out to belong to the credentials, so it is put back in escaped
          // form. In "a@b@h" the user name becomes "a" and then "a%40b", and the host is "h".
          // kUserinfo does not escape "%", so the "%40" is not encoded twice.
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char ch : buffer_) {
            // The first ":" separates user name from password and is dropped; later ones belong to
            // the password and are escaped.
            if (ch == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            detail::append_percent_encoded(password_token_seen_ ? url_.password_ : url_.username_,
                                           std::string_view(&ch, 1), EncodeSet::kUserinfo);
          }
          buffer_.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || is_slash(c)) {
          if (at_sign_seen_ && buffer_.empty()) return Err{kInvalidUrl};
          // Whatever follows the last "@" was the host and port. Going back by its length plus
          // one, with the loop's increment, lands on its first byte for kHost to read again.
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state_ = State::kHost;
        } else {
          buffer_ += static_cast<char>(c);
        }
        return {};

      case State::kHost:
        // Colons inside "[...]" belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets_) {
          if (buffer_.empty()) return Err{kInvalidHost};
          url_.host_ = KESTRO_TRY(detail::parse_host(buffer_, special()));
          buffer_.clear();
          state_ = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || is_slash(c)) {
          --pointer_;
          if (special() && buffer_.empty()) return Err{kInvalidHost};
          url_.host_ = KESTRO_TRY(detail::parse_host(buffer_, special()));
          buffer_.clear();
          state_ = State::kPathStart;
        } else {
          if (c == '[') inside_brackets_ = true;
          if (c == ']') inside_brackets_ = false;
          buffer_ += static_cast<char>(c);
        }
        return {};

      case State::kPort:
        if (is_digit(c)) {
          buffer_ += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || is_slash(c)) {
          if (!buffer_.empty()) {
            uint32_t port = 0;
            for (char d : buffer_) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              // Checking after each digit stops long numbers before they can overflow 32 bits.
              if (port > 65535) return Err{kInvalidPort};
            }
            if (default_port(url_.scheme_) == port) {
              url_.port_.reset();
            } else {
              url_.port_ = static_cast<uint16_t>(port);
            }
            buffer_.clear();
          }
          state_ = State::kPathStart;
          --pointer_;
        } else {
          return Err{kInvalidPort};
        }
        return {};

      case State::kFile:
        url_.scheme_ = "file";
        url_.host_ = "";
        if (c == '/' || c == '\\') {
          state_ = State::kFileSlash;
        } else if (base_ != nullptr && base_->scheme_ == "file") {
          url_.host_ = base_->host_;
          url_.segments_ = base_->segments_;
          url_.query_ = base_->query_;
          if (c == '?') {
            url_.query_ = "";
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment_ = "";
            state_ = State::kFragment;
          } else if (c != kEof) {
            url_.query_.reset();
            // A reference that starts with a drive letter replaces the base path entirely;
            // otherwise it just loses its last segment.
            if (!starts_with_windows_drive_letter(rest_from(pointer_))) {
              shorten_path();
            } else {
              url_.segments_.clear();
            }
            state_ = State::kPath;
            --pointer_;
          }
        } else {
          state_ = State::kPath;
          --pointer_;
        }
        return {};

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state_ = State::kFileHost;
        } else {
          if (base_ != nullptr && base_->scheme_ == "file") {
            url_.host_ = base_->host_;
            if (!starts_with_windows_drive_letter(rest_from(pointer_)) &&
                !base_->segments_.empty() &&
                is_normalized_windows_drive_letter(base_->segments_[0])) {
              url_.segments_.push_back(base_->segments_[0]);
            }
          }
          state_ = State::kPath;
          --pointer_;
        }
        return {};

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer_;
          if (is_windows_drive_letter(buffer_)) {
            // "file://C:/x": the drive letter starts the path, and the buffer is kept for it.
            state_ = State::kPath;
          } else if (buffer_.empty()) {
            url_.host_ = "";
            state_ = State::kPathStart;
          } else {
            std::string host = KESTRO_TRY(detail::parse_host(buffer_, true));
            if (host == "localhost") host.clear();
            url_.host_ = std::move(host);
            buffer_.clear();
            state_ = State::kPathStart;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        return {};

      case State::kPathStart:
        if (special()) {
          state_ = State::kPath;
          if (c != '/' && c != '\\') --pointer_;
        } else if (c == '?') {
          url_.query_ = "";
          state_ = State::kQuery;
        } else if (c == '#') {
          url_.fragment_ = "";
          state_ = State::kFragment;
        } else if (c != kEof) {
          state_ = State::kPath;
          if (c != '/') --pointer_;
        }
        return {};

      case State::kPath:
        if (c == kEof || is_slash(c) || c == '?' || c == '#') {
          auto& path = url_.segments_;
          if (is_double_dot_segment(buffer_)) {
            shorten_path();
            // A dot segment at the very end still leaves a trailing slash: "/a/b/.." becomes
            // "/a/". When a slash follows, the next segment supplies it.
            if (!is_slash(c)) path.emplace_back();
          } else if (is_single_dot_segment(buffer_) && !is_slash(c)) {
            path.emplace_back();
          } else if (!is_single_dot_segment(buffer_)) {
            // Only the first segment of a file path can be a drive letter; its "|" is rewritten,
            // so "C|" becomes "C:".
            if (url_.scheme_ == "file" && path.empty() && is_windows_drive_letter(buffer_)) {
              buffer_[1] = ':';
            }
            path.push_back(std::move(buffer_));
          }
          buffer_.clear();
          if (c == '?') {
            url_.query_ = "";
            state_ = State::kQuery;
          } else if (c == '#') {
            url_.fragment_ = "";
            state_ = State::kFragment;
          }
        } else {
          char ch = static_cast<char>(c);
          // The buffer holds escaped text, yet "%" is left alone, which is why the dot-segment
          // tests must know "%2e".
          detail::append_percent_encoded(buffer_, std::string_view(&ch, 1), EncodeSet::kPath);
        }
        return {};

      case State::kOpaquePath:
        if (c == '?') {
          url_.query_ = "";
          state_ = State::kQuery;
        } else if (c == '#') {
          url_.fragment_ = "";
          state_ = State::kFragment;
        } else if (c != kEof) {
          char ch = static_cast<char>(c);
          detail::append_percent_encoded(url_.opaque_, std::string_view(&ch, 1),
                                         EncodeSet::kC0Control);
        }
        return {};

      case State::kQuery:
        if (c == '#' || c == kEof) {
          // query_ is dereferenced without a check, so each transition to kQuery has to set it to
          // "" first. The same goes for fragment_ and kFragment.
          detail::append_percent_encoded(*url_.query_, buffer_,
                                         special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
          buffer_.clear();
          if (c == '#') {
            url_.fragment_ = "";
            state_ = State::kFragment;
          }
        } else {
          buffer_ += static_cast<char>(c);
        }
        return {};

      case State::kFragment:
        if (c != kEof) {
          char ch = static_cast<char>(c);
          detail::append_percent_encoded(*url_.fragment_, std::string_view(&ch, 1),
                                         EncodeSet::kFragment);
        }
        return {};
    }
    return {};
  }

  std::string input_;
  // Not owned; may be null, and otherwise has to outlive run.
  const Url* base_;
  Url url_;
  State state_ = State::kSchemeStart;
  std::ptrdiff_t pointer_ = 0;
  // Text of the component being read: the scheme, credentials, host, port, path segment or query.
  std::string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  // Kept across "@" signs, so that in "a:b@c@h" the "c" continues the password.
  bool password_token_seen_ = false;
};

Result<Url> parse(std::string_view input, const Url* base) {
  return UrlParser(clean_input(input), base).run();
}

bool Url::is_special() const { return is_special_scheme(scheme_); }

const std::string& Url::hostname() const { return host_ ? *host_ : kEmpty; }

std::string Url::host() const {
  std::string out = hostname();
  if (port_) out += ":" + std::to_string(*port_);
  return out;
}

std::optional<uint16_t> Url::port_or_known_default() const {
  return port_ ? port_ : default_port(scheme_);
}

std::string Url::path() const {
  if (opaque_path_) return opaque_;
  std::string out;
  for (const auto& segment : segments_) {
    out += '/';
    out += segment;
  }
  return out;
}

const std::string& Url::query() const { return query_ ? *query_ : kEmpty; }
const std::string& Url::fragment() const { return fragment_ ? *fragment_ : kEmpty; }

std::string Url::href() const {
  std::string out = scheme_ + ":";
  // An empty host still writes "//"; only an absent one leaves it out.
  if (host_) {
    out += "//";
    if (!username_.empty() || !password_.empty()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += host();
  } else if (!opaque_path_ && segments_.size() > 1 && segments_[0].empty()) {
    // Without "/." the path "//x" would read back as the host "x".
    out += "/.";
  }
  out += path();
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  return out;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // The path of a blob URL is itself a URL, parsed here without a base. The recursion ends after
    // one level, since the inner scheme is http or https.
    auto inner = parse(path());
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https")) return inner->origin();
    return "null";
  }
  if (scheme_ == "http" || scheme_ == "https" || scheme_ == "ws" || scheme_ == "wss" ||
      scheme_ == "ftp") {
    return scheme_ + "://" + host();
  }
  return "null";
}

void Url::strip_trailing_spaces_from_opaque_path() {
  // Spaces at the end of an opaque path are kept only while a query or fragment follows. Once they
  // end the whole text, clean_input would trim them on a second parse, and href would no longer
  // read back as the same URL.
  if (!opaque_path_ || query_ || fragment_) return;
  while (!opaque_.empty() && opaque_.back() == ' ') opaque_.pop_back();
}

void Url::clear_fragment() {
  fragment_.reset();
  strip_trailing_spaces_from_opaque_path();
}

void Url::set_query(std::optional<std::string_view> query) {
  // No value removes the query together with its "?", whereas an empty string keeps a bare "?".
  if (!query) {
    query_.reset();
    strip_trailing_spaces_from_opaque_path();
    return;
  }
  std::string text;
  // Applies the same UTF-8 repair and removal of tabs and line breaks as clean_input does for
  // parsed text.
  for (char c : detail::utf8_lossy(*query)) {
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  }
  // Both sets escape "#", so the new text cannot start a fragment when href is parsed again.
  query_ = percent_encode(text, is_special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
}

void Url::set_query_pairs(const FormPairs& pairs) {
  std::string encoded = form_encode(pairs);
  // This happens for an empty list; even a single pair of empty strings encodes as "=".
  if (encoded.empty()) {
    query_.reset();
    strip_trailing_spaces_from_opaque_path();
  } else {
    query_ = std::move(encoded);
  }
}

}  // namespace kestro::url
