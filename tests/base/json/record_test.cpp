/*
 * Exercises the mapping between C++ types and JSON, comparing the values read, the text written
 * and the exact error messages. A type is described by a static describe() or by a specialisation
 * of Describe or Codec; from_text and from_value read by that description, while to_compact,
 * to_pretty and to_value write by it. Errors name the path to the faulty value, and from_text adds
 * its line and column, which from_value cannot know. The tests share no mutable state, so they can
 * run in any order.
 */
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json.h"

// The records below are made up for these tests: each one exists to reach a feature of the kit
// (required and optional fields, aliases, nested paths, array forms, variants, hand-written
// conversions), not to mirror a document of the application.

namespace kestro::json {
namespace {

// An identifier that converts itself by hand: four characters, a dash, four characters.
struct Serial {
  std::string text;
  friend bool operator==(const Serial&, const Serial&) = default;
};

}  // namespace

// The specialisation has to stand in the namespace of the primary template, so the unnamed
// namespace is closed before it and reopened after it. The same holds for the Describe
// specialisations below.
template <>
struct Codec<Serial> {
  static Result<Serial> read(const Value& value) {
    // get_ref needs a value that really holds a string, so the type check must come first. A value
    // of another JSON type gives "invalid type", a string of the wrong form "invalid value";
    // neither message mentions a position, which from_text adds.
    if (!value.is_string()) return Err(invalid_type(value, "a serial"));
    const auto& text = value.get_ref<const std::string&>();
    // The test is for nine bytes with a dash at index 4, as in AB12-CD34; the other eight are not
    // examined.
    if (text.size() != 9 || text[4] != '-') return Err(invalid_value(value, "a serial"));
    return Serial{text};
  }
  static Value write(const Serial& serial) { return serial.text; }
};

namespace {

using Serials = std::variant<Serial, std::vector<Serial>>;

}  // namespace

// A std::variant alias has no body that could hold describe(), so its description lives here. A
// string is read by the Serial alternative and an array by the vector, and the value is written
// back without any mark of which one it was.
template <>
struct Describe<Serials> {
  static constexpr auto describe() { return untagged<Serials>("Serials"); }
};

namespace {

// Every small whole number is also a double: the first alternative that reads it wins.
using Amount = std::variant<std::uint8_t, double>;

}  // namespace

// With the narrow type first, 5 is held as std::uint8_t and written as 5. 300 does not fit, so
// double takes it and it is written as 300.0. With the order reversed, 5 would be read as a double
// and come back as 5.0.
template <>
struct Describe<Amount> {
  static constexpr auto describe() { return untagged<Amount>("Amount"); }
};

namespace {

struct Label {
  std::string key;
  std::string text;
  friend bool operator==(const Label&, const Label&) = default;
  static constexpr auto describe() {
    // deny_unknown_fields turns a key other than these two into an error that lists the known
    // names. Records without it, such as Shape, skip unknown keys and lose them when written.
    return record("Label", field(&Label::key, "key"), field(&Label::text, "text")).deny_unknown_fields();
  }
};

struct Labelled {
  std::vector<Label> labels;
  std::vector<std::string> chosen;
  friend bool operator==(const Labelled&, const Labelled&) = default;
  static constexpr auto describe() {
    // Errors use the JSON name, so a reader of the messages sees `chosenKeys` where the member is
    // called `chosen`. The setting covers this record alone; Label has to ask for it separately.
    return record("Labelled", field(&Labelled::labels, "labels"), field(&Labelled::chosen, "chosenKeys"))
        .deny_unknown_fields();
  }
};

struct Point {
  double x = 0;
  double y = 0;
  friend bool operator==(const Point&, const Point&) = default;
  // Neither field is marked optional, so {"y":2} fails with a missing `x` although the member has
  // an initialiser.
  static constexpr auto describe() { return record("Point", field(&Point::x, "x"), field(&Point::y, "y")); }
};

// Every field may be left out.
struct Counters {
  std::uint64_t hits = 0;
  std::int64_t drift = 0;
  std::string note;
  friend bool operator==(const Counters&, const Counters&) = default;
  // Because each field may be missing, {} is a complete Counters. It is written back in full as
  // {"hits":0,"drift":0,"note":""}.
  static constexpr auto describe() {
    return record("Counters", field(&Counters::hits, "hits").optional(),
                  field(&Counters::drift, "drift").optional(), field(&Counters::note, "note").optional());
  }
};

// Vectors of std::optional accept null as an entry, as in [1200,null], while null in place of the
// list itself is refused. A vector of plain values, such as `styles`, refuses null entries too.
struct Shape {
  std::vector<std::string> layers;
  std::optional<std::string> owner;
  std::vector<std::optional<std::uint64_t>> weights;
  std::vector<std::optional<Serials>> serials;
  std::vector<std::optional<std::vector<std::string>>> notes;
  std::vector<std::optional<std::vector<Labelled>>> legends;
  std::vector<std::string> styles;
  std::vector<std::optional<Point>> anchors;
  std::vector<std::uint64_t> sizes;
  std::vector<Counters> history;
  std::optional<std::uint64_t> version;
  std::string id;
  bool locked = false;
  std::string name;
  std::string body;
  std::string drawn_at;
  std::string edited_at;
  std::string group;
  friend bool operator==(const Shape&, const Shape&) = default;

