// The program's own parameter kinds, next to the framework's specs (framework/ipc/arguments.h),
// which the command lists name through this namespace:
//
//   arg<std::uint64_t>("revision")      required JSON value under the key
//   optional<codec::Uuid>("owner")      missing key or null: std::nullopt
//   channel("onProgress")               the call's channel under the key
//   calling_window                      the label of the window that made the call
//   upload(UploadTarget::kProject)      the raw body and its headers
//   arg<Pending<"JobContext">>("job")   a value whose type belongs to a subsystem not built yet
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/core/result.h"
#include "base/json/json.h"
#include "framework/ipc/arguments.h"
#include "framework/ipc/http.h"
#include "framework/ipc/ipc.h"

namespace kestro::app {

using framework::arg;
using framework::calling_window;
using framework::CallingWindow;
using framework::channel;
using framework::decode_arguments;
using framework::optional;

// A type name given as a template argument: Pending<"JobContext">.
template <std::size_t N>
struct TypeName {
  constexpr TypeName(const char (&text)[N]) { std::copy_n(text, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
  char chars[N];
};

// An argument whose type belongs to a subsystem that is not built yet. Any JSON value except null
// is taken as it is; the owner's body reads it into its own type when it lands.
template <TypeName Name>
struct Pending {
  json::Value value;
  static constexpr std::string_view type_name() { return Name.view(); }
};

}  // namespace kestro::app

template <kestro::app::TypeName Name>
struct kestro::json::Codec<kestro::app::Pending<Name>> {
  static Result<kestro::app::Pending<Name>> read(const Value& value) {
    if (value.is_null()) return Err(invalid_type(value, Name.view()));
    return kestro::app::Pending<Name>{value};
  }
  static Value write(const kestro::app::Pending<Name>& pending) { return pending.value; }
};

namespace kestro::app {

// The part of a raw-body upload that the two document commands share: the document's bytes and
// the headers naming where it goes. The bodies read the headers once they hold their turn.
enum class UploadTarget { kProject, kPreset };

class MaterialUpload {
 public:
  MaterialUpload() = default;
  MaterialUpload(UploadTarget target, std::string bytes, framework::Headers headers)
      : target_(target), bytes_(std::move(bytes)), headers_(std::move(headers)) {}

  const std::string& bytes() const { return bytes_; }
  // The header x-project-id or x-preset-id; a fixed sentence when it is missing.
  Result<std::string> target_id() const;
  // The header x-file-name, percent-decoded as UTF-8 (malformed sequences become U+FFFD); a
  // fixed sentence when it is missing.
  Result<std::string> file_name() const;

 private:
  UploadTarget target_ = UploadTarget::kProject;
  std::string bytes_;
  framework::Headers headers_;
};

struct UploadArg {
  using Value = MaterialUpload;
  UploadTarget target;
  Result<Value> decode(const framework::Invocation& call) const {
    return MaterialUpload(target, call.body(), call.headers());
  }
};

constexpr UploadArg upload(UploadTarget target) { return {target}; }

}  // namespace kestro::app
