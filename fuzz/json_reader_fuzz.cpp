// Feeds arbitrary bytes to the strict JSON reader. Whatever it accepts must survive the writers:
// the compact and the pretty text read back equal to the value, and writing again gives the same
// bytes. The same bytes are also read as a record, which takes the error paths of the record
// readers (and the search for the refused value's line and column) through arbitrary input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json/json.h"

namespace {

namespace json = kestro::json;

// Aborts instead of using assert, so a broken property still stops the fuzzer in builds that
// define NDEBUG.
void check(bool ok) {
  if (!ok) std::abort();
}

enum class Shade { light, dark };

struct Item {
  std::string id;
  std::uint8_t level = 0;
  friend bool operator==(const Item&, const Item&) = default;
  static constexpr auto describe() {
    return json::record("Item", json::field(&Item::id, "id").alias("key"),
                        json::field(&Item::level, "level").optional())
        .deny_unknown_fields();
  }
};

struct Rename {
  std::string title;
  friend bool operator==(const Rename&, const Rename&) = default;
  static constexpr auto describe() { return json::record("Rename", json::field(&Rename::title, "title")); }
};

using Change = std::variant<Item, Rename>;
using Ids = std::variant<std::string, std::vector<std::string>>;

}  // namespace

// The specializations stand outside the unnamed namespace because that namespace does not enclose
// the Describe template. They must also come before the first use that would instantiate Describe
// for these types, so keep them above Probe.
template <>
struct kestro::json::Describe<Shade> {
  static constexpr auto describe() {
    return enumeration("Shade", named(Shade::light, "light"), named(Shade::dark, "dark"));
  }
};
// Change is only an alias of std::variant and cannot carry a describe() member as Item and Rename
// do, hence the specialization.
template <>
struct kestro::json::Describe<Change> {
  static constexpr auto describe() {
    return tagged<Change>("Change", "type", alt<Item>("item"), alt<Rename>("rename"));
  }
};
// No tag is written here, so the JSON shape alone picks the alternative: a string or an array of
// strings.
template <>
struct kestro::json::Describe<Ids> {
  static constexpr auto describe() { return untagged<Ids>("Ids"); }
};

namespace {

struct Probe {
  std::optional<std::string> name;
  std::vector<std::optional<std::int32_t>> numbers;
  std::map<std::string, double> weights;
  std::vector<Item> items;
  std::vector<Change> changes;
  std::optional<Ids> ids;
  Shade shade = Shade::light;
  json::Value raw;
  // Written by hand so that raw is compared through json::equal. A new field must be added here as
  // well as in describe(), or its loss in the round trip goes unnoticed. The weights are compared
  // exactly, so the writer has to keep enough digits to restore each double.
  friend bool operator==(const Probe& a, const Probe& b) {
    return a.name == b.name && a.numbers == b.numbers && a.weights == b.weights &&
           a.items == b.items && a.changes == b.changes && a.ids == b.ids && a.shade == b.shade &&
           json::equal(a.raw, b.raw);
  }
  static constexpr auto describe() {
    return json::record("Probe", json::field(&Probe::name, "name").skip_if_none(),
                        json::field(&Probe::numbers, "numbers").optional(),
                        json::field(&Probe::weights, "weights").optional().skip_if_empty(),
                        json::field(&Probe::items, "items").optional(),
                        json::field(&Probe::changes, "changes").optional(),
                        json::field(&Probe::ids, "ids"),
                        json::field(&Probe::shade, "shade").optional(),
                        json::field(&Probe::raw, "raw").optional());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // A refusal does not end the run: input such as [1] can be valid JSON without being a Probe, and
  // still goes through the checks below.
  auto probe = json::from_text<Probe>(text);
  if (probe.ok()) {
    auto back = json::from_text<Probe>(json::to_compact(*probe));
    check(back.ok() && *back == *probe);
  } else {
    check(!probe.error().empty());
  }

  auto value = json::parse(text);
  if (!value.ok()) {
    check(!value.error().empty());
    return 0;
  }
  const std::string compact = json::write_compact(*value);
  auto again = json::parse(compact);
  check(again.ok());
  check(json::equal(*value, *again));
  // Compared with the first written text and not with the input, whose spacing may differ: "[ 1 ]"
  // comes back without its spaces.
  check(json::write_compact(*again) == compact);

  auto pretty = json::parse(json::write_pretty(*value));
  check(pretty.ok());
  check(json::equal(*value, *pretty));
  return 0;
}
