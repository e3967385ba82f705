// Declarative JSON records: describe a type once, and reading, writing and validation follow.
//
//   struct StoredAnalysisSource {
//     std::string model;
//     std::string provider;
//     static constexpr auto describe() {
//       using S = StoredAnalysisSource;
//       return json::record("StoredAnalysisSource",
//                           json::field(&S::model, "model"),
//                           json::field(&S::provider, "provider"));
//     }
//   };
//
//   auto source = json::from_text<StoredAnalysisSource>(text);   // Result<StoredAnalysisSource>
//   std::string out = json::to_compact(*source);                 // {"model":"...","provider":"..."}
//
// A description is a `static constexpr auto describe()` of the type, or, for types that cannot
// carry one (enums, std::variant aliases, types of other modules), a specialisation
// `template <> struct json::Describe<T> { static constexpr auto describe() { ... } };`.
//
// Kinds of description:
// - json::record(name, fields...): a JSON object, written with the fields in description order.
//   It is also read from a JSON array holding the field values in that order. Keys it does not
//   know are skipped, or refused after .deny_unknown_fields().
// - json::enumeration(name, json::named(E::a, "a"), ...): an enum written as its name. Readers
//   also take the one-key object form {"a": null}. Names may have aliases: .alias("old").
// - json::tagged<V>(name, "type", json::alt<A>("a"), ...): a std::variant (or a class derived
//   from one) of records, written as one object whose member "type" names the alternative.
// - json::untagged<V>(name): a std::variant read by trying its alternatives in order.
// - json::externally_tagged<V>(name, json::alt<A>("a"), ...): {"a": payload}, or "a" for an
//   alternative of type std::monostate.
//
// Fields: json::field(&T::member, "jsonName") followed by any of
//   .alias("other")   another key read as this field; giving both is a duplicate field
//   .optional()       missing key: the member keeps the value it has in a default-built record
//   .optional(v)      missing key: the member becomes v
//   .nullable()       null reads as the default a missing key gets (std::optional members take
//                     null as empty anyway)
//   .skip_if_none()   not written when the std::optional member is empty
//   .skip_if_empty()  not written when the member (string, vector, map) is empty
//   .skip_writing()   read but never written (legacy keys)
//   .with<A>()        hand-written conversion: A::read(const Value&) -> Result<M>,
//                     A::write(const M&) -> Value
// A field is required unless it is .optional() or a std::optional member (which reads a missing
// key as empty). In the array form of a record only .optional() fields may be left out at the end.
// An empty std::optional is written as null unless .skip_if_none().
//
// Member types: bool, std::string, the integer types (exact range; 1.0, 1e3, fractions and
// negative values for unsigned types are refused), double (any number), json::Value (kept as
// is), std::optional, std::vector, string-keyed maps (std::map, OrderedMap), described types,
// and any type with a `json::Codec<T>` specialisation providing the same read/write pair as
// .with<A>(). Everything read must be default-constructible: a read starts from T{}.
//
// The name given to a record, enumeration or variant appears in error texts: "expected struct
// StoredSession", "expected internally tagged enum SessionsMutation", "struct variant
// SessionsMutation::SelectSession with 1 element". JSON text with a key given twice in one object
// is refused; when a record declares that key the error names the field.
//
// Error texts follow the usual wording ("missing field `id`", "duplicate field `contextId`",
// "invalid type: string, expected u64", "unknown field `x`, expected one of `a`, `b`",
// "data did not match any variant of untagged enum RecordingIds"), prefixed with the path of the
// refused value ("sessions[2].captureSessionStarts[0]: ..."); from_text adds
// " at line L column C". They never contain the text of a string value.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/core/result.h"
#include "base/json/detail.h"
#include "base/json/value.h"

