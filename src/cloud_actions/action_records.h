// The records in which the cloud-action code speaks about actions: what to run (ActionRequest),
// what the platform reports (ActionSnapshot), how a start fails (ActionStartError), the progress
// messages for the front end (ActionProgress), and what keeps an unfinished voice answer across
// restarts (PendingNativeAction, VoiceRecovery, RecoveredVoice).
//
//   auto request = json::from_value<ActionRequest>(argument);      // strict: unknown keys refused
//   KESTRO_TRY(validate(*request));                                // INVALID_BODY
//   auto snapshot = json::from_text<ActionSnapshot>(body);         // lenient: unknown keys skipped
//   auto checked = validate(std::move(*snapshot), request->id);    // INVALID_PLATFORM_RESPONSE
//
// Keys are snake_case (RecoveredVoice: camelCase), written in the declared order. UUIDs are read
// in any standard text form and written lower-case hyphenated; timestamps are RFC 3339, kept and
// written in UTC. Every record is also read from a JSON array holding its field values in order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "base/json/record.h"
#include "base/time/rfc3339.h"
#include "src/ai_contract/ai_provider.h"

namespace kestro::cloud_actions {

// Field conversions of these records.
namespace fields {
// A UUID as a JSON string in any standard text form; written lower-case hyphenated.
struct UuidText {
  static Result<codec::Uuid> read(const json::Value& value);
  static json::Value write(const codec::Uuid& id);
};
// The same, null reading as absent.
struct OptionalUuidText {
  static Result<std::optional<codec::Uuid>> read(const json::Value& value);
  static json::Value write(const std::optional<codec::Uuid>& id);
};
// An RFC 3339 date-time with an offset, kept and written in UTC.
struct OptionalTimestamp {
  static Result<std::optional<time::Timestamp>> read(const json::Value& value);
  static json::Value write(const std::optional<time::Timestamp>& at);
};
struct TimestampText {
  static Result<time::Timestamp> read(const json::Value& value);
  static json::Value write(const time::Timestamp& at);
};
}  // namespace fields

// In declared order: the first four form one class of the running-action store, the last three
// the other. "manual_answer" is read as kLiveAnswer and never written.
enum class ActionKind { kText, kScreen, kDocument, kSummary, kLiveAnswer, kQuestionDetection, kContextCompression };

// Only kRunning is unfinished.
enum class ActionStatus { kRunning, kCompleted, kFailed, kCancelled, kInterrupted };

// A flag written only when true: absent reads false, null is refused.
struct TrueOnly {
  bool value = false;
  bool empty() const { return !value; }
  friend bool operator==(const TrueOnly&, const TrueOnly&) = default;
};

}  // namespace kestro::cloud_actions

template <>
struct kestro::json::Describe<kestro::cloud_actions::ActionKind> {
  static constexpr auto describe() {
    using K = kestro::cloud_actions::ActionKind;
    return json::enumeration("ActionKind", json::named(K::kText, "text"), json::named(K::kScreen, "screen"),
                             json::named(K::kDocument, "document"), json::named(K::kSummary, "summary"),
                             json::named(K::kLiveAnswer, "live_answer").alias("manual_answer"),
                             json::named(K::kQuestionDetection, "question_detection"),
                             json::named(K::kContextCompression, "context_compression"));
  }
};

template <>
struct kestro::json::Describe<kestro::cloud_actions::ActionStatus> {
  static constexpr auto describe() {
    using S = kestro::cloud_actions::ActionStatus;
    return json::enumeration("ActionStatus", json::named(S::kRunning, "running"),
                             json::named(S::kCompleted, "completed"), json::named(S::kFailed, "failed"),
                             json::named(S::kCancelled, "cancelled"), json::named(S::kInterrupted, "interrupted"));
  }
};

template <>
struct kestro::json::Codec<kestro::cloud_actions::TrueOnly> {
  static Result<kestro::cloud_actions::TrueOnly> read(const Value& value) {
    if (!value.is_boolean()) return Err(invalid_type(value, "a boolean"));
    return kestro::cloud_actions::TrueOnly{value.get<bool>()};
  }
  static Value write(const kestro::cloud_actions::TrueOnly& flag) { return flag.value; }
};

namespace kestro::cloud_actions {

struct QuestionReference {
  codec::Uuid action_id;  // the action that detected the question
  std::uint64_t index = 0;  // its position among that action's questions

