// How a command's parameters are taken from a call, in their declared order.
//
// Each parameter is described by a small spec object; `decode_arguments` turns a call into the
// tuple of values, or into the argument error for the first parameter that fails:
//
//   arg<std::uint64_t>("revision")      required JSON value under the key
//   optional<codec::Uuid>("owner")      missing key or null: std::nullopt
//   channel("onProgress")               the call's channel under the key
//   calling_window                      the label of the window that made the call
//
//   auto args = decode_arguments(call, arg<std::string>("url"), optional<bool>("reveal"));
//   if (!args.ok()) return call.reply().reject(std::move(args).error()), true;
//   auto& [url, reveal] = *args;
//
// JSON values are read with the strict record kit (integers keep their exact range: a negative or
// fractional value for an unsigned parameter is refused), UUIDs from their text forms. A spec's
// `.with<R>()` reads its value with R instead: `static Result<T> read(const json::Value&)`, whose
// error is the reason of the argument error, and optionally `static Result<T> missing()`, what a
// missing key reads as (by default the kMissingKey refusal).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "framework/ipc/errors.h"
#include "framework/ipc/ipc.h"

namespace kestro::framework {

// Reading one JSON value as T. The error is the reason part of the argument error.
template <class T>
struct ArgumentReader {
  static Result<T> read(const json::Value& value) { return json::from_value<T>(value); }
};

template <>
struct ArgumentReader<codec::Uuid> {
  static Result<codec::Uuid> read(const json::Value& value);
};

// A string as the framework's own commands take it: null counts as a missing key, and any other
// value that is no string is refused with kExpectedString.
struct StringArgument {
  static Result<std::string> read(const json::Value& value);
};

// The id a page gave one of its handlers or channels: a non-negative integer. Anything else, a
// missing key included, is refused with `Reason`.
template <const std::string_view& Reason>
struct IdArgument {
  static Result<std::uint64_t> read(const json::Value& value) {
    if (!value.is_number_unsigned()) return Err(std::string(Reason));
    return value.get<std::uint64_t>();
  }
  static Result<std::uint64_t> missing() { return Err(std::string(Reason)); }
};

// The label of the window whose page made the call.
struct CallingWindow {
  std::string label;
};

// ---- parameter specs

namespace detail {

template <class R, class T>
concept ReadsMissingKeys = requires {
  { R::missing() } -> std::same_as<Result<T>>;
};

}  // namespace detail

template <class T, class Reader = ArgumentReader<T>>
struct RequiredArg {
  using Value = T;
  std::string_view key;

  template <class R>
  constexpr RequiredArg<T, R> with() const {
    return {key};
  }

  Result<T> decode(const Invocation& call) const {
    if (call.has_raw_body()) return Err(argument_error(call.command(), key, kBytesPayload));
    const auto it = call.args().find(key);
    Result<T> value = it != call.args().end() ? Reader::read(*it) : missing();
    if (!value.ok()) return Err(argument_error(call.command(), key, value.error()));
    return value;
  }

 private:
  static Result<T> missing() {
    if constexpr (detail::ReadsMissingKeys<Reader, T>) {
      return Reader::missing();
    } else {
      return Err(kMissingKey);
    }
  }
};

template <class T, class Reader = ArgumentReader<T>>
struct OptionalArg {
  using Value = std::optional<T>;
  std::string_view key;

  template <class R>
  constexpr OptionalArg<T, R> with() const {
    return {key};
  }

  Result<Value> decode(const Invocation& call) const {
    if (call.has_raw_body()) return Err(argument_error(call.command(), key, kBytesPayload));
    const auto it = call.args().find(key);
    if (it == call.args().end() || it->is_null()) return Value{};
    auto value = Reader::read(*it);
    if (!value.ok()) return Err(argument_error(call.command(), key, value.error()));
    return Value{std::move(value).value()};
  }
};

struct ChannelArg {
  using Value = ChannelSender;
  std::string_view key;
  Result<Value> decode(const Invocation& call) const { return call.channel(key); }
};

struct CallingWindowArg {
  using Value = CallingWindow;
  Result<Value> decode(const Invocation& call) const { return CallingWindow{call.window_label()}; }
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

// ---- decoding in declared order

inline Result<std::tuple<>> decode_arguments(const Invocation&) { return std::tuple<>{}; }

// The values of `specs` in order; the first that fails ends decoding with its error.
template <class Spec, class... Rest>
Result<std::tuple<typename Spec::Value, typename Rest::Value...>> decode_arguments(
    const Invocation& call, const Spec& spec, const Rest&... rest) {
  auto first = spec.decode(call);
  if (!first.ok()) return Err(std::move(first).error());
  auto others = decode_arguments(call, rest...);
  if (!others.ok()) return Err(std::move(others).error());
  return std::tuple_cat(std::tuple<typename Spec::Value>(std::move(first).value()),
                        std::move(others).value());
}

}  // namespace kestro::framework