namespace kestro::json {

// Specialise for types that cannot describe themselves.
template <class T>
struct Describe {};

// A string-keyed map that keeps its members in insertion order (std::map writes them sorted).
template <class V>
using OrderedMap = nlohmann::ordered_map<std::string, V>;

// Specialise to convert a type by hand: static Result<T> read(const Value&);
// static Value write(const T&). The read error becomes the message at the value's path; the two
// functions below give it the usual wording.
template <class T>
struct Codec {};

// "invalid type: integer `5`, expected <expected>" (a string value is named, never quoted).
std::string invalid_type(const Value& value, std::string_view expected);
// "invalid value: string, expected <expected>"
std::string invalid_value(const Value& value, std::string_view expected);

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Descriptors

inline constexpr std::size_t kMaxAliases = 4;

struct Names {
  std::string_view name;
  std::array<std::string_view, kMaxAliases> aliases{};
  std::size_t alias_count = 0;

  constexpr bool matches(std::string_view key) const {
    if (key == name) return true;
    for (std::size_t i = 0; i < alias_count; ++i) {
      if (key == aliases[i]) return true;
    }
    return false;
  }
  constexpr Names with_alias(std::string_view alias) const {
    Names names = *this;
    names.aliases[names.alias_count++] = alias;  // more than kMaxAliases fails to compile
    return names;
  }
};

enum class Omit : std::uint8_t { never, if_none, if_empty, always };

struct NoValue {};
struct NoAdapter {};

template <class C, class M, class D = NoValue, class A = NoAdapter>
struct Field {
  using Class = C;
  using Member = M;
  using Adapter = A;
  static constexpr bool has_missing_value = !std::is_same_v<D, NoValue>;

  M C::*member;
  Names names;
  D missing_value{};
  bool is_optional = false;
  bool is_nullable = false;
  Omit omit = Omit::never;

  constexpr Field alias(std::string_view name) const {
    Field f = *this;
    f.names = names.with_alias(name);
    return f;
  }
  constexpr Field optional() const {
    Field f = *this;
    f.is_optional = true;
    return f;
  }
  template <class V>
  constexpr Field<C, M, V, A> optional(V value) const {
    return {member, names, value, true, is_nullable, omit};
  }
  constexpr Field nullable() const {
    Field f = *this;
    f.is_nullable = true;
    return f;
  }
  constexpr Field skip_if_none() const
    requires detail::IsOptional<M>::value
  {
    Field f = *this;
    f.omit = Omit::if_none;
    return f;
  }
  constexpr Field skip_if_empty() const
    requires requires(const M& m) { m.empty(); }
  {
    Field f = *this;
    f.omit = Omit::if_empty;
    return f;
  }
  constexpr Field skip_writing() const {
    Field f = *this;
    f.omit = Omit::always;
    return f;
  }
  template <class Conversion>
  constexpr Field<C, M, D, Conversion> with() const {
    return {member, names, missing_value, is_optional, is_nullable, omit};
  }
};

template <class C, class M>
constexpr Field<C, M> field(M C::*member, std::string_view name) {
  return Field<C, M>{member, Names{name}};
}

template <class C, class... Fs>
struct Record {
  using Class = C;
  static constexpr std::size_t size = sizeof...(Fs);

  std::string_view name;
  std::tuple<Fs...> fields;
  bool deny_unknown = false;

