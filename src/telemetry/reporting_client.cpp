#include "src/telemetry/reporting_client.h"

#include <string_view>

#include "base/text/utf8.h"

namespace kestro::telemetry {
namespace {

constexpr std::string_view kNotUtf8 = "EVENT_NOT_UTF8";
constexpr std::string_view kBadShape = "EVENT_MEMBER_INVALID:";

bool texts_valid(const json::Value& value) {
  if (value.is_string()) return text::is_valid_utf8(value.get_ref<const std::string&>());
  if (value.is_array()) {
    for (const json::Value& element : value) {
      if (!texts_valid(element)) return false;
    }
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) {
      if (!text::is_valid_utf8(it.key()) || !texts_valid(it.value())) return false;
    }
  }
  return true;
}

std::optional<Level> level_from_name(std::string_view name) {
  for (Level level : {Level::debug, Level::info, Level::warning, Level::error, Level::fatal}) {
    if (name == level_name(level)) return level;
  }
  return std::nullopt;
}

bool object_of(const json::Value& value, bool (*member_ok)(const json::Value&)) {
  if (!value.is_object()) return false;
  for (const json::Value& member : value) {
    if (!member_ok(member)) return false;
  }
  return true;
}

bool array_of(const json::Value& value, bool (*element_ok)(const json::Value&)) {
  if (!value.is_array()) return false;
  for (const json::Value& element : value) {
    if (!element_ok(element)) return false;
  }
  return true;
}

bool is_text(const json::Value& value) { return value.is_string(); }
bool is_object(const json::Value& value) { return value.is_object(); }

// {"<key>": [...]}, the protocol's wrapping of thread and image lists.
std::optional<json::Value> wrapped_list(const json::Value& value, std::string_view key) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_array()) return std::nullopt;
  return *it;
}

Err<std::string> bad_member(std::string_view key) {
  return Err{std::string(kBadShape) + std::string(key)};
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::warning: return "warning";
    case Level::error: return "error";
    case Level::fatal: return "fatal";
  }
  return "error";
}

json::Value to_json(const Breadcrumb& breadcrumb) {
  json::Value out = json::Value::object();
  out["timestamp"] =
      std::chrono::duration<double>(breadcrumb.timestamp.time_since_epoch()).count();
  out["type"] = breadcrumb.type;
  out["category"] = breadcrumb.category;
  if (breadcrumb.message) out["message"] = *breadcrumb.message;
  if (!breadcrumb.data.empty()) out["data"] = breadcrumb.data;
  out["level"] = level_name(breadcrumb.level);
  return out;
}

Result<json::Value> to_json(const Event& event) {
  json::Value out = json::Value::object();
  out["level"] = level_name(event.level);
  if (event.message) out["message"] = *event.message;
  if (event.server_name) out["server_name"] = *event.server_name;
  if (!event.tags.empty()) out["tags"] = event.tags;
  if (!event.fingerprint.empty()) out["fingerprint"] = event.fingerprint;
  if (!event.contexts.empty()) out["contexts"] = event.contexts;
  if (!event.threads.empty()) out["threads"] = json::Value{{"values", event.threads}};
  if (!event.debug_images.empty()) out["debug_meta"] = json::Value{{"images", event.debug_images}};
  if (!event.other.is_object()) return bad_member("other");
  for (auto it = event.other.begin(); it != event.other.end(); ++it) {
    if (out.contains(it.key())) return bad_member(it.key());
    out[it.key()] = it.value();
  }
  if (!texts_valid(out)) return Err(kNotUtf8);
  return out;
}

Result<Event> event_from_json(json::Value json) {
  if (!json.is_object()) return bad_member("event");
  Event event;
  for (auto it = json.begin(); it != json.end(); ++it) {
    const std::string& key = it.key();
    json::Value& value = it.value();
    if (key == "level") {
      std::optional<Level> level =
          value.is_string() ? level_from_name(value.get_ref<const std::string&>()) : std::nullopt;
      if (!level) return bad_member(key);
      event.level = *level;
    } else if (key == "message" || key == "server_name") {
      if (!value.is_string()) return bad_member(key);
      (key == "message" ? event.message : event.server_name) = value.get<std::string>();
    } else if (key == "tags") {
      if (!object_of(value, is_text)) return bad_member(key);
      event.tags = std::move(value);
    } else if (key == "fingerprint") {
      if (!array_of(value, is_text)) return bad_member(key);
      event.fingerprint = value.get<std::vector<std::string>>();
    } else if (key == "contexts") {
      if (!object_of(value, is_object)) return bad_member(key);
      event.contexts = std::move(value);
    } else if (key == "threads") {
      std::optional<json::Value> threads = wrapped_list(value, "values");
      if (!threads) return bad_member(key);
      event.threads = std::move(*threads);
    } else if (key == "debug_meta") {
      std::optional<json::Value> images = wrapped_list(value, "images");
      if (!images) return bad_member(key);
      event.debug_images = std::move(*images);
    } else {
      event.other[key] = std::move(value);
    }
  }
  return event;
}

}  // namespace kestro::telemetry
