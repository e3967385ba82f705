// The front end's files as the app scheme serves them.
//
// Built files are embedded in the executable by tools/embed-assets, each compressed as a brotli
// stream, in a table sorted by path. The provider looks a path up, decompresses it and answers
// with its content type and the app's content security policy.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "framework/ipc/http.h"

namespace kestro::framework {

// One embedded file. `path` is absolute ("/index.html"); `data` is the brotli stream of the file
// and `original_size` its size decompressed.
struct EmbeddedAsset {
  const char* path;
  const unsigned char* data;
  std::size_t size;
  std::size_t original_size;
};

// The generated table: entries sorted by path (byte order), no duplicates.
struct AssetTable {
  const EmbeddedAsset* entries = nullptr;
  std::size_t count = 0;
};

class AssetProvider {
 public:
  virtual ~AssetProvider() = default;
  // The file at an absolute path, or nullopt when there is none. A file that cannot be read
  // (a damaged entry) is an error.
  virtual Result<std::optional<std::string>> get(std::string_view path) const = 0;
};

// Serves an embedded table. The table must outlive the provider (generated tables are static).
class EmbeddedAssets final : public AssetProvider {
 public:
  explicit EmbeddedAssets(AssetTable table) : table_(table) {}
  Result<std::optional<std::string>> get(std::string_view path) const override;

  const AssetTable& table() const { return table_; }

 private:
  AssetTable table_;
};

// Serves files held in memory, uncompressed: for tests and tools that make pages of their own.
class MemoryAssets final : public AssetProvider {
 public:
  MemoryAssets() = default;
  explicit MemoryAssets(std::map<std::string, std::string, std::less<>> files)
      : files_(std::move(files)) {}
  void put(std::string path, std::string content) { files_[std::move(path)] = std::move(content); }
  Result<std::optional<std::string>> get(std::string_view path) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

// Decompresses one embedded entry and checks its size.
Result<std::string> decompress_asset(const EmbeddedAsset& asset);

// The content type served for a path, from its extension ("application/octet-stream" when the
// extension is unknown).
std::string_view mime_type_for(std::string_view path);

// A content security policy: directive name -> sources separated by single spaces.
using ContentSecurityPolicy = std::map<std::string, std::string>;

// The header value: "directive sources; directive sources" in directive-name order.
std::string csp_header_value(const ContentSecurityPolicy& policy);

// The response of the app scheme for `url`: the file with its content type and, when `csp` is not
// empty, the Content-Security-Policy header; "/" means "/index.html". 404 for a missing path or a
// URL of another origin, 500 for a damaged entry.
HttpResponse serve_asset(const AssetProvider& assets, std::string_view url, std::string_view csp);

}  // namespace kestro::framework