  constexpr Record deny_unknown_fields() const {
    Record r = *this;
    r.deny_unknown = true;
    return r;
  }
};

template <class F, class... Fs>
constexpr auto record(std::string_view name, F first, Fs... rest) {
  using C = typename F::Class;
  static_assert((std::is_same_v<C, typename Fs::Class> && ...),
                "all fields of a record belong to the same type");
  return Record<C, F, Fs...>{name, {first, rest...}};
}

// A record without fields.
template <class C>
constexpr auto record(std::string_view name) {
  return Record<C>{name, {}};
}

template <class E>
struct Named {
  E value;
  Names names;
  constexpr Named alias(std::string_view name) const { return {value, names.with_alias(name)}; }
};

template <class E>
constexpr Named<E> named(E value, std::string_view name) {
  return {value, Names{name}};
}

template <class E, std::size_t N>
struct Enumeration {
  std::string_view name;
  std::array<Named<E>, N> values;
};

template <class E, class... Rest>
constexpr auto enumeration(std::string_view name, Named<E> first, Rest... rest) {
  return Enumeration<E, 1 + sizeof...(Rest)>{name, {first, rest...}};
}

// One alternative of a tagged variant: its JSON name and, for error texts, its type name
// (by default the JSON name with a capital first letter).
template <class T>
struct Alt {
  using Type = T;
  Names names;
  std::string_view display;
  constexpr Alt alias(std::string_view name) const { return {names.with_alias(name), display}; }
};

template <class T>
constexpr Alt<T> alt(std::string_view name, std::string_view display = {}) {
  return {Names{name}, display};
}

template <class V, class... As>
struct Tagged {
  std::string_view name;
  std::string_view tag;
  std::tuple<As...> alternatives;
};

template <class V, class... As>
constexpr auto tagged(std::string_view name, std::string_view tag, As... alternatives) {
  return Tagged<V, As...>{name, tag, {alternatives...}};
}

template <class V>
struct Untagged {
  std::string_view name;
};

template <class V>
constexpr auto untagged(std::string_view name) {
  return Untagged<V>{name};
}

template <class V, class... As>
struct ExternallyTagged {
  std::string_view name;
  std::tuple<As...> alternatives;
};

template <class V, class... As>
constexpr auto externally_tagged(std::string_view name, As... alternatives) {
  return ExternallyTagged<V, As...>{name, {alternatives...}};
}

// ---------------------------------------------------------------------------------------------
// Machinery

namespace detail {

template <class T>
concept DescribedOutside = requires { Describe<T>::describe(); };
template <class T>
concept DescribedInside = requires { T::describe(); };

template <class T>
constexpr auto make_description() {
  if constexpr (DescribedOutside<T>) {
    return Describe<T>::describe();
  } else {
    return T::describe();
  }
}

template <class T>
inline constexpr auto description = make_description<T>();

template <class T>
concept HasCodec = requires(const Value& v, const T& t) {
  { Codec<T>::read(v) } -> std::same_as<Result<T>>;
  { Codec<T>::write(t) } -> std::convertible_to<Value>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
concept StringMap = requires {
  typename T::key_type;
  typename T::mapped_type;
} && std::same_as<typename T::key_type, std::string> && requires(T& m, std::string k) {
  m.emplace(k, typename T::mapped_type{});
  m.begin();
  m.end();
};

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                  !std::same_as<T, wchar_t> && !std::same_as<T, char8_t> &&
                  !std::same_as<T, char16_t> && !std::same_as<T, char32_t>;

template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  if constexpr (sizeof(T) == 1) return s ? "i8" : "u8";
  if constexpr (sizeof(T) == 2) return s ? "i16" : "u16";
  if constexpr (sizeof(T) == 4) return s ? "i32" : "u32";
  if constexpr (sizeof(T) == 8) return s ? "i64" : "u64";
}

// The std::variant a type is (or derives from).
template <class... Ts>
std::variant<Ts...> variant_base(const std::variant<Ts...>&);
template <class V>
using VariantBase = decltype(variant_base(std::declval<const V&>()));

template <class T>
inline constexpr bool always_false = false;

template <class T>
bool read(const Value& value, T& out, Reader& reader);
template <class T>
Value write(const T& in);

// Calls fn(std::get<I>(tuple)) for the I equal to index; returns its result.
template <class Tuple, class Fn>
bool with_element(const Tuple& tuple, std::size_t index, Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool result = false;
    (void)((index == I ? (result = fn(std::get<I>(tuple)), true) : false) || ...);
    return result;
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// Index of the element whose names match `key`, or the tuple's size.
template <class Tuple>
std::size_t find_name(const Tuple& tuple, std::string_view key) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t found = sizeof...(I);
    (void)((std::get<I>(tuple).names.matches(key) ? (found = I, true) : false) || ...);
    return found;
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

template <class Tuple>
constexpr auto main_names(const Tuple& tuple) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{std::get<I>(tuple).names.name...};
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// ---- scalars and containers

template <Integer I>
bool read_integer(const Value& value, I& out, Reader& reader) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<I>::max());
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > max) return reader.invalid_value(value, integer_name<I>());
    out = static_cast<I>(u);
    return true;
  }
  if (value.is_number_integer()) {
    const auto s = value.get<std::int64_t>();
    if constexpr (std::is_signed_v<I>) {
      if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          s > static_cast<std::int64_t>(std::numeric_limits<I>::max())) {
        return reader.invalid_value(value, integer_name<I>());
      }
    } else {
      if (s < 0 || static_cast<std::uint64_t>(s) > max) {
        return reader.invalid_value(value, integer_name<I>());
      }
    }
    out = static_cast<I>(s);
    return true;
  }
  return reader.invalid_type(value, integer_name<I>());
}

