/*
 * Answers a URL of the app scheme: serve_asset turns it into a decoded path, asks an AssetProvider
 * for the content and adds the type and policy. A provider keeps two outcomes apart, an empty
 * optional for an absent file (404) and an error for an unreadable one (500). Embedded files are
 * decompressed again on each lookup.
 */
#include "framework/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstring>

#include "framework/ipc/origin.h"
#include "base/text/ascii.h"
#include "base/url/encoding.h"

namespace kestro::framework {
namespace {

struct MimeEntry {
  std::string_view extension;
  std::string_view type;
};

// Extensions stand here in lower case and without the dot, because mime_type_for lowers the path's
// extension and compares for equality.
constexpr MimeEntry kMimeTypes[] = {
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain"},
    {"md", "text/markdown"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wav", "audio/wav"},
    {"mp3", "audio/mpeg"},
    {"wasm", "application/wasm"},
};

HttpResponse plain(int status, std::string_view text) {
  HttpResponse response;
  response.status = status;
  response.content_type = "text/plain";
  response.body = std::string(text);
  return response;
}

}  // namespace

Result<std::string> decompress_asset(const EmbeddedAsset& asset) {
  std::string out(asset.original_size, '\0');
  // Goes in as the room in the buffer and comes back as the number of bytes written.
  std::size_t decoded = asset.original_size;
  const auto result = BrotliDecoderDecompress(
      asset.size, asset.data, &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream longer than the recorded size fails for lack of room. A shorter one decodes
  // successfully, and only the size comparison keeps its zero-filled tail from being served.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.original_size) {
    return Err(std::string("ASSET_DAMAGED: ") + asset.path);
  }
  return out;
}

Result<std::optional<std::string>> EmbeddedAssets::get(std::string_view path) const {
  const EmbeddedAsset* begin = table_.entries;
  const EmbeddedAsset* end = table_.entries + table_.count;
  // The binary search depends on the table's byte order; in an unsorted table, files that are
  // present could be missed.
  const EmbeddedAsset* found = std::lower_bound(
      begin, end, path, [](const EmbeddedAsset& a, std::string_view p) { return std::string_view(a.path) < p; });
  // The search yields the first path not less than the one wanted: "/b.js" in a table of "/a.js"
  // and "/c.js" lands on "/c.js", hence the equality test.
  if (found == end || std::string_view(found->path) != path) return std::optional<std::string>{};
  return std::optional<std::string>{KESTRO_TRY(decompress_asset(*found))};
}

Result<std::optional<std::string>> MemoryAssets::get(std::string_view path) const {
  const auto it = files_.find(path);
  if (it == files_.end()) return std::optional<std::string>{};
  return std::optional<std::string>{it->second};
}

std::string_view mime_type_for(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: in "/v1.2/readme" the dot is at 3 and the
  // slash at 5, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  const std::string extension = text::ascii_lower(path.substr(dot + 1));
  for (const auto& entry : kMimeTypes) {
    if (entry.extension == extension) return entry.type;
  }
  return "application/octet-stream";
}

std::string csp_header_value(const ContentSecurityPolicy& policy) {
  std::string out;
  for (const auto& [directive, sources] : policy) {
    if (!out.empty()) out += "; ";
    out += directive;
    // A directive without sources stands alone, with no trailing space, as in "default-src 'self';
    // upgrade-insecure-requests".
    if (!sources.empty()) {
      out += ' ';
      out += sources;
    }
  }
  return out;
}

HttpResponse serve_asset(const AssetProvider& assets, std::string_view url, std::string_view csp) {
  auto path = app_path(url);
  if (!path) return plain(404, "not found");
  if (*path == "/") *path = "/index.html";
  // Paths in the table are stored decoded ("/images/a b.png").
  auto decoded = url::percent_decode_strict(*path);
  // A path with a malformed percent escape counts as missing and never reaches the provider.
  if (!decoded) return plain(404, "not found");
  auto file = assets.get(*decoded);
  if (!file.ok()) return plain(500, file.error());
  if (!file->has_value()) return plain(404, "not found");

  HttpResponse response;
  response.status = 200;
  // Taken from the decoded path, so that "/app%2Ejs" is typed by its "js" extension.
  response.content_type = std::string(mime_type_for(*decoded));
  // Both layers were checked above, the Result and then the optional. The content is moved out, so
  // `file` must not be read after this.
  response.body = std::move(**file);
  if (!csp.empty()) response.headers.emplace_back("Content-Security-Policy", std::string(csp));
  return response;
}

}  // namespace kestro::framework
