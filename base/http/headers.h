// HTTP header fields, as the client sends and receives them and as the framework's custom schemes
// carry them between webviews and the application.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro::http {

// One field. The name compares without regard to ASCII case (find_header); the value keeps its
// case.
struct Header {
  Header() = default;
  template <class Name, class Value>
    requires std::constructible_from<std::string, Name&&> && std::constructible_from<std::string, Value&&>
  Header(Name&& name_, Value&& value_)
      : name(std::forward<Name>(name_)), value(std::forward<Value>(value_)) {}

  std::string name;
  std::string value;

  bool operator==(const Header&) const = default;
};

// Fields in the order they are sent or arrived.
using Headers = std::vector<Header>;

// The first field called `name`, compared without regard to ASCII case; nullptr when there is
// none.
const Header* find_field(const Headers& headers, std::string_view name);

// The value of the first field called `name` (any case), if there is one.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

}  // namespace kestro::http
