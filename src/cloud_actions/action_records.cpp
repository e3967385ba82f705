/*
 * Reads and writes the special JSON fields of the action records and checks whole records against
 * the rules that single fields cannot express. The field readers tell a wrong JSON type from a
 * string that does not parse. The two validate functions stand at either end of an exchange, one
 * for the request and one for the platform's report, and keep no state.
 */
#include "src/cloud_actions/action_records.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text/unicode.h"
#include "src/cloud_actions/errors.h"

namespace kestro::cloud_actions {

namespace fields {

Result<codec::Uuid> UuidText::read(const json::Value& value) {
  if (!value.is_string()) return Err(json::invalid_type(value, "a UUID string"));
  auto id = codec::Uuid::parse(value.get_ref<const std::string&>());
  if (!id.ok()) return Err(json::invalid_value(value, "a UUID string"));
  return *id;
}

json::Value UuidText::write(const codec::Uuid& id) { return id.to_string(); }

Result<std::optional<codec::Uuid>> OptionalUuidText::read(const json::Value& value) {
  if (value.is_null()) return std::optional<codec::Uuid>();
  return std::optional<codec::Uuid>(KESTRO_TRY(UuidText::read(value)));
}

json::Value OptionalUuidText::write(const std::optional<codec::Uuid>& id) {
  return id ? UuidText::write(*id) : json::Value();
}

Result<time::Timestamp> TimestampText::read(const json::Value& value) {
  if (!value.is_string()) return Err(json::invalid_type(value, "an RFC 3339 date-time"));
  auto at = time::parse_rfc3339(value.get_ref<const std::string&>());
  if (!at.ok()) return Err(json::invalid_value(value, "an RFC 3339 date-time"));
  return *at;
}

json::Value TimestampText::write(const time::Timestamp& at) { return time::format_rfc3339(at); }

Result<std::optional<time::Timestamp>> OptionalTimestamp::read(const json::Value& value) {
  if (value.is_null()) return std::optional<time::Timestamp>();
  return std::optional<time::Timestamp>(KESTRO_TRY(TimestampText::read(value)));
}

json::Value OptionalTimestamp::write(const std::optional<time::Timestamp>& at) {
  return at ? TimestampText::write(*at) : json::Value();
}

Result<std::optional<AudioInput>> OptionalAudioInput::read(const json::Value& value) {
  if (value.is_null()) return std::optional<AudioInput>();
  constexpr std::size_t kFields = 5;
  // An object may leave out `final`, but an array has no names to show what is absent, so [3, 7,
  // "", null] is refused for its 4 elements.
  if (value.is_array() && value.size() != kFields) {
    return Err("invalid length " + std::to_string(value.size()) + ", expected struct AudioInput with 5 elements");
  }
  return std::optional<AudioInput>(KESTRO_TRY(json::from_value<AudioInput>(value)));
}

json::Value OptionalAudioInput::write(const std::optional<AudioInput>& audio) {
  return audio ? json::to_value(*audio) : json::Value();
}

}  // namespace fields

namespace {

// The largest integer a JSON number holds exactly in a double: transcript sequence numbers the
// platform compares stay within it.
constexpr std::uint64_t kMaxExactInteger = (std::uint64_t{1} << 53) - 1;

// A kind not listed here is held to the session rules in validate, so a new content kind has to be
// added.
bool is_content_kind(ActionKind kind) {
  return kind == ActionKind::kText || kind == ActionKind::kScreen || kind == ActionKind::kDocument;
}

}  // namespace

bool is_platform_code(std::string_view code) {
  // The empty case needs its own test, since all_of is true for an empty range. "RATE_1" passes,
  // "rate" does not.
  if (code.empty() || code.size() > 64) return false;
  return std::all_of(code.begin(), code.end(),
                     [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; });
}

Status validate(const ActionRequest& request) {
  if (is_content_kind(request.kind)) {
    if (!request.text || text::is_blank(*request.text) || request.audio) return Err(kInvalidBody);
    return {};
  }
  if (!request.session_id || request.text) return Err(kInvalidBody);
  // The window is optional for every session kind, a live answer included; the checks below apply
  // only when there is one.
  if (!request.audio) return {};
  const AudioInput& audio = *request.audio;
  // The window must hold at least one turn: after 4 through 5 covers turn 5, after 5 through 5 is
  // refused. after_seq needs no upper check because it is below through_seq.
  if (audio.after_seq >= audio.through_seq || audio.through_seq > kMaxExactInteger) return Err(kInvalidBody);
  // Refuses both mismatches: a live answer without a question, and a question on another kind.
  if (audio.question.has_value() != (request.kind == ActionKind::kLiveAnswer)) return Err(kInvalidBody);
  if (audio.final.value && request.kind != ActionKind::kQuestionDetection) return Err(kInvalidBody);
  return {};
}

Result<ActionSnapshot> validate(ActionSnapshot snapshot, const codec::Uuid& expected) {
  if (snapshot.id != expected) return Err(kInvalidPlatformResponse);
  if (snapshot.source &&
      (snapshot.status != ActionStatus::kCompleted || text::is_blank(snapshot.source->model))) {
    return Err(kInvalidPlatformResponse);
  }
  if (snapshot.error_code && !is_platform_code(*snapshot.error_code)) return Err(kInvalidPlatformResponse);
  if (snapshot.status == ActionStatus::kCompleted) {
    // A completed action has one of two shapes: a result that is not blank and no error code, or
    // no result and the code for an expired one. Other statuses may not carry a result, but a
    // failed one may come without a code.
    const bool answered = snapshot.result && !text::is_blank(*snapshot.result) && !snapshot.error_code;
    const bool expired = !snapshot.result && snapshot.error_code == kResultExpired;
    if (!answered && !expired) return Err(kInvalidPlatformResponse);
  } else if (snapshot.result) {
    return Err(kInvalidPlatformResponse);
  }
  return snapshot;
}

}  // namespace kestro::cloud_actions