template <class T>
bool read_vector(const Value& value, std::vector<T>& out, Reader& reader) {
  if (!value.is_array()) return reader.invalid_type(value, "a sequence");
  const auto& elements = value.get_ref<const Value::array_t&>();
  out.clear();
  out.reserve(elements.size());
  for (std::size_t i = 0; i < elements.size(); ++i) {
    T element{};
    if (!read(elements[i], element, reader)) return reader.at(i);
    out.push_back(std::move(element));
  }
  return true;
}

template <StringMap M>
bool read_map(const Value& value, M& out, Reader& reader) {
  if (!value.is_object()) return reader.invalid_type(value, "a map");
  out.clear();
  for (const auto& [key, member] : value.get_ref<const Value::object_t&>()) {
    typename M::mapped_type element{};
    if (!read(member, element, reader)) return reader.at(key);
    out.emplace(key, std::move(element));
  }
  return true;
}

template <StringMap M>
Value write_map(const M& in) {
  Value out(Value::value_t::object);
  auto& members = out.get_ref<Value::object_t&>();
  for (const auto& [key, element] : in) members.emplace_back(key, write(element));
  return out;
}

// ---- records

template <class F>
bool is_required(const F& f) {
  return !f.is_optional && !IsOptional<typename F::Member>::value;
}

// The member's value for a missing key: the explicit one, empty for a std::optional member that
// is not .optional(), otherwise what a default-built record holds (already there).
template <class F>
void set_missing(const F& f, typename F::Class& out) {
  using M = typename F::Member;
  if constexpr (F::has_missing_value) {
    out.*f.member = static_cast<M>(f.missing_value);
  } else if constexpr (IsOptional<M>::value) {
    if (!f.is_optional) (out.*f.member).reset();
  }
}

template <class F>
bool read_member(const F& f, const Value& value, typename F::Class& out, Reader& reader) {
  if (f.is_nullable && value.is_null()) {
    set_missing(f, out);
    return true;
  }
  if constexpr (std::is_same_v<typename F::Adapter, NoAdapter>) {
    return read(value, out.*f.member, reader);
  } else {
    auto result = F::Adapter::read(value);
    if (!result.ok()) return reader.fail(std::move(result).error());
    out.*f.member = std::move(result).value();
    return true;
  }
}

template <class F>
Value write_member(const F& f, const typename F::Class& in) {
  if constexpr (std::is_same_v<typename F::Adapter, NoAdapter>) {
    return write(in.*f.member);
  } else {
    return F::Adapter::write(in.*f.member);
  }
}

template <class F>
bool is_omitted(const F& f, const typename F::Class& in) {
  using M = typename F::Member;
  if (f.omit == Omit::always) return true;
  if constexpr (IsOptional<M>::value) {
    if (f.omit == Omit::if_none) return !(in.*f.member).has_value();
  }
  if constexpr (requires(const M& m) { m.empty(); }) {
    if (f.omit == Omit::if_empty) return (in.*f.member).empty();
  }
  return false;
}