  static constexpr auto describe() {
    using S = Shape;
    // The order of the fields is the order in which they are written and in which missing ones are
    // looked for, so moving a line changes both the text and the error reported first. `owner`
    // needs no .optional(): a std::optional member that is missing reads as empty. It is written
    // as null, whereas `version` with .skip_if_none() and `history` with .skip_if_empty() are left
    // out.
    return record("Shape", field(&S::layers, "layers").optional(), field(&S::owner, "owner"),
                  field(&S::weights, "weights").optional(), field(&S::serials, "serials").optional(),
                  field(&S::notes, "notes").optional(), field(&S::legends, "legends").optional(),
                  field(&S::styles, "styles").optional(), field(&S::anchors, "anchors").optional(),
                  field(&S::sizes, "sizes").optional(),
                  field(&S::history, "history").optional().skip_if_empty(),
                  field(&S::version, "version").skip_if_none(), field(&S::id, "id"),
                  field(&S::locked, "locked").optional(), field(&S::name, "name"), field(&S::body, "body"),
                  field(&S::drawn_at, "drawnAt").optional(), field(&S::edited_at, "editedAt"),
                  field(&S::group, "group").optional().alias("cluster"));
  }
};

struct Inventory {
  std::optional<std::string> selected;
  bool sorted = false;
  std::uint32_t format = 0;
  std::vector<Shape> shapes;
  std::vector<std::string> pinned;
  friend bool operator==(const Inventory&, const Inventory&) = default;
  static constexpr auto describe() {
    using I = Inventory;
    // In the object form only "shapes" has to be present, since `selected` is a std::optional and
    // the others are marked optional. The array form assigns elements by this order, so reordering
    // the fields would change the meaning of such documents.
    return record("Inventory", field(&I::selected, "selectedId"), field(&I::sorted, "sorted").optional(),
                  field(&I::format, "format").optional(), field(&I::shapes, "shapes"),
                  field(&I::pinned, "pinnedIds").optional());
  }
};

struct SelectShape {
  std::string shape_id;
  friend bool operator==(const SelectShape&, const SelectShape&) = default;
  static constexpr auto describe() { return record("SelectShape", field(&SelectShape::shape_id, "shapeId")); }
};
struct AddShape {
  Shape shape;
  friend bool operator==(const AddShape&, const AddShape&) = default;
  // The shape sits under a key of its own, so errors inside it start with "shape", unlike those of
  // the other events, whose members lie directly beside the tag.
  static constexpr auto describe() { return record("AddShape", field(&AddShape::shape, "shape")); }
};
struct RenameShape {
  std::string shape_id;
  std::string name;
  std::string edited_at;
  friend bool operator==(const RenameShape&, const RenameShape&) = default;
  static constexpr auto describe() {
    using R = RenameShape;
    return record("RenameShape", field(&R::shape_id, "shapeId"), field(&R::name, "name"),
                  field(&R::edited_at, "editedAt"));
  }
};
struct RemoveShapes {
  std::vector<std::string> shape_ids;
  friend bool operator==(const RemoveShapes&, const RemoveShapes&) = default;
  static constexpr auto describe() { return record("RemoveShapes", field(&RemoveShapes::shape_ids, "shapeIds")); }
};

// Deriving from std::variant gives the type a name of its own and a place for describe(), while
// std::get and the comparison of variants still work on it. The inherited constructors allow
// Event(RemoveShapes{}).
struct Event : std::variant<SelectShape, AddShape, RenameShape, RemoveShapes> {
  using variant::variant;
  static constexpr auto describe() {
    // The tag is written first, in the same object as the fields of the chosen record:
    // {"type":"selectShape","shapeId":"a"}. When reading, it may stand anywhere in the object, but
    // in the array form it is the first element.
    return tagged<Event>("Event", "type", alt<SelectShape>("selectShape"), alt<AddShape>("addShape"),
                         alt<RenameShape>("renameShape"), alt<RemoveShapes>("removeShapes"));
  }
};

enum class Colour { red, dark_blue, light_green, grey };

}  // namespace

// Aliases are understood when reading but are not used when writing, so "silver" comes back as
// "grey". Error messages list the four main names and leave the aliases out.
template <>
struct Describe<Colour> {
  static constexpr auto describe() {
    return enumeration("Colour", named(Colour::red, "red").alias("crimson"),
                       named(Colour::dark_blue, "darkBlue"), named(Colour::light_green, "lightGreen"),
                       named(Colour::grey, "grey").alias("gray").alias("silver"));
  }
};

namespace {

struct Frame {
  std::string unit;
  std::uint8_t depth = 0;
  std::string caption;
  friend bool operator==(const Frame&, const Frame&) = default;
  static constexpr auto describe() {
    // All three fields are required, so the array form must have exactly three elements; ["mm",2]
    // is refused for its length.
    return record("Frame", field(&Frame::unit, "unit"), field(&Frame::depth, "depth"),
                  field(&Frame::caption, "caption"));
  }
};

struct Picture {
  std::string source;
  std::string title;
  std::optional<Frame> frame;
  friend bool operator==(const Picture&, const Picture&) = default;
  static constexpr auto describe() {
    // Each field may be missing, so the array form can stop early: a list with one element sets
    // `source` and leaves the other two at their defaults.
    return record("Picture", field(&Picture::source, "source").optional(),
                  field(&Picture::title, "title").optional(), field(&Picture::frame, "frame").optional());
  }
};

// The initialisers are what a newly made Display holds. They also serve as the default for a
// missing key when .optional() has no argument, so an absent `locale` reads as "auto".
struct Display {
  bool auto_save = true;
  std::string locale = "auto";
  bool intro_seen = false;  // a new document; older ones lacking it have seen it
  std::optional<bool> compact = false;
  std::string theme = "system";
  std::optional<bool> legacy_dock;
  static constexpr auto describe() {
    using D = Display;
    // .optional(true) replaces the initialiser for missing keys, so `intro_seen` is false in a new
    // Display but true when read from {}. `compact` has no .optional(), so a missing key leaves it
    // empty rather than at its initial false. .skip_writing() affects writing alone: `legacy_dock`
    // is still read and its type still checked.
    return record("Display", field(&D::auto_save, "autoSave").optional(), field(&D::locale, "locale").optional(),
                  field(&D::intro_seen, "introSeen").optional(true), field(&D::compact, "compact"),
                  field(&D::theme, "theme").optional(), field(&D::legacy_dock, "legacyDock").skip_writing());
  }
};

struct Layout {
  double width = 1168;
  std::uint8_t revision = 3;
  std::optional<double> left;
  static constexpr auto describe() {
    using L = Layout;
    // A new Layout starts at revision 3, while a document without the key reads as revision 1, so
    // the two can be told apart after loading.
    return record("Layout", field(&L::width, "width").optional(), field(&L::revision, "revision").optional(1),
                  field(&L::left, "left"));
  }
};

// The JSON names of `layout` and `keys` differ from the members'.
struct Preferences {
  Display display;
  Layout layout;
  std::map<std::string, std::optional<std::string>> keys;
  static constexpr auto describe() {
    // The three sections must be present even though {} is enough for each of them. A std::map
    // iterates in key order, so the shortcuts are written sorted by name and not in the order they
    // were read.
    return record("Preferences", field(&Preferences::display, "display"), field(&Preferences::layout, "window"),
                  field(&Preferences::keys, "shortcuts"));
  }
};

// A signed number kept as decimal text.
struct DecimalText {
  static Result<std::int64_t> read(const Value& value) {
    if (!value.is_string()) return Err(invalid_type(value, "decimal digits"));
    const auto& text = value.get_ref<const std::string&>();
    // Eighteen digits make at most 999999999999999999, which is below the 64-bit limit of
    // 9223372036854775807, so std::stoll cannot run out of range. The checks for empty text and
    // for other characters keep it from throwing on text that has no number or from silently
    // stopping halfway through one like "12a".
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos) {
      return Err(invalid_value(value, "decimal digits"));
    }
    return std::stoll(text);
  }
  static Value write(std::int64_t number) { return std::to_string(number); }
};

struct Entry {
  std::string name;
  std::int64_t stamp = 0;
  std::vector<std::string> tags;
  Value extra;
  static constexpr auto describe() {
    // .with<DecimalText>() replaces the conversion for this field only, so other std::int64_t
    // members keep reading JSON numbers. .nullable() lets null stand for an empty list, which is
    // then written as []. `extra` is a plain Value, so it keeps whatever JSON it was given, with
    // its members in their original order.
    return record("Entry", field(&Entry::name, "name"), field(&Entry::stamp, "stamp").with<DecimalText>(),
                  field(&Entry::tags, "tags").optional().nullable(), field(&Entry::extra, "extra").optional());
  }
};

struct Move {
  std::int32_t x = 0;
  static constexpr auto describe() { return record("Move", field(&Move::x, "x")); }
};

using Command = std::variant<std::monostate, Move>;

}  // namespace

