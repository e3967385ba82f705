// The program's own parameter kinds, next to the framework's specs (framework/ipc/arguments.h),
// which the command lists name through this namespace:
//
//   arg<std::uint64_t>("revision")      required JSON value under the key
//   optional<codec::Uuid>("owner")      missing key or null: std::nullopt
//   channel("onProgress")               the call's channel under the key
//   calling_window                      the label of the window that made the call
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