template <class C, class... Fs>
bool read_record_object(const Record<C, Fs...>& rec, const Value::object_t& members, C& out,
                        Reader& reader, std::string_view tag = {}) {
  constexpr std::size_t n = sizeof...(Fs);
  static constexpr auto names = main_names(description<C>.fields);
  if (reader.duplicates != nullptr) {
    for (std::size_t entry : reader.duplicates->in(members)) {
      const DuplicateKey& duplicate = reader.duplicates->at(entry);
      if (!tag.empty() && duplicate.key == tag) continue;
      const std::size_t index = find_name(rec.fields, duplicate.key);
      if (index < n) {
        return reader.fail_offset("duplicate field `" + std::string(names[index]) + "`",
                                  duplicate.offset);
      }
    }
  }
  std::array<bool, n> seen{};
  for (const auto& member : members) {
    const std::string& key = member.first;
    const Value& value = member.second;
    if (!tag.empty() && key == tag) continue;
    const std::size_t index = find_name(rec.fields, key);
    if (index == n) {
      if (rec.deny_unknown) return reader.fail_key(unknown_field(key, names), key);
      continue;
    }
    if (seen[index]) {
      return reader.fail_key("duplicate field `" + std::string(names[index]) + "`", key);
    }
    seen[index] = true;
    const bool ok = with_element(rec.fields, index, [&](const auto& f) {
      return read_member(f, value, out, reader);
    });
    if (!ok) return reader.at(key);
  }
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = true;
    [[maybe_unused]] auto finish = [&](const auto& f, std::size_t index) {
      if (!ok || seen[index]) return;
      if (is_required(f)) {
        ok = reader.fail_object("missing field `" + std::string(f.names.name) + "`");
      } else {
        set_missing(f, out);
      }
    };
    (finish(std::get<I>(rec.fields), I), ...);
    return ok;
  }(std::index_sequence_for<Fs...>{});
}

// The record's fields from `elements[first...]`, in description order.
template <class C, class... Fs>
bool read_record_array(const Record<C, Fs...>& rec, const Value::array_t& elements,
                       std::size_t first, C& out, Reader& reader, std::string_view expected) {
  constexpr std::size_t n = sizeof...(Fs);
  const std::size_t given = elements.size() - first;
  const bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool ok = true;
    [[maybe_unused]] auto take = [&](const auto& f, std::size_t index) {
      if (!ok) return;
      if (index < given) {
        if (!read_member(f, elements[first + index], out, reader)) ok = reader.at(first + index);
      } else if (f.is_optional) {
        set_missing(f, out);
      } else {
        ok = reader.fail(invalid_length(given, with_elements(expected, n)));
      }
    };
    (take(std::get<I>(rec.fields), I), ...);
    return ok;
  }(std::index_sequence_for<Fs...>{});
  if (!ok) return false;
  if (given > n) return reader.fail(invalid_length(given, with_elements(expected, n)));
  return true;
}

template <class C, class... Fs>
void write_record_members(const Record<C, Fs...>& rec, const C& in, Value::object_t& members) {
  std::apply(
      [&](const auto&... f) {
        ((is_omitted(f, in) ? void()
                            : void(members.emplace_back(std::string(f.names.name), write_member(f, in)))),
         ...);
      },
      rec.fields);
}

template <class C, class... Fs>
bool read_described(const Record<C, Fs...>& rec, const Value& value, C& out, Reader& reader) {
  if (value.is_object()) {
    return read_record_object(rec, value.get_ref<const Value::object_t&>(), out, reader);
  }
  const std::string expected = "struct " + std::string(rec.name);
  if (value.is_array()) {
    return read_record_array(rec, value.get_ref<const Value::array_t&>(), 0, out, reader, expected);
  }
  return reader.invalid_type(value, expected);
}

