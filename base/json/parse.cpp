// The strict reader: nlohmann's tokenizer and grammar driven through its SAX interface, with the
// checks the library leaves out (repeated keys, nesting depth, a byte order mark) and error texts
// of our own that never quote the input.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json/detail.h"
#include "base/json/value.h"

namespace kestro::json {
namespace detail {

void DuplicateKeys::add(std::vector<std::size_t> path, std::string key, std::size_t offset) {
  paths_.push_back(std::move(path));
  entries_.push_back(DuplicateKey{std::move(key), offset});
}

void DuplicateKeys::resolve(const Value& root) {
  by_object_.clear();
  for (std::size_t entry = 0; entry < paths_.size(); ++entry) {
    const Value* at = &root;
    for (std::size_t index : paths_[entry]) {
      at = at->is_array() ? &at->get_ref<const Value::array_t&>()[index]
                          : &(at->get_ref<const Value::object_t&>().begin() + index)->second;
    }
    by_object_[&at->get_ref<const Value::object_t&>()].push_back(entry);
  }
}

std::span<const std::size_t> DuplicateKeys::in(const Value::object_t& object) const {
  auto it = by_object_.find(&object);
  if (it == by_object_.end()) return {};
  return it->second;
}

namespace {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Objects with more members than this get a hash set for the repeated-key check.
constexpr std::size_t kLinearKeyCheck = 16;

// Hands the text to the tokenizer one byte at a time and publishes how far it has read, so that
// the SAX callbacks can tell where they are in the text.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* at, const char** read_up_to) : at_(at), read_up_to_(read_up_to) {}

  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    ++at_;
    if (read_up_to_ != nullptr) *read_up_to_ = at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
    return a.at_ == b.at_;
  }

 private:
  const char* at_;
  const char** read_up_to_;
};

enum class Container : std::uint8_t { none, object, array };

struct Frame {
  Value* container;
  // The container's place in its parent: element or member index (0 for the root).
  std::size_t index;
  std::unique_ptr<std::unordered_set<std::string>> keys;  // only for large objects
};

class Builder {
 public:
  Builder(std::string_view text, const ParseOptions& options, DuplicateKeys* duplicates)
      : text_(text), options_(options), duplicates_(duplicates), read_up_to_(text.data()) {}

  const char** read_up_to() { return &read_up_to_; }
  Value take() { return std::move(root_); }
  std::string error() const { return error_; }

  // SAX interface.
  bool null() { return put(Value(nullptr)); }
  bool boolean(bool value) { return put(Value(value)); }
  bool number_integer(Value::number_integer_t value) { return put(Value(value)); }
  bool number_unsigned(Value::number_unsigned_t value) { return put(Value(value)); }
  bool number_float(Value::number_float_t value, const std::string&) { return put(Value(value)); }
  bool string(std::string& value) { return put(Value(std::move(value))); }
  bool binary(Value::binary_t&) { return false; }  // the JSON grammar has no binary values
  bool start_object(std::size_t) { return open(Value::value_t::object); }
  bool start_array(std::size_t) { return open(Value::value_t::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& key);
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& failure);

 private:
  // Byte offset of the last byte the tokenizer has read.
  std::size_t last_read() const {
    auto read = static_cast<std::size_t>(read_up_to_ - text_.data());
    return read == 0 ? 0 : read - 1;
  }
  bool inside_discarded() const { return discard_from_ != kNone && frames_.size() > discard_from_; }

  Value* place(Value&& value);
  bool put(Value&& value) { return place(std::move(value)) != nullptr; }
  bool open(Value::value_t type);
  bool close();
  bool has_key(Frame& frame, const Value::object_t& items, const std::string& key);
  std::size_t key_start() const;
  std::string problem(const nlohmann::detail::exception& failure, std::size_t offset) const;
  bool fail(std::string_view problem, std::size_t offset) {
    error_ = std::string(problem) + position_text(text_, offset);
    return false;
  }