// The alternative without content is written as the bare string "stop", the one with content as an
// object whose single key is its name: {"move":{"x":-3}}.
template <>
struct Describe<Command> {
  static constexpr auto describe() {
    return externally_tagged<Command>("Command", alt<std::monostate>("stop"), alt<Move>("move"));
  }
};

namespace {

constexpr std::string_view kSerial = "AB12-CD34";
constexpr std::string_view kMinimalShape = R"({"id":"s1","name":"N","body":"text","editedAt":"e1"})";
// The required members of a Shape, followed by `members`.
std::string shape_with(std::string_view members) {
  // The fixed part is 48 bytes long and ends in a comma, so `members` must hold at least one
  // member and starts at column 49. The columns expected below follow from that: in "layers":null
  // the key and colon take nine bytes, which puts null at column 58.
  return R"({"id":"s1","name":"N","body":"x","editedAt":"e",)" + std::string(members) + "}";
}

// Gives the message, or "(accepted)" when reading succeeds, so a test that expects an error fails
// with readable text. As a plain function from text to string, it can also be stored in a table of
// cases for different types.
template <class T>
std::string error_of(std::string_view text) {
  auto result = from_text<T>(text);
  return result.ok() ? "(accepted)" : result.error();
}

// Parses first and converts the finished Value, so the messages carry a path but no line and
// column. The prefix keeps a text that is not valid JSON from being mistaken for a conversion
// error.
template <class T>
std::string error_of_value(std::string_view text) {
  auto value = parse(text);
  if (!value.ok()) return "(unparsable) " + value.error();
  auto result = from_value<T>(*value);
  return result.ok() ? "(accepted)" : result.error();
}

// Sets each field to something other than its default, so one lost on the way through text or a
// Value makes the comparison fail. The lists include empty entries and both forms of Serials. A
// field added to Shape should be set here as well, or the round trip would not notice its loss.
Shape full_shape() {
  const Serial serial{std::string(kSerial)};
  Shape s;
  s.layers = {"l1"};
  s.owner = "o1";
  s.weights = {1200, std::nullopt};
  s.serials = {Serials(serial), Serials(std::vector<Serial>{serial, serial}), std::nullopt};
  s.notes = {std::vector<std::string>{"N?"}, std::nullopt};
  // One entry holds a single Labelled with two labels, of which "b" is chosen; the second entry is
  // absent and is written as null.
  s.legends = {std::vector<Labelled>{{{{"a", "Alpha"}, {"b", "Beta"}}, {"b"}}}, std::nullopt};
  s.styles = {"solid", "dashed"};
  s.anchors = {Point{1.5, -2}, std::nullopt};
  s.sizes = {0, 10};
  s.history = {{1, -5, "main"}};
  s.version = 0;
  s.id = "s1";
  s.locked = true;
  s.name = "Name \"quoted\"";
  // The line break has to be escaped in JSON, while the line separator U+2028 and the accented
  // letter are multi-byte UTF-8 that must come back unchanged.
  s.body = "line\nnext \xE2\x80\xA8 caf\xC3\xA9";
  s.drawn_at = "d";
  s.edited_at = "e";
  s.group = "g";
  return s;
}

TEST(JsonRecord, MissingKeysTakeDefaultsAndAreWrittenBack) {
  auto shape = from_text<Shape>(kMinimalShape);
  ASSERT_TRUE(shape.ok()) << shape.error();
  // `history` and `version` do not appear, because an empty list and an empty optional are skipped
  // for them. The other missing fields are written with their defaults, in the order of
  // describe().
  EXPECT_EQ(to_compact(*shape),
            R"({"layers":[],"owner":null,"weights":[],"serials":[],"notes":[],"legends":[],"styles":[],)"
            R"("anchors":[],"sizes":[],"id":"s1","locked":false,"name":"N","body":"text","drawnAt":"",)"
            R"("editedAt":"e1","group":""})");

  auto inventory = from_text<Inventory>(R"({"shapes":[]})");
  ASSERT_TRUE(inventory.ok()) << inventory.error();
  EXPECT_EQ(to_compact(*inventory), R"({"selectedId":null,"sorted":false,"format":0,"shapes":[],"pinnedIds":[]})");
}

TEST(JsonRecord, RequiredOptionalAndNullableKeys) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view error;  // empty: accepted
  };
  // A wrong value is reported where it stands, a missing field at the opening brace of the object
  // that lacks it. With several fields missing, the first in the order of describe() is named:
  // {"id":"s1","body":"x"} lacks `name` and `editedAt`, and the message is about `name`.
  const Case cases[] = {
      {"missing editedAt", R"({"id":"s1","name":"N","body":"x"})", "missing field `editedAt` at line 1 column 1"},
      {"first missing in field order", R"({"id":"s1","body":"x"})", "missing field `name` at line 1 column 1"},
      {"null for a text", R"({"id":"s1","name":null,"body":"x","editedAt":"e"})",
       "name: invalid type: null, expected a string at line 1 column 19"},
      {"null for a list", shape_with(R"("layers":null)"),
       "layers: invalid type: null, expected a sequence at line 1 column 58"},
      {"null entry of a plain list", shape_with(R"("styles":["a",null])"),
       "styles[1]: invalid type: null, expected a string at line 1 column 63"},
      {"null entry of an optional list", shape_with(R"("anchors":[null,{"x":1,"y":2}])"), ""},
      {"null for an optional text", shape_with(R"("owner":null)"), ""},
      {"null for an omissible number", shape_with(R"("version":null)"), ""},
      {"anchor without x", shape_with(R"("anchors":[{"y":2}])"),
       "anchors[0]: missing field `x` at line 1 column 60"},
      {"empty counters object", shape_with(R"("history":[{}])"), ""},
      {"not an object", R"("s1")", "invalid type: string, expected struct Shape at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto result = from_text<Shape>(c.text);
    if (c.error.empty()) {
      // The streamed part is evaluated only if the expectation fails, so error() is not called on
      // an accepted result.
      EXPECT_TRUE(result.ok()) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
    }
  }

  // Null leaves a std::optional empty; only .skip_if_none() leaves it out of the text.
  auto nulls = from_text<Shape>(shape_with(R"("version":null,"owner":null)"));
  ASSERT_TRUE(nulls.ok()) << nulls.error();
  EXPECT_FALSE(nulls->version.has_value());
  const std::string written = to_compact(*nulls);
  EXPECT_EQ(written.find("\"version\""), std::string::npos);
  EXPECT_NE(written.find("\"owner\":null"), std::string::npos);

  // Zero is a value, not "none"; a non-empty list is written with its records' defaults filled in.
  auto version_zero = from_text<Shape>(shape_with(R"("version":0,"history":[{}])"));
  ASSERT_TRUE(version_zero.ok()) << version_zero.error();
  EXPECT_NE(to_compact(*version_zero).find(R"("history":[{"hits":0,"drift":0,"note":""}],"version":0,)"),
            std::string::npos);
}