  friend bool operator==(const QuestionReference&, const QuestionReference&) = default;
  static constexpr auto describe() {
    using S = QuestionReference;
    return json::record("QuestionReference", json::field(&S::action_id, "action_id").with<fields::UuidText>(),
                        json::field(&S::index, "index"))
        .deny_unknown_fields();
  }
};

// The listen-transcript window an action is about.
struct AudioInput {
  std::uint64_t after_seq = 0;    // turns above this are new for the action
  std::uint64_t through_seq = 0;  // the last turn it covers
  std::string context;
  std::optional<QuestionReference> question;  // the question a live answer answers
  TrueOnly final;                             // question detection only

  friend bool operator==(const AudioInput&, const AudioInput&) = default;
  static constexpr auto describe() {
    using S = AudioInput;
    return json::record("AudioInput", json::field(&S::after_seq, "after_seq"),
                        json::field(&S::through_seq, "through_seq"), json::field(&S::context, "context"),
                        json::field(&S::question, "question"),
                        json::field(&S::final, "final").optional().skip_if_empty())
        .deny_unknown_fields();
  }
};

namespace fields {
// An AudioInput, null reading as absent. Its array form holds exactly one element per field, as
// every record here (the flag `final`, which an object may leave out, included).
struct OptionalAudioInput {
  static Result<std::optional<AudioInput>> read(const json::Value& value);
  static json::Value write(const std::optional<AudioInput>& audio);
};
}  // namespace fields

struct ActionRequest {
  std::optional<json::Value> local_content;  // attached by the desktop side before sending
  std::optional<AudioInput> audio;
  codec::Uuid id;  // chosen by the caller; names the action everywhere
  ActionKind kind = ActionKind::kText;
  std::optional<codec::Uuid> session_id;
  std::optional<std::string> text;

  friend bool operator==(const ActionRequest&, const ActionRequest&) = default;
  static constexpr auto describe() {
    using S = ActionRequest;
    return json::record("ActionRequest", json::field(&S::local_content, "local_content").skip_if_none(),
                        json::field(&S::audio, "audio").with<fields::OptionalAudioInput>().skip_if_none(),
                        json::field(&S::id, "id").with<fields::UuidText>(), json::field(&S::kind, "kind"),
                        json::field(&S::session_id, "session_id").with<fields::OptionalUuidText>(),
                        json::field(&S::text, "text"))
        .deny_unknown_fields();
  }
};

// INVALID_BODY unless the request is one the platform may be sent: text for the content kinds, a
// session (and no text) for the session kinds, and a consistent transcript window.
Status validate(const ActionRequest& request);

// Which provider and model produced a result; the platform chooses both.
struct ActionSource {
  ai::AiProvider provider = ai::AiProvider::kGroq;
  std::string model;

  friend bool operator==(const ActionSource&, const ActionSource&) = default;
  static constexpr auto describe() {
    using S = ActionSource;
    return json::record("ActionSource", json::field(&S::provider, "provider"), json::field(&S::model, "model"));
  }
};

// What the platform reports about one action. Written with all six keys, null for an absent value.
struct ActionSnapshot {
  codec::Uuid id;
  ActionStatus status = ActionStatus::kRunning;
  std::optional<std::string> result;
  std::optional<std::string> error_code;
  std::optional<ActionSource> source;          // completed actions only
  std::optional<time::Timestamp> expires_at;  // until when the platform keeps the action

  friend bool operator==(const ActionSnapshot&, const ActionSnapshot&) = default;
  static constexpr auto describe() {
    using S = ActionSnapshot;
    return json::record("ActionSnapshot", json::field(&S::id, "id").with<fields::UuidText>(),
                        json::field(&S::status, "status"), json::field(&S::result, "result"),
                        json::field(&S::error_code, "error_code"), json::field(&S::source, "source"),
                        json::field(&S::expires_at, "expires_at").with<fields::OptionalTimestamp>());
  }
};

// A platform error code: 1 to 64 characters of A-Z, 0-9 and "_".
bool is_platform_code(std::string_view code);

// The snapshot when it is a consistent report on action `expected`; INVALID_PLATFORM_RESPONSE
// otherwise. `expires_at` is not looked at.
Result<ActionSnapshot> validate(ActionSnapshot snapshot, const codec::Uuid& expected);

// How cloud_action_start fails. `rejected`: the action certainly did not start on the platform,
// so the caller may forget it; otherwise its outcome can still be fetched.
struct ActionStartError {
  std::string code;
  bool rejected = false;

