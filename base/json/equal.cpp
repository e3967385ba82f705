// Order-blind deep equality of JSON values.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json/value.h"

namespace kestro::json {
namespace {

// Both powers of two are exact as doubles, whereas the largest 64-bit integers are not; the range
// tests therefore use them as exclusive upper limits.
constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// An integer and a float are equal only when the float is exactly that integer.
bool float_equals_unsigned(double f, std::uint64_t u) {
  // The range test must precede the cast, because converting an out-of-range double is undefined;
  // NaN fails it too. Comparing as integers keeps precision: 9007199254740993 differs from
  // 9007199254740992.0, though as a double it would round to the same value.
  return f >= 0 && f < kTwoTo64 && std::trunc(f) == f && static_cast<std::uint64_t>(f) == u;
}

bool float_equals_signed(double f, std::int64_t s) {
  // The lower limit is inclusive, since -2^63 is itself a valid int64_t.
  return f >= -kTwoTo63 && f < kTwoTo63 && std::trunc(f) == f && static_cast<std::int64_t>(f) == s;
}

bool numbers_equal(const Value& a, const Value& b) {
  // Plain double comparison: NaN equals nothing, and 0.0 equals -0.0.
  if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
  if (a.is_number_float() || b.is_number_float()) {
    const Value& f = a.is_number_float() ? a : b;
    const Value& i = a.is_number_float() ? b : a;
    if (i.is_number_unsigned()) return float_equals_unsigned(f.get<double>(), i.get<std::uint64_t>());
    return float_equals_signed(f.get<double>(), i.get<std::int64_t>());
  }
  if (a.is_number_unsigned() && b.is_number_unsigned()) {
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (!a.is_number_unsigned() && !b.is_number_unsigned()) {
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  const Value& u = a.is_number_unsigned() ? a : b;
  const Value& s = a.is_number_unsigned() ? b : a;
  const std::int64_t signed_value = s.get<std::int64_t>();
  // The sign is tested first, as -1 would otherwise turn into 18446744073709551615 and match that
  // unsigned value.
  return signed_value >= 0 && static_cast<std::uint64_t>(signed_value) == u.get<std::uint64_t>();
}

using Member = std::pair<const std::string, Value>;

// Sorts pointers, so no value is copied and the object keeps its order. They point into `object`,
// which must outlive the result.
std::vector<const Member*> sorted_members(const Value::object_t& object) {
  std::vector<const Member*> members;
  members.reserve(object.size());
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(),
            [](const Member* x, const Member* y) { return x->first < y->first; });
  return members;
}

bool objects_equal(const Value::object_t& a, const Value::object_t& b) {
  // Equal sizes let the loops below test only `ia` against its end.
  if (a.size() != b.size()) return false;
  // Members in the same order is the common case; check it before sorting.
  bool same_order = true;
  // Compares keys alone, so no deep comparison is spent before the order is known.
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
    if (ia->first != ib->first) {
      same_order = false;
      break;
    }
  }
  if (same_order) {
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (!equal(ia->second, ib->second)) return false;
    }
    return true;
  }
  const auto sa = sorted_members(a);
  const auto sb = sorted_members(b);
  for (std::size_t i = 0; i < sa.size(); ++i) {
    // Once sorted, equal key sets line up index by index: {b, a} and {a, b} both become a, b.
    if (sa[i]->first != sb[i]->first || !equal(sa[i]->second, sb[i]->second)) return false;
  }
  return true;
}

}  // namespace

bool equal(const Value& a, const Value& b) {
  // Must come before the type test, because 1 and 1.0 have different types yet count as equal.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::array: {
      const auto& x = a.get_ref<const Value::array_t&>();
      const auto& y = b.get_ref<const Value::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        // Recursing here keeps objects nested in arrays order-blind as well.
        if (!equal(x[i], y[i])) return false;
      }
      return true;
    }
    case Value::value_t::object:
      return objects_equal(a.get_ref<const Value::object_t&>(), b.get_ref<const Value::object_t&>());
    default:
      return a == b;
  }
}

}  // namespace kestro::json