template <class C, class... Fs>
Value write_described(const Record<C, Fs...>& rec, const C& in) {
  Value out(Value::value_t::object);
  auto& members = out.get_ref<Value::object_t&>();
  members.reserve(sizeof...(Fs));
  write_record_members(rec, in, members);
  return out;
}

// ---- unit enums

template <class E, std::size_t N>
bool read_described(const Enumeration<E, N>& e, const Value& value, E& out, Reader& reader) {
  std::string_view name;
  const std::string* key = nullptr;
  if (value.is_string()) {
    name = value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1) {
    key = &value.begin().key();
    if (!value.begin().value().is_null()) {
      reader.invalid_type(value.begin().value(), "unit");
      return reader.at(*key);
    }
    name = *key;
  } else {
    return reader.invalid_type(value, "enum " + std::string(e.name));
  }
  for (const auto& v : e.values) {
    if (v.names.matches(name)) {
      out = v.value;
      return true;
    }
  }
  static constexpr auto names = [] {
    std::array<std::string_view, N> names;
    for (std::size_t i = 0; i < N; ++i) names[i] = description<E>.values[i].names.name;
    return names;
  }();
  if (key != nullptr) return reader.fail_key(unknown_variant(names), *key);
  return reader.fail(unknown_variant(names));
}

template <class E, std::size_t N>
Value write_described(const Enumeration<E, N>& e, const E& in) {
  for (const auto& v : e.values) {
    if (v.value == in) return Value(std::string(v.names.name));
  }
  return Value();  // a value outside the enumeration
}

// ---- variants

template <class A>
constexpr std::string_view display_name(const A& alternative) {
  return alternative.display;
}

template <class V, class... As>
bool read_tagged_alternative(const Tagged<V, As...>& t, std::size_t index, const Value& value,
                             V& out, Reader& reader) {
  return with_element(t.alternatives, index, [&](const auto& alternative) {
    using A = typename std::remove_cvref_t<decltype(alternative)>::Type;
    constexpr const auto& rec = description<A>;
    A result{};
    bool ok;
    if (value.is_object()) {
      ok = read_record_object(rec, value.get_ref<const Value::object_t&>(), result, reader, t.tag);
    } else {
      const std::string expected =
          struct_variant(t.name, alternative.names.name, display_name(alternative));
      ok = read_record_array(rec, value.get_ref<const Value::array_t&>(), 1, result, reader,
                             expected);
    }
    if (ok) out.template emplace<A>(std::move(result));
    return ok;
  });
}

template <class V, class... As>
bool read_described(const Tagged<V, As...>& t, const Value& value, V& out, Reader& reader) {
  static constexpr auto names = main_names(description<V>.alternatives);
  const Value* tag = nullptr;
  if (value.is_object()) {
    const auto& members = value.get_ref<const Value::object_t&>();
    if (reader.duplicates != nullptr) {
      for (std::size_t entry : reader.duplicates->in(members)) {
        const DuplicateKey& duplicate = reader.duplicates->at(entry);
        if (duplicate.key == t.tag) {
          return reader.fail_offset("duplicate field `" + std::string(t.tag) + "`",
                                    duplicate.offset);
        }
      }
    }
    for (const auto& [key, member] : members) {
      if (key == t.tag) {
        tag = &member;
        break;
      }
    }
    if (tag == nullptr) return reader.fail_object("missing field `" + std::string(t.tag) + "`");
  } else if (value.is_array()) {
    const auto& elements = value.get_ref<const Value::array_t&>();
    if (elements.empty()) return reader.fail("missing field `" + std::string(t.tag) + "`");
    tag = &elements.front();
  } else {
    return reader.invalid_type(value, "internally tagged enum " + std::string(t.name));
  }
  auto at_tag = [&] { return value.is_object() ? reader.at(t.tag) : reader.at(std::size_t{0}); };
  if (!tag->is_string()) {
    reader.invalid_type(*tag, "variant identifier");
    return at_tag();
  }
  const std::size_t index = find_name(t.alternatives, tag->get_ref<const std::string&>());
  if (index == sizeof...(As)) {
    reader.fail(unknown_variant(names));
    return at_tag();
  }
  return read_tagged_alternative(t, index, value, out, reader);
}