TEST(JsonRecord, ExplicitDefaultsDifferFromFreshValues) {
  // Empty sections make each default visible: those from .optional() without an argument, from
  // .optional(value), and from std::optional members.
  auto preferences = from_text<Preferences>(R"({"display":{},"window":{},"shortcuts":{}})");
  ASSERT_TRUE(preferences.ok()) << preferences.error();
  EXPECT_TRUE(preferences->display.intro_seen);           // missing: true
  EXPECT_FALSE(preferences->display.compact.has_value());  // missing: absent
  EXPECT_EQ(preferences->display.locale, "auto");
  EXPECT_EQ(preferences->layout.revision, 1);  // missing: an old layout
  EXPECT_EQ(preferences->layout.width, 1168);

  EXPECT_EQ(error_of<Preferences>(R"({"window":{},"shortcuts":{}})"), "missing field `display` at line 1 column 1");
  // A field that is never written is still read, and checked.
  EXPECT_EQ(error_of<Preferences>(R"({"display":{"legacyDock":"no"},"window":{},"shortcuts":{}})"),
            "display.legacyDock: invalid type: string, expected a boolean at line 1 column 26");
}

TEST(JsonRecord, AliasesReadAsTheSameKey) {
  auto aliased = from_text<Shape>(shape_with(R"("cluster":"g7")"));
  ASSERT_TRUE(aliased.ok()) << aliased.error();
  EXPECT_EQ(aliased->group, "g7");
  EXPECT_NE(to_compact(*aliased).find(R"("group":"g7")"), std::string::npos);
  EXPECT_EQ(to_compact(*aliased).find("cluster"), std::string::npos);

  struct Case {
    std::string_view name;
    std::string (*error_of)(std::string_view);
    std::string text;
    std::string_view error;
  };
  // Whichever spelling comes first, the message uses the main name and points at the second key.
  // In the first case "group":"a" and its comma fill columns 49 to 60, so "cluster" is found at
  // 61.
  const Case cases[] = {
      {"name then alias", error_of<Shape>, shape_with(R"("group":"a","cluster":"b")"),
       "duplicate field `group` at line 1 column 61"},
      {"alias then name", error_of<Shape>, shape_with(R"("cluster":"a",)" "\n" R"("group":"b")"),
       "duplicate field `group` at line 2 column 1"},
      // A key written twice is named as a field too, at its second occurrence.
      {"key twice", error_of<Shape>, R"({"id":"a","name":"N","id":"b","body":"x","editedAt":"e"})",
       "duplicate field `id` at line 1 column 22"},
      {"key twice in a list of records", error_of<Inventory>,
       R"({"shapes":[)" + std::string(kMinimalShape) + R"(,{"id":"a","id":"b"}]})",
       "shapes[1]: duplicate field `id` at line 1 column 75"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error_of(c.text), c.error) << c.name;
  // "group" and "cluster" are different keys to the parser, so the Value is built and the clash is
  // only found when the record is read, without a position.
  EXPECT_EQ(error_of_value<Shape>(shape_with(R"("group":"a","cluster":"b")")), "duplicate field `group`");
}

TEST(JsonRecord, RepeatedFieldsAreNamedWhereverTheRecordSits) {
  // The object with the repeated key is followed by more members of its parent, or sits in a list
  // that is: the document is complete only after it, and the field is still named.
  const std::string shape(kMinimalShape);
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"a section followed by others", R"({"display":{"theme":"a","theme":"b"},"window":{},"shortcuts":{}})",
       "display: duplicate field `theme` at line 1 column 25"},
      {"on a later line", "{\n  \"window\": {},\n  \"display\": {\n    \"theme\": \"a\",\n    \"theme\": \"b\"\n  },\n"
                          "  \"shortcuts\": {}\n}",
       "display: duplicate field `theme` at line 5 column 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of<Preferences>(c.text), c.error) << c.name;
  // The list and the record open at columns 11 and 12, and the second "id" follows at 22. The
  // valid shape and the unknown member after it must neither change the message nor hide it.
  EXPECT_EQ(error_of<Inventory>(R"({"shapes":[{"id":"a","id":"b"},)" + shape + R"(],"other":{"x":[1]}})"),
            "shapes[0]: duplicate field `id` at line 1 column 22");
}

TEST(JsonRecord, RepeatedKeysOutsideFieldsAreStillRefused) {
  struct Case {
    std::string_view name;
    std::string (*error_of)(std::string_view);
    std::string text;
    std::string_view error;
  };
  // A repeat that no field claims keeps the parser's wording and has no path, even when it lies
  // deep inside a skipped member or a free-form value. Skipping a member therefore does not excuse
  // repeated keys within it.
  const Case cases[] = {
      {"inside a skipped member", error_of<Shape>, shape_with(R"("other":{"k":1,"k":2})"),
       "duplicate key at line 1 column 64"},
      {"a skipped member twice", error_of<Shape>, shape_with(R"("other":1,"other":2)"),
       "duplicate key at line 1 column 59"},
      {"inside a free-form value", error_of<Entry>, R"({"name":"n","stamp":"1","extra":{"a":[{"b":1,"b":1}]}})",
       "duplicate key at line 1 column 46"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error_of(c.text), c.error) << c.name;
}

// Reads one number as T and returns it as written back, or the error. Wrapping it in a record
// gives the message the path "v", and going through a parsed Value leaves out the position.
template <class T>
std::string read_number(std::string_view text) {
  struct Holder {
    T v{};
    static constexpr auto describe() { return record("Holder", field(&Holder::v, "v")); }
  };
  // The parse result is dereferenced without a check, so the texts in the table must be valid
  // JSON.
  auto result = from_value<Holder>(*parse(std::string("{\"v\":") + std::string(text) + "}"));
  if (!result.ok()) return result.error();
  return write_compact(to_value(result->v));
}

TEST(JsonRecord, NumbersHaveExactWidths) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string_view text;
    std::string_view outcome;
  };
  // An integer outside the range of the type is an "invalid value"; a number of the wrong kind is
  // an "invalid type", even if whole like 3.0 or 1e3. 18446744073709551616 falls in the second
  // group because the parser has already made it a double. A double accepts integers and is
  // written with a fraction, so 5 becomes 5.0.
  const Case cases[] = {
      {read_number<std::uint8_t>, "255", "255"},
      {read_number<std::uint8_t>, "256", "v: invalid value: integer `256`, expected u8"},
      {read_number<std::uint8_t>, "-1", "v: invalid value: integer `-1`, expected u8"},
      {read_number<std::uint8_t>, "3.0", "v: invalid type: floating point `3.0`, expected u8"},
      {read_number<std::uint16_t>, "65535", "65535"},
      {read_number<std::uint16_t>, "65536", "v: invalid value: integer `65536`, expected u16"},
      {read_number<std::uint32_t>, "4294967295", "4294967295"},
      {read_number<std::uint32_t>, "4294967296", "v: invalid value: integer `4294967296`, expected u32"},
      {read_number<std::uint64_t>, "18446744073709551615", "18446744073709551615"},
      {read_number<std::uint64_t>, "18446744073709551616",
       "v: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {read_number<std::uint64_t>, "-1", "v: invalid value: integer `-1`, expected u64"},
      {read_number<std::uint64_t>, "1e3", "v: invalid type: floating point `1000.0`, expected u64"},
      {read_number<std::uint64_t>, "1.5", "v: invalid type: floating point `1.5`, expected u64"},
      {read_number<std::uint64_t>, "\"7\"", "v: invalid type: string, expected u64"},
      {read_number<std::int32_t>, "-2147483648", "-2147483648"},
      {read_number<std::int32_t>, "2147483648", "v: invalid value: integer `2147483648`, expected i32"},
      {read_number<std::int32_t>, "-2147483649", "v: invalid value: integer `-2147483649`, expected i32"},
      {read_number<std::int64_t>, "-9223372036854775808", "-9223372036854775808"},
      {read_number<std::int64_t>, "9223372036854775807", "9223372036854775807"},
      {read_number<std::int64_t>, "9223372036854775808",
       "v: invalid value: integer `9223372036854775808`, expected i64"},
      {read_number<double>, "5", "5.0"},
      {read_number<double>, "-0.0", "-0.0"},
      {read_number<double>, "18446744073709551615", "1.8446744073709552e19"},
      {read_number<double>, "true", "v: invalid type: boolean `true`, expected f64"},
      {read_number<bool>, "1", "v: invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.outcome) << c.text;
}

TEST(JsonRecord, RecordsReadFromArrays) {
  // Elements are assigned in the order of describe(), at each level: the inner list fills the
  // unit, depth and caption of the frame.
  auto picture = from_text<Picture>(R"(["https://x.test/p","desc",["mm",2,"thin"]])");
  ASSERT_TRUE(picture.ok()) << picture.error();
  EXPECT_EQ(*picture, (Picture{"https://x.test/p", "desc", Frame{"mm", 2, "thin"}}));
  // Defaulted fields may be left out at the end.
  auto short_picture = from_text<Picture>(R"(["https://x.test/p"])");
  ASSERT_TRUE(short_picture.ok()) << short_picture.error();
  EXPECT_EQ(*short_picture, (Picture{"https://x.test/p", "", std::nullopt}));

  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The length is checked against the number of fields and reported at the opening bracket. A bad
  // element is named by its index, so the path is frame[1] and not frame.depth.
  const Case cases[] = {
      {R"(["a","b",null,"d"])", "invalid length 4, expected struct Picture with 3 elements at line 1 column 1"},
      {R"({"frame":["mm",2]})", "frame: invalid length 2, expected struct Frame with 3 elements at line 1 column 10"},
      {R"({"frame":["mm",256,"t"]})", "frame[1]: invalid value: integer `256`, expected u8 at line 1 column 16"},
      {"7", "invalid type: integer `7`, expected struct Picture at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Picture>(c.text), c.error) << c.text;

  // In the array form a std::optional member must be present, if only as null, and a required
  // field needs every field before it.
  EXPECT_EQ(error_of<Inventory>("[]"),
            "invalid length 0, expected struct Inventory with 5 elements at line 1 column 1");
  // The one element covers `selected`; `shapes` is required and comes fourth, so at least four are
  // needed.
  EXPECT_EQ(error_of<Inventory>("[null]"),
            "invalid length 1, expected struct Inventory with 5 elements at line 1 column 1");
  auto full = from_text<Inventory>(R"(["s",true,1,[],["x"]])");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->selected, "s");
  EXPECT_EQ(full->pinned, std::vector<std::string>{"x"});
}

TEST(JsonRecord, UnknownKeysSkippedOrRefused) {
  // Unknown keys are skipped at the top level and inside a nested record alike, whatever value
  // they hold. They are not kept, so writing the shape again drops them.
  auto skipped = from_text<Shape>(shape_with(R"("x":{"deep":[1,{"y":null}]},"history":[{"future":1}])"));
  ASSERT_TRUE(skipped.ok()) << skipped.error();
  EXPECT_EQ(to_compact(*skipped).find("future"), std::string::npos);
  EXPECT_EQ(to_compact(*skipped).find("deep"), std::string::npos);

  // The error points at the unknown key itself, after the two spaces on the second line. The path
  // ends at the object that holds the key, and the key is named in the message.
  EXPECT_EQ(error_of<Shape>(shape_with(R"("legends":[[{"labels":[],"chosenKeys":[],)" "\n" R"(  "extra":1}]])")),
            "legends[0][0]: unknown field `extra`, expected `labels` or `chosenKeys` at line 2 column 3");
  EXPECT_EQ(error_of<Shape>(shape_with(R"("legends":[[{"labels":[{"key":"a","text":"b","c":0}],"chosenKeys":[]}]])")),
            "legends[0][0].labels[0]: unknown field `c`, expected `key` or `text` at line 1 column 94");
}

TEST(JsonRecord, TaggedMessages) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;
  };
  // Names of kinds are compared exactly, so "SelectShape" is unknown. Errors in the tag carry the
  // path "type", while those of the record's own members have no extra prefix, since they share
  // the object with the tag. The lengths in array errors leave the tag out: ["renameShape","a"]
  // has length 1 where 3 are needed.
  const Case cases[] = {
      {"unknown kind", R"({"type":"SelectShape","shapeId":"a"})",
       "type: unknown variant, expected one of `selectShape`, `addShape`, `renameShape`, `removeShapes` "
       "at line 1 column 9"},
      {"no type", R"({"shapeId":"a"})", "missing field `type` at line 1 column 1"},
      {"type twice", R"({"type":"selectShape","shapeId":"a","type":"selectShape"})",
       "duplicate field `type` at line 1 column 37"},
      {"type not a text", R"({"shapeId":"a","type":5})",
       "type: invalid type: integer `5`, expected variant identifier at line 1 column 23"},
      {"not an object", R"("selectShape")",
       "invalid type: string, expected internally tagged enum Event at line 1 column 1"},
      {"missing member", R"({"type":"renameShape","shapeId":"a","name":"n"})",
       "missing field `editedAt` at line 1 column 1"},
      {"null member", R"({"type":"selectShape","shapeId":null})",
       "shapeId: invalid type: null, expected a string at line 1 column 33"},
      {"wrong element", R"({"type":"removeShapes","shapeIds":["a",1]})",
       "shapeIds[1]: invalid type: integer `1`, expected a string at line 1 column 40"},
      {"member twice", R"({"type":"selectShape","shapeId":"a","shapeId":"b"})",
       "duplicate field `shapeId` at line 1 column 37"},
      {"bad nested record", R"({"type":"addShape","shape":{"id":"x","name":"n","body":""}})",
       "shape: missing field `editedAt` at line 1 column 28"},
      {"short array", R"(["renameShape","a"])",
       "invalid length 1, expected struct variant Event::RenameShape with 3 elements at line 1 column 1"},
      {"long array", R"(["selectShape","a","b"])",
       "invalid length 2, expected struct variant Event::SelectShape with 1 element at line 1 column 1"},
      {"empty array", "[]", "missing field `type` at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<Event>(c.text), c.error) << c.name;
}

TEST(JsonRecord, TaggedRoundTrip) {
  // The tag comes last here, so the members before it can only be interpreted once the whole
  // object has been looked through. The unknown member is dropped, and the tag moves to the front
  // when written.
  auto select = from_text<Event>(R"({"shapeId":"a","extra":7,"type":"selectShape"})");
  ASSERT_TRUE(select.ok()) << select.error();
  EXPECT_EQ(to_compact(*select), R"({"type":"selectShape","shapeId":"a"})");

  auto rename = from_text<Event>(R"({"editedAt":"e","name":"n","type":"renameShape","shapeId":"a"})");
  ASSERT_TRUE(rename.ok()) << rename.error();
  EXPECT_EQ(to_compact(*rename), R"({"type":"renameShape","shapeId":"a","name":"n","editedAt":"e"})");

  // The first element is the tag and the rest are the fields, so [] becomes the empty list of
  // shape ids.
  auto from_array = from_text<Event>(R"(["removeShapes",[]])");
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  EXPECT_EQ(*from_array, Event(RemoveShapes{}));

  auto add = from_text<std::vector<Event>>(std::string(R"([{"type":"addShape","shape":)") +
                                           std::string(kMinimalShape) + "}]");
  ASSERT_TRUE(add.ok()) << add.error();
  ASSERT_EQ(add->size(), 1u);
  EXPECT_EQ(std::get<AddShape>(add->front()).shape.edited_at, "e1");
  auto again = from_text<std::vector<Event>>(to_compact(*add));
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(*again, *add);
}

TEST(JsonRecord, UntaggedTriesAlternativesInOrder) {
  const std::string serial(kSerial);
  // The three entries are a single serial, an absent one and a list of one. Because no tag is
  // written, the same text must appear again in the output below.
  const std::string listed = R"("serials":[")" + serial + R"(",null,[")" + serial + R"("]])";
  auto shape = from_text<Shape>(shape_with(listed));
  ASSERT_TRUE(shape.ok()) << shape.error();
  ASSERT_EQ(shape->serials.size(), 3u);
  EXPECT_EQ(shape->serials[0], Serials(Serial{serial}));
  EXPECT_FALSE(shape->serials[1].has_value());
  EXPECT_EQ(shape->serials[2], Serials(std::vector<Serial>{Serial{serial}}));
  EXPECT_NE(to_compact(*shape).find(listed), std::string::npos);

  // When no alternative fits, the message names the variant and points at the entry instead of
  // passing on why each attempt failed. In the third text the list fails at its second element,
  // yet the position is still that of the whole entry.
  const std::string refused[] = {"5", R"("not-a-serial")", R"([")" + serial + R"(",7])", "{}"};
  for (const auto& entry : refused) {
    EXPECT_EQ(error_of<Shape>(shape_with(R"("serials":[)" + entry + "]")),
              "serials[0]: data did not match any variant of untagged enum Serials at line 1 column 60")
        << entry;
  }
  struct Case {
    std::string_view text;
    std::size_t index;
    std::string_view written;
  };
  // The index shows which alternative was taken: 0 for std::uint8_t and 1 for double. 300 fails
  // the first for its range and 1.5 for its kind.
  const Case amounts[] = {{"5", 0, "5"}, {"300", 1, "300.0"}, {"1.5", 1, "1.5"}};
  for (const auto& c : amounts) {
    auto amount = from_text<Amount>(c.text);
    ASSERT_TRUE(amount.ok()) << c.text << ": " << amount.error();
    EXPECT_EQ(amount->index(), c.index) << c.text;
    EXPECT_EQ(to_compact(*amount), c.written) << c.text;
  }
  EXPECT_EQ(error_of<Amount>("true"), "data did not match any variant of untagged enum Amount at line 1 column 1");

  // The hand-written conversion's own message, where nothing else is tried.
  EXPECT_EQ(error_of<Serial>("\"short\""), "invalid value: string, expected a serial at line 1 column 1");
}

TEST(JsonRecord, UnitEnumerations) {
  struct Case {
    std::string_view text;
    std::string_view outcome;  // the value written back, or the error
  };
  // A name may be given as a string or as an object with null as its content; it is written back
  // as a string in both cases. Content other than null is reported at the content, while an
  // unknown name in an object is reported at the key.
  const Case cases[] = {
      {R"("darkBlue")", R"("darkBlue")"},
      {R"("crimson")", R"("red")"},
      {R"("silver")", R"("grey")"},
      {R"({"lightGreen":null})", R"("lightGreen")"},
      {R"("Red")", "unknown variant, expected one of `red`, `darkBlue`, `lightGreen`, `grey` at line 1 column 1"},
      {R"({"red":1})", "red: invalid type: integer `1`, expected unit at line 1 column 8"},
      {R"({"bogus":null})",
       "unknown variant, expected one of `red`, `darkBlue`, `lightGreen`, `grey` at line 1 column 2"},
      {"5", "invalid type: integer `5`, expected enum Colour at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto colour = from_text<Colour>(c.text);
    EXPECT_EQ(colour.ok() ? to_compact(*colour) : colour.error(), c.outcome) << c.text;
  }
  // The cast yields a value with no name in the description, and such a value is written as null.
  EXPECT_EQ(to_compact(static_cast<Colour>(99)), "null");
}

TEST(JsonRecord, ExternallyTaggedVariants) {
  struct Case {
    std::string_view text;
    std::string_view outcome;
  };
  // "stop" may come as a string or with null as content, but "move" needs content and is refused
  // as a bare string. Its record can also be given in array form, so [4] sets x to 4. An object
  // with two names is refused even if each would be valid alone.
  const Case cases[] = {
      {R"("stop")", R"("stop")"},
      {R"({"stop":null})", R"("stop")"},
      {R"({"move":{"x":-3}})", R"({"move":{"x":-3}})"},
      {R"({"move":[4]})", R"({"move":{"x":4}})"},
      {R"("move")", "invalid type: string, expected struct variant Command::Move at line 1 column 1"},
      {R"({"move":{}})", "move: missing field `x` at line 1 column 9"},
      {R"({"stop":{}})", "stop: invalid type: map, expected unit at line 1 column 9"},
      {R"({"jump":{}})", "unknown variant, expected `stop` or `move` at line 1 column 2"},
      {R"({"stop":null,"move":{}})", "invalid type: map, expected enum Command at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto command = from_text<Command>(c.text);
    EXPECT_EQ(command.ok() ? to_compact(*command) : command.error(), c.outcome) << c.text;
  }
}

struct Reset {
  // With no field to deduce the type from, it has to be given explicitly to record().
  static constexpr auto describe() { return record<Reset>("Reset"); }
};
struct Edit : std::variant<Reset, Move> {
  using variant::variant;
  // Move is also an alternative of Command. Its own description knows nothing of tags, so the same
  // record can be used with either form.
  static constexpr auto describe() { return tagged<Edit>("Edit", "kind", alt<Reset>("reset"), alt<Move>("move")); }
};

TEST(JsonRecord, RecordsWithoutFields) {
  auto reset = from_text<Edit>(R"({"kind":"reset","x":1})");
  ASSERT_TRUE(reset.ok()) << reset.error();
  EXPECT_TRUE(std::holds_alternative<Reset>(*reset));
  EXPECT_EQ(to_compact(*reset), R"({"kind":"reset"})");
  // There are no fields to fill, so one element after the tag is already too many, although an
  // unknown key in the object form above is simply skipped.
  EXPECT_EQ(error_of<Edit>(R"(["reset",1])"),
            "invalid length 1, expected struct variant Edit::Reset with 0 elements at line 1 column 1");
  EXPECT_EQ(to_compact(Edit(Move{2})), R"({"kind":"move","x":2})");
}

TEST(JsonRecord, HandWrittenFieldConversion) {
  auto entry = from_text<Entry>(R"({"name":"n","stamp":"1714557600000","tags":null,"extra":{"z":1,"a":[true]}})");
  ASSERT_TRUE(entry.ok()) << entry.error();
  EXPECT_EQ(entry->stamp, 1714557600000);
  EXPECT_TRUE(entry->tags.empty());
  // The stamp is written as text again and null tags as an empty list. "z" stays ahead of "a" in
  // the free-form value, so its members are not sorted.
  EXPECT_EQ(to_compact(*entry), R"({"name":"n","stamp":"1714557600000","tags":[],"extra":{"z":1,"a":[true]}})");
  EXPECT_EQ(error_of<Entry>(R"({"name":"n","stamp":"12a"})"),
            "stamp: invalid value: string, expected decimal digits at line 1 column 21");
  EXPECT_EQ(error_of<Entry>(R"({"name":"n","stamp":12})"),
            "stamp: invalid type: integer `12`, expected decimal digits at line 1 column 21");
}

TEST(JsonRecord, OmissionRulesAndFieldOrder) {
  Preferences preferences;
  preferences.display.legacy_dock = false;  // read, never written
  preferences.display.compact = std::nullopt;
  preferences.keys = {{"toggle", std::nullopt}, {"pin", "Alt+P"}};
  // These values come from initialisers and not from reading, so introSeen is false and revision
  // is 3, unlike in a document that lacks the keys. The map writes "pin" before "toggle", and an
  // empty value in it as null.
  EXPECT_EQ(to_pretty(preferences),
            "{\n"
            "  \"display\": {\n"
            "    \"autoSave\": true,\n"
            "    \"locale\": \"auto\",\n"
            "    \"introSeen\": false,\n"
            "    \"compact\": null,\n"
            "    \"theme\": \"system\"\n"
            "  },\n"
            "  \"window\": {\n"
            "    \"width\": 1168.0,\n"
            "    \"revision\": 3,\n"
            "    \"left\": null\n"
            "  },\n"
            "  \"shortcuts\": {\n"
            "    \"pin\": \"Alt+P\",\n"
            "    \"toggle\": null\n"
            "  }\n"
            "}");
  // OrderedMap keeps the order of the text, where a std::map would have written "a" before "b".
  auto ordered = from_text<OrderedMap<int>>(R"({"b":1,"a":2,"c":3})");
  ASSERT_TRUE(ordered.ok()) << ordered.error();
  EXPECT_EQ(to_compact(*ordered), R"({"b":1,"a":2,"c":3})");
  EXPECT_EQ(error_of<Preferences>(R"({"display":{},"window":{},"shortcuts":{"a":5}})"),
            "shortcuts.a: invalid type: integer `5`, expected a string at line 1 column 44");
}

TEST(JsonRecord, RoundTripsThroughTextAndValues) {
  Inventory inventory;
  inventory.selected = "s1";
  inventory.sorted = true;
  inventory.format = 1;
  // A full shape and a minimal one together cover set and defaulted fields. The minimal text is
  // dereferenced unchecked because it is known to be readable.
  inventory.shapes = {full_shape(), *from_text<Shape>(kMinimalShape)};
  inventory.pinned = {"pin"};

  for (const std::string& text : {to_compact(inventory), to_pretty(inventory)}) {
    auto back = from_text<Inventory>(text);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, inventory);
  }
  auto from_tree = from_value<Inventory>(to_value(inventory));
  ASSERT_TRUE(from_tree.ok()) << from_tree.error();
  EXPECT_EQ(*from_tree, inventory);
  // Writing directly and writing by way of a Value must give identical text, including the order
  // of members and the form of numbers.
  EXPECT_EQ(write_compact(to_value(inventory)), to_compact(inventory));
}

TEST(JsonRecord, ErrorsPointIntoTheText) {
  const std::string text =
      "{\n"
      "  \"shapes\": [\n" +
      std::string("    ") + std::string(kMinimalShape) + ",\n" +
      "    {\n"
      "      \"id\": \"s2\", \"name\": \"N\", \"body\": \"\", \"editedAt\": \"e\",\n"
      "      \"sizes\": [0, 4,\n"
      "        -1]\n"
      "    }\n"
      "  ]\n"
      "}";
  const std::string message = "shapes[1].sizes[2]: invalid value: integer `-1`, expected u64";
  EXPECT_EQ(error_of<Inventory>(text), message + " at line 7 column 9");
  EXPECT_EQ(error_of_value<Inventory>(text), message);

  const std::string missing = "{\n  \"shapes\": [\n    {\"id\": \"s\"}\n  ]\n}";
  EXPECT_EQ(error_of<Inventory>(missing), "shapes[0]: missing field `name` at line 3 column 5");
}

TEST(JsonRecord, ErrorsNeverQuoteStringValues) {
  // Messages may show numbers and the names of fields, but a string value could be private and is
  // reported only by its type. The four cases fail as a number, a boolean, an untagged variant and
  // a record.
  const std::string cases[] = {
      shape_with(R"("version":"SECRET")"),
      shape_with(R"("locked":"SECRET")"),
      shape_with(R"("serials":["SECRET"])"),
      shape_with(R"("anchors":["SECRET"])"),
  };
  for (const auto& text : cases) {
    const std::string error = error_of<Shape>(text);
    EXPECT_NE(error, "(accepted)") << text;
    EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
  }
  // For an unknown name the message lists the accepted ones instead of repeating the one received.
  EXPECT_EQ(error_of<Colour>(R"("SECRET")").find("SECRET"), std::string::npos);
  EXPECT_EQ(error_of<Event>(R"({"type":"SECRET"})").find("SECRET"), std::string::npos);
}

}  // namespace
}  // namespace kestro::json
