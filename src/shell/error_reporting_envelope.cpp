#include "src/shell/error_reporting_envelope.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/json/json.h"
#include "base/time/clock.h"
#include "base/time/rfc3339.h"

namespace kestro::telemetry::error_reporting {
namespace {

constexpr std::string_view kEventItem = "event";

// Seconds either side of the Unix epoch that a breadcrumb time may lie: what WallTime (64-bit
// nanoseconds) holds, with room to spare.
constexpr double kMaxTimestampSeconds = 9.0e9;

// The header line of an envelope item. Other members (content type, file name ...) are skipped.
struct ItemHeader {
  std::string type;
  std::optional<std::uint64_t> length;
  static constexpr auto describe() {
    return json::record("EnvelopeItemHeader", json::field(&ItemHeader::type, "type"),
                        json::field(&ItemHeader::length, "length"));
  }
};

// A breadcrumb time: seconds since the Unix epoch (fractions allowed) or RFC 3339 text.
struct TimestampCodec {
  static Result<time::WallTime> read(const json::Value& value) {
    constexpr std::string_view kExpected = "seconds since the Unix epoch or an RFC 3339 date-time";
    if (value.is_number()) {
      const double seconds = value.get<double>();
      if (!std::isfinite(seconds) || std::fabs(seconds) > kMaxTimestampSeconds) {
        return Err(json::invalid_value(value, kExpected));
      }
      // Whole seconds and the fraction apart, so the fraction keeps its digits.
      const double whole = std::floor(seconds);
      return time::WallTime(std::chrono::seconds(static_cast<std::int64_t>(whole)) +
                            std::chrono::nanoseconds(std::llround((seconds - whole) * 1e9)));
    }
    if (!value.is_string()) return Err(json::invalid_type(value, kExpected));
    const auto parsed = KESTRO_TRY(time::parse_rfc3339(value.get_ref<const std::string&>()));
    if (std::fabs(static_cast<double>(parsed.seconds)) > kMaxTimestampSeconds) {
      return Err(json::invalid_value(value, kExpected));
    }
    return time::WallTime(std::chrono::seconds(parsed.seconds) + std::chrono::nanoseconds(parsed.nanos));
  }
  static json::Value write(const time::WallTime& at) {
    return std::chrono::duration<double>(at.time_since_epoch()).count();
  }
};

struct LevelCodec {
  static Result<Level> read(const json::Value& value) {
    constexpr std::string_view kExpected = "a breadcrumb level";
    if (!value.is_string()) return Err(json::invalid_type(value, kExpected));
    const std::string& name = value.get_ref<const std::string&>();
    // The page's console breadcrumbs carry the level "log", which the protocol takes as "info".
    if (name == "log") return Level::info;
    for (Level level : {Level::debug, Level::info, Level::warning, Level::error, Level::fatal}) {
      if (name == level_name(level)) return level;
    }
    return Err(json::invalid_value(value, kExpected));
  }
  static json::Value write(const Level& level) { return level_name(level); }
};

// Breadcrumb data: an object; null is an empty one.
struct DataCodec {
  static Result<json::Value> read(const json::Value& value) {
    if (value.is_null()) return json::Value::object();
    if (!value.is_object()) return Err(json::invalid_type(value, "a map"));
    return value;
  }
  static json::Value write(const json::Value& data) { return data; }
};

}  // namespace
}  // namespace kestro::telemetry::error_reporting

// The breadcrumb as the page sends it, read straight into the native record.
template <>
struct kestro::json::Describe<kestro::telemetry::Breadcrumb> {
  static constexpr auto describe() {
    using B = kestro::telemetry::Breadcrumb;
    using namespace kestro::telemetry::error_reporting;
    return json::record("Breadcrumb", json::field(&B::timestamp, "timestamp").with<TimestampCodec>(),
                        json::field(&B::type, "type").optional().nullable(),
                        json::field(&B::category, "category").optional().nullable(),
                        json::field(&B::message, "message"),
                        json::field(&B::data, "data").optional().with<DataCodec>(),
                        json::field(&B::level, "level").optional().nullable().with<LevelCodec>());
  }
};

namespace kestro::telemetry::error_reporting {
namespace {

Err<std::string> malformed(std::string_view fault, std::string_view detail = {}) {
  std::string text(kMalformedEnvelope);
  text += fault;
  text += detail;
  return Err{std::move(text)};
}

}  // namespace

Result<std::vector<EnvelopeItem>> parse_envelope(std::string_view text) {
  // The next line from `pos`, without its line break; `pos` moves past the break.
  auto next_line = [&text](std::size_t& pos) {
    const std::size_t end = text.find('\n', pos);
    const std::string_view line = text.substr(pos, end == std::string_view::npos ? end : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    return line;
  };

  std::size_t pos = 0;
  auto header = json::parse(next_line(pos));
  if (!header.ok() || !header->is_object()) return malformed(kBadEnvelopeHeader);

  std::vector<EnvelopeItem> items;
  while (pos < text.size()) {
    const std::string_view header_line = next_line(pos);
    // A line break after the last payload ends the envelope.
    if (header_line.empty() && pos == text.size()) break;
    auto item = json::from_text<ItemHeader>(header_line);
    if (!item.ok()) return malformed(kBadItemHeader, item.error());
    std::string payload;
    if (item->length) {
      if (*item->length > text.size() - pos) return malformed(kShortItem);
      payload = std::string(text.substr(pos, static_cast<std::size_t>(*item->length)));
      pos += static_cast<std::size_t>(*item->length);
      if (pos < text.size() && text[pos] == '\n') ++pos;
    } else {
      payload = std::string(next_line(pos));
    }
    items.push_back({std::move(item->type), std::move(payload)});
  }
  return items;
}

Result<std::vector<Event>> envelope_events(std::string_view text) {
  auto items = KESTRO_TRY(parse_envelope(text));
  std::vector<Event> events;
  for (EnvelopeItem& item : items) {
    if (item.type != kEventItem) continue;
    auto json = json::parse(item.payload);
    if (!json.ok()) return malformed(kBadEvent, json.error());
    auto event = event_from_json(std::move(json).value());
    if (!event.ok()) return malformed(kBadEvent, event.error());
    events.push_back(std::move(event).value());
  }
  return events;
}

Result<Breadcrumb> breadcrumb_from_json(const json::Value& record) {
  return json::from_value<Breadcrumb>(record);
}

}  // namespace kestro::telemetry::error_reporting