template <class V, class... As>
Value write_described(const Tagged<V, As...>& t, const V& in) {
  return std::visit(
      [&](const auto& alternative_value) {
        using A = std::remove_cvref_t<decltype(alternative_value)>;
        Value out(Value::value_t::object);
        auto& members = out.get_ref<Value::object_t&>();
        std::apply(
            [&](const auto&... alternatives) {
              ((std::is_same_v<typename std::remove_cvref_t<decltype(alternatives)>::Type, A>
                    ? void(members.emplace_back(std::string(t.tag),
                                                Value(std::string(alternatives.names.name))))
                    : void()),
               ...);
            },
            t.alternatives);
        write_record_members(description<A>, alternative_value, members);
        return out;
      },
      static_cast<const VariantBase<V>&>(in));
}

template <class V>
bool read_described(const Untagged<V>& u, const Value& value, V& out, Reader& reader) {
  using Base = VariantBase<V>;
  const bool matched = [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool matched = false;
    auto attempt = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
      if (matched) return;
      std::variant_alternative_t<K, Base> result{};
      Reader trial(reader.duplicates);
      if (read(value, result, trial)) {
        out.template emplace<K>(std::move(result));
        matched = true;
      }
    };
    (attempt(std::integral_constant<std::size_t, I>{}), ...);
    return matched;
  }(std::make_index_sequence<std::variant_size_v<Base>>{});
  if (matched) return true;
  return reader.fail("data did not match any variant of untagged enum " + std::string(u.name));
}

template <class V>
Value write_described(const Untagged<V>&, const V& in) {
  return std::visit([](const auto& alternative) { return write(alternative); },
                    static_cast<const VariantBase<V>&>(in));
}

template <class V, class... As>
bool read_described(const ExternallyTagged<V, As...>& t, const Value& value, V& out,
                    Reader& reader) {
  static constexpr auto names = main_names(description<V>.alternatives);
  std::string_view name;
  const Value* payload = nullptr;
  if (value.is_string()) {
    name = value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1) {
    name = value.begin().key();
    payload = &value.begin().value();
  } else {
    return reader.invalid_type(value, "enum " + std::string(t.name));
  }
  const std::size_t index = find_name(t.alternatives, name);
  if (index == sizeof...(As)) {
    if (payload != nullptr) return reader.fail_key(unknown_variant(names), name);
    return reader.fail(unknown_variant(names));
  }
  return with_element(t.alternatives, index, [&](const auto& alternative) {
    using A = typename std::remove_cvref_t<decltype(alternative)>::Type;
    if constexpr (std::is_same_v<A, std::monostate>) {
      if (payload != nullptr && !payload->is_null()) {
        reader.invalid_type(*payload, "unit");
        return reader.at(name);
      }
      out.template emplace<A>();
      return true;
    } else {
      if (payload == nullptr) {
        return reader.invalid_type(
            value, struct_variant(t.name, alternative.names.name, display_name(alternative)));
      }
      A result{};
      if (!read(*payload, result, reader)) return reader.at(name);
      out.template emplace<A>(std::move(result));
      return true;
    }
  });
}

template <class V, class... As>
Value write_described(const ExternallyTagged<V, As...>& t, const V& in) {
  return std::visit(
      [&](const auto& alternative_value) {
        using A = std::remove_cvref_t<decltype(alternative_value)>;
        Value out;
        std::apply(
            [&](const auto&... alternatives) {
              auto one = [&](const auto& alternative) {
                using Type = typename std::remove_cvref_t<decltype(alternative)>::Type;
                if constexpr (std::is_same_v<Type, A>) {
                  if constexpr (std::is_same_v<A, std::monostate>) {
                    out = Value(std::string(alternative.names.name));
                  } else {
                    out = Value(Value::value_t::object);
                    out.get_ref<Value::object_t&>().emplace_back(
                        std::string(alternative.names.name), write(alternative_value));
                  }
                }
              };
              (one(alternatives), ...);
            },
            t.alternatives);
        return out;
      },
      static_cast<const VariantBase<V>&>(in));
}

