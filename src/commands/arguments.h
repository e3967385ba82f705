// How a command's parameters are taken from a call, in their declared order.
//
// Each parameter is described by a small spec object; `decode_arguments` turns a call into the
// tuple of values, or into the framework's argument error for the first parameter that fails:
//
//   arg<std::uint64_t>("revision")      required JSON value under the key
//   optional<codec::Uuid>("owner")      missing key or null: std::nullopt
//   channel("onProgress")               the call's channel under the key
//   calling_window                      the label of the window that made the call
//   upload(UploadTarget::kProject)      the raw body and its headers
//
// JSON values are read with the strict record kit (integers keep their exact range: a negative or
// fractional value for an unsigned parameter is refused), UUIDs from their text forms.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "framework/errors.h"
#include "framework/ipc.h"


namespace kestro::app {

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

// Reading one JSON value as T. The error is the reason part of the argument error.
template <class T>
struct ArgumentReader {
  static Result<T> read(const json::Value& value) { return json::from_value<T>(value); }
};

template <>
struct ArgumentReader<codec::Uuid> {
  static Result<codec::Uuid> read(const json::Value& value);
};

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

// The label of the window whose page made the call.
struct CallingWindow {
  std::string label;
};

// ---- parameter specs

template <class T>
struct RequiredArg {
  using Value = T;
  std::string_view key;
  Result<T> decode(const framework::Invocation& call) const {
    if (call.has_raw_body()) return Err(framework::argument_error(call.command(), key, framework::kBytesPayload));
    const auto it = call.args().find(key);
    if (it == call.args().end()) return Err(framework::argument_error(call.command(), key, framework::kMissingKey));
    auto value = ArgumentReader<T>::read(*it);
    if (!value.ok()) return Err(framework::argument_error(call.command(), key, value.error()));
    return std::move(value).value();
  }
};

template <class T>
struct OptionalArg {
  using Value = std::optional<T>;
  std::string_view key;
  Result<Value> decode(const framework::Invocation& call) const {
    if (call.has_raw_body()) return Err(framework::argument_error(call.command(), key, framework::kBytesPayload));
    const auto it = call.args().find(key);
    if (it == call.args().end() || it->is_null()) return Value{};
    auto value = ArgumentReader<T>::read(*it);
    if (!value.ok()) return Err(framework::argument_error(call.command(), key, value.error()));
    return Value{std::move(value).value()};
  }
};

struct ChannelArg {
  using Value = framework::ChannelSender;
  std::string_view key;
  Result<Value> decode(const framework::Invocation& call) const { return call.channel(key); }
};

struct CallingWindowArg {
  using Value = CallingWindow;
  Result<Value> decode(const framework::Invocation& call) const {
    return CallingWindow{call.window_label()};
  }
};


struct UploadArg {
  using Value = MaterialUpload;
  UploadTarget target;
  Result<Value> decode(const framework::Invocation& call) const {
    return MaterialUpload(target, call.body(), call.headers());
  }
};

template <class T>
constexpr RequiredArg<T> arg(std::string_view key) {
  return {key};
}
template <class T>
constexpr OptionalArg<T> optional(std::string_view key) {
  return {key};
}
constexpr ChannelArg channel(std::string_view key) { return {key}; }
inline constexpr CallingWindowArg calling_window{};
constexpr UploadArg upload(UploadTarget target) { return {target}; }

// ---- decoding in declared order

inline Result<std::tuple<>> decode_arguments(const framework::Invocation&) { return std::tuple<>{}; }

// The values of `specs` in order; the first that fails ends decoding with its error.
template <class Spec, class... Rest>
Result<std::tuple<typename Spec::Value, typename Rest::Value...>> decode_arguments(
    const framework::Invocation& call, const Spec& spec, const Rest&... rest) {
  auto first = spec.decode(call);
  if (!first.ok()) return Err(std::move(first).error());
  auto others = decode_arguments(call, rest...);
  if (!others.ok()) return Err(std::move(others).error());
  return std::tuple_cat(std::tuple<typename Spec::Value>(std::move(first).value()),
                        std::move(others).value());
}

}  // namespace kestro::app