  std::string_view text_;
  ParseOptions options_;
  DuplicateKeys* duplicates_;
  const char* read_up_to_;
  Value root_;
  bool root_done_ = false;
  std::vector<Frame> frames_;
  Value* member_ = nullptr;  // slot of the member whose key was read last
  Value discard_;            // receives the values of repeated keys
  std::size_t discard_from_ = kNone;
  std::string error_;
};

Value* Builder::place(Value&& value) {
  if (frames_.empty()) {
    root_ = std::move(value);
    if (!root_.is_structured()) root_done_ = true;
    return &root_;
  }
  Value& top = *frames_.back().container;
  if (top.is_array()) {
    auto& elements = top.get_ref<Value::array_t&>();
    elements.push_back(std::move(value));
    return &elements.back();
  }
  *member_ = std::move(value);
  return member_;
}

bool Builder::open(Value::value_t type) {
  if (frames_.size() >= options_.max_depth) return fail("recursion limit exceeded", last_read());
  Value* slot = place(Value(type));
  // The slot is the last element or member of its parent, which is complete up to it.
  const std::size_t index = frames_.empty() ? 0 : frames_.back().container->size() - 1;
  frames_.push_back(Frame{slot, index, nullptr});
  return true;
}

bool Builder::close() {
  frames_.pop_back();
  if (frames_.empty()) root_done_ = true;
  return true;
}

bool Builder::has_key(Frame& frame, const Value::object_t& items, const std::string& key) {
  if (frame.keys) return frame.keys->contains(key);
  if (items.size() < kLinearKeyCheck) {
    return std::any_of(items.begin(), items.end(),
                       [&](const auto& member) { return member.first == key; });
  }
  frame.keys = std::make_unique<std::unordered_set<std::string>>();
  for (const auto& member : items) frame.keys->insert(member.first);
  return frame.keys->contains(key);
}

bool Builder::key(std::string& key) {
  Frame& frame = frames_.back();
  auto& items = frame.container->get_ref<Value::object_t&>();
  if (inside_discarded()) {
    // Part of a value that is thrown away; the document is refused anyway.
    items.emplace_back(std::move(key), Value());
    member_ = &items.back().second;
    return true;
  }
  discard_from_ = kNone;
  if (has_key(frame, items, key)) {
    if (options_.repeated_keys == RepeatedKeys::kKeepLast) {
      auto member = std::find_if(items.begin(), items.end(), [&](const auto& item) { return item.first == key; });
      member->second = Value();
      member_ = &member->second;
      return true;
    }
    if (duplicates_ == nullptr) return fail("duplicate key", key_start());
    std::vector<std::size_t> path;
    path.reserve(frames_.size() - 1);
    for (std::size_t level = 1; level < frames_.size(); ++level) path.push_back(frames_[level].index);
    duplicates_->add(std::move(path), std::move(key), key_start());
    discard_ = Value();
    member_ = &discard_;
    discard_from_ = frames_.size();
    return true;
  }
  if (frame.keys) frame.keys->insert(key);
  items.emplace_back(std::move(key), Value());
  member_ = &items.back().second;
  return true;
}

// The tokenizer has just read the closing quote of a key: walk back to its opening quote, the
// first quote that is not preceded by an odd number of backslashes.
std::size_t Builder::key_start() const {
  std::size_t at = last_read();
  while (at > 0) {
    --at;
    if (text_[at] != '"') continue;
    std::size_t backslashes = 0;
    while (backslashes < at && text_[at - 1 - backslashes] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return at;
  }
  return 0;
}

bool Builder::parse_error(std::size_t position, const std::string&,
                          const nlohmann::detail::exception& failure) {
  std::size_t offset = std::min(position == 0 ? 0 : position - 1, text_.size());
  return fail(problem(failure, offset), offset);
}

// Our wording for the library's failure. Its own message quotes the text it choked on, so only
// the fixed parts in front of that quote are looked at.
std::string Builder::problem(const nlohmann::detail::exception& failure,
                             std::size_t offset) const {
  if (root_done_) return "trailing characters";
  if (failure.id == 406) return "number out of range";
  std::string_view what = failure.what();
  std::string_view context;
  if (auto at = what.find("while parsing "); at != std::string_view::npos) {
    auto end = what.find(" - ", at);
    if (end != std::string_view::npos) context = what.substr(at + 14, end - at - 14);
  }
  std::string_view detail;
  if (auto dash = what.find(" - "); dash != std::string_view::npos) detail = what.substr(dash + 3);

  const bool at_end = offset >= text_.size();
  if (detail.starts_with("invalid string: missing closing quote")) return "EOF while parsing a string";
  if (detail.starts_with("invalid string: ill-formed UTF-8 byte")) return "invalid UTF-8";
  if (detail.starts_with("invalid string: control character")) {
    return "control character (\\u0000-\\u001F) found while parsing a string";
  }
  if (detail.starts_with("invalid string: surrogate")) return "lone surrogate in hex escape";
  if (detail.starts_with("invalid string:")) return "invalid escape";
  if (detail.starts_with("invalid number")) return at_end ? "EOF while parsing a value" : "invalid number";
  if (detail.starts_with("invalid literal")) return at_end ? "EOF while parsing a value" : "expected value";
  if (detail.starts_with("invalid BOM")) return "expected value";
  if (detail.starts_with("unexpected end of input")) {
    if (context == "array") return "EOF while parsing a list";
    if (context.starts_with("object")) return "EOF while parsing an object";
    return "EOF while parsing a value";
  }
  if (detail.starts_with("unexpected")) {
    if (context == "object key") return "key must be a string";
    if (context == "object separator") return "expected `:`";
    if (context == "object") return "expected `,` or `}`";
    if (context == "array") return "expected `,` or `]`";
    return "expected value";
  }
  return "syntax error";
}

}  // namespace

Result<Value> parse_text(std::string_view text, const ParseOptions& options,
                         DuplicateKeys* duplicates) {
  // The tokenizer would skip a byte order mark; JSON text does not have one.
  if (text.starts_with("\xEF\xBB\xBF")) return Err("expected value" + position_text(text, 0));
  Builder builder(text, options, duplicates);
  TrackingIterator first(text.data(), builder.read_up_to());
  TrackingIterator last(text.data() + text.size(), nullptr);
  bool ok = false;
  try {
    ok = Value::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                          /*strict=*/true, /*ignore_comments=*/false);
  } catch (const nlohmann::json::exception&) {
    return Err("syntax error" + position_text(text, 0));
  }
  if (!ok) return Err(builder.error());
  Value root = builder.take();
  if (duplicates != nullptr && !duplicates->empty()) duplicates->resolve(root);
  return root;
}

}  // namespace detail

Result<Value> parse(std::string_view text, ParseOptions options) {
  return detail::parse_text(text, options, nullptr);
}

}  // namespace kestro::json