// ---- dispatch

template <class T>
bool read(const Value& value, T& out, Reader& reader) {
  if constexpr (HasCodec<T>) {
    auto result = Codec<T>::read(value);
    if (!result.ok()) return reader.fail(std::move(result).error());
    out = std::move(result).value();
    return true;
  } else if constexpr (DescribedOutside<T> || DescribedInside<T>) {
    return read_described(description<T>, value, out, reader);
  } else if constexpr (std::is_same_v<T, Value>) {
    out = value;
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return reader.invalid_type(value, "a boolean");
    out = value.get<bool>();
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return reader.invalid_type(value, "a string");
    out = value.get_ref<const std::string&>();
    return true;
  } else if constexpr (Integer<T>) {
    return read_integer(value, out, reader);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!value.is_number()) return reader.invalid_type(value, "f64");
    out = value.get<double>();
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (value.is_null()) {
      out.reset();
      return true;
    }
    out.emplace();
    return read(value, *out, reader);
  } else if constexpr (IsVector<T>::value) {
    return read_vector(value, out, reader);
  } else if constexpr (StringMap<T>) {
    return read_map(value, out, reader);
  } else {
    static_assert(always_false<T>, "no JSON description for this type");
    return false;
  }
}

template <class T>
Value write(const T& in) {
  if constexpr (HasCodec<T>) {
    return Codec<T>::write(in);
  } else if constexpr (DescribedOutside<T> || DescribedInside<T>) {
    return write_described(description<T>, in);
  } else if constexpr (std::is_same_v<T, Value>) {
    return in;
  } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> ||
                       std::is_same_v<T, double>) {
    return Value(in);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      return Value(static_cast<std::int64_t>(in));
    } else {
      return Value(static_cast<std::uint64_t>(in));
    }
  } else if constexpr (IsOptional<T>::value) {
    return in.has_value() ? write(*in) : Value();
  } else if constexpr (IsVector<T>::value) {
    Value out(Value::value_t::array);
    auto& elements = out.get_ref<Value::array_t&>();
    elements.reserve(in.size());
    for (const auto& element : in) elements.push_back(write(element));
    return out;
  } else if constexpr (StringMap<T>) {
    return write_map(in);
  } else {
    static_assert(always_false<T>, "no JSON description for this type");
    return Value();
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Entry points

template <class T>
Result<T> from_value(const Value& value) {
  T out{};
  detail::Reader reader(nullptr);
  if (!detail::read(value, out, reader)) return Err(detail::error_text(reader.error));
  return out;
}

// Strict parse, then from_value; a refused value's message ends with its line and column.
template <class T>
Result<T> from_text(std::string_view text) {
  detail::DuplicateKeys duplicates;
  auto parsed = detail::parse_text(text, ParseOptions{}, &duplicates);
  if (!parsed.ok()) return Err(std::move(parsed).error());
  T out{};
  detail::Reader reader(duplicates.empty() ? nullptr : &duplicates);
  if (!detail::read(*parsed, out, reader)) return Err(detail::error_text(reader.error, text));
  // A repeated key that no record field claimed (inside skipped or free-form members).
  if (!duplicates.empty()) return Err(detail::duplicate_key_text(duplicates, text));
  return out;
}

template <class T>
Value to_value(const T& in) {
  return detail::write(in);
}

template <class T>
std::string to_compact(const T& in) {
  return write_compact(detail::write(in));
}

template <class T>
std::string to_pretty(const T& in) {
  return write_pretty(detail::write(in));
}

}  // namespace kestro::json