  // A bare code: not known to be rejected.
  static ActionStartError from_code(std::string code) { return {std::move(code), false}; }

  friend bool operator==(const ActionStartError&, const ActionStartError&) = default;
  static constexpr auto describe() {
    using S = ActionStartError;
    return json::record("ActionStartError", json::field(&S::code, "code"), json::field(&S::rejected, "rejected"));
  }
};

// A piece of streamed output; with `reset` the receiver starts over with `text`.
struct ProgressDelta {
  codec::Uuid id;
  std::string text;
  bool reset = false;

  friend bool operator==(const ProgressDelta&, const ProgressDelta&) = default;
  static constexpr auto describe() {
    using S = ProgressDelta;
    return json::record("ProgressDelta", json::field(&S::id, "id").with<fields::UuidText>(),
                        json::field(&S::text, "text"), json::field(&S::reset, "reset"));
  }
};

// The action waits for a free platform slot or rate window (true), or no longer does (false).
struct ProgressWaiting {
  codec::Uuid id;
  bool waiting = false;

  friend bool operator==(const ProgressWaiting&, const ProgressWaiting&) = default;
  static constexpr auto describe() {
    using S = ProgressWaiting;
    return json::record("ProgressWaiting", json::field(&S::id, "id").with<fields::UuidText>(),
                        json::field(&S::waiting, "waiting"));
  }
};

// One progress message, tagged by "type".
struct ActionProgress : std::variant<ProgressDelta, ProgressWaiting> {
  using variant::variant;
  static constexpr auto describe() {
    return json::tagged<ActionProgress>("ActionProgress", "type", json::alt<ProgressDelta>("delta"),
                                        json::alt<ProgressWaiting>("waiting"));
  }
};

// What is needed to show an interrupted voice answer again.
struct VoiceRecovery {
  std::optional<std::string> demo_scenario_id;  // the listen demo scenario the session played
  std::string project_id;
  std::string note_title;
  std::string question;  // the question text that was answered

  friend bool operator==(const VoiceRecovery&, const VoiceRecovery&) = default;
  static constexpr auto describe() {
    using S = VoiceRecovery;
    return json::record("VoiceRecovery", json::field(&S::demo_scenario_id, "demo_scenario_id"),
                        json::field(&S::project_id, "project_id"), json::field(&S::note_title, "note_title"),
                        json::field(&S::question, "question"));
  }
};

// The content of one pending marker file.
struct PendingNativeAction {
  codec::Uuid id;
  codec::Uuid owner;  // the account that started the action
  std::optional<codec::Uuid> session_id;
  ActionKind kind = ActionKind::kText;
  std::optional<VoiceRecovery> recovery;

  friend bool operator==(const PendingNativeAction&, const PendingNativeAction&) = default;
  static constexpr auto describe() {
    using S = PendingNativeAction;
    return json::record("PendingNativeAction", json::field(&S::id, "id").with<fields::UuidText>(),
                        json::field(&S::owner, "owner").with<fields::UuidText>(),
                        json::field(&S::session_id, "session_id").with<fields::OptionalUuidText>(),
                        json::field(&S::kind, "kind"), json::field(&S::recovery, "recovery"));
  }
};

// One voice answer brought back after a restart, as listed to the front end. Written only.
struct RecoveredVoice {
  std::optional<std::string> demo_scenario_id;
  codec::Uuid owner;
  std::string project_id;
  codec::Uuid session_id;
  std::string recognized_text;  // the question text
  time::Timestamp recording_started_at;
  json::Value batch;  // the answer, as the capture batch's own writer makes it

  static constexpr auto describe() {
    using S = RecoveredVoice;
    return json::record("RecoveredVoice", json::field(&S::demo_scenario_id, "demoScenarioId"),
                        json::field(&S::owner, "owner").with<fields::UuidText>(),
                        json::field(&S::project_id, "projectId"),
                        json::field(&S::session_id, "sessionId").with<fields::UuidText>(),
                        json::field(&S::recognized_text, "recognizedText"),
                        json::field(&S::recording_started_at, "recordingStartedAt").with<fields::TimestampText>(),
                        json::field(&S::batch, "batch"));
  }
};

}  // namespace kestro::cloud_actions
