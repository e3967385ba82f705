// The session record: one saved session of the workspace, a note whose text grows by one capture
// at a time, with metadata kept per capture in parallel lists.
//
// Capture i's content is `text` from captureSessionStarts[i] up to the next start (or the end);
// offsets count UTF-16 code units. Only `captureSessionStarts` fixes the number of captures: the
// other per-capture lists are read and written at whatever length they have, and a missing entry
// of an optional list means the same as null. The readers check none of this; the store does.
//
// Reading (every form): a key not declared here is skipped, except inside a quiz; `presetId` is
// read as `contextId` and giving both is a duplicate `contextId`; null is accepted only for
// `ownerUserId`, `revision` and the entries of the lists of optional entries; integers must be
// whole JSON numbers within their width; `id`, `title`, `text` and `updatedAt` are required and
// the first one missing, in that order, is named.
//
// Writing (every form): keys in declaration order, every key always present except an empty
// `captureSessionRevisions` and an absent `revision`; `ownerUserId` and empty entries as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "src/ai_contract/quiz_answer.h"
#include "src/storage/sessions/recording_ids.h"

namespace kestro::storage {

// Values of `captureSessionKinds`. The readers accept any text; "" means no kind is known.
inline constexpr std::string_view kCaptureKindSelect = "select";
inline constexpr std::string_view kCaptureKindScreen = "screen";
inline constexpr std::string_view kCaptureKindCapture = "capture";
inline constexpr std::string_view kCaptureKindListen = "listen";
inline constexpr std::string_view kCaptureKindListenDemo = "listen_demo";

// The provider and model that produced one capture's answer.
struct StoredAnalysisSource {
  std::string model;
  std::string provider;

  friend bool operator==(const StoredAnalysisSource&, const StoredAnalysisSource&) = default;

  static constexpr auto describe() {
    using S = StoredAnalysisSource;
    return json::record("StoredAnalysisSource", json::field(&S::model, "model"),
                        json::field(&S::provider, "provider"));
  }
};

// The store's bookkeeping of one capture: the session revisions in which it was added and last
// changed, when (Unix milliseconds), and the label of the window that made the last change.
struct CaptureRevision {
  std::uint64_t added = 0;
  std::int64_t added_ms = 0;
  std::uint64_t modified = 0;
  std::int64_t modified_ms = 0;
  std::string writer;

  friend bool operator==(const CaptureRevision&, const CaptureRevision&) = default;

  static constexpr auto describe() {
    using R = CaptureRevision;
    return json::record("CaptureRevision", json::field(&R::added, "added").optional(),
                        json::field(&R::added_ms, "addedMs").optional(),
                        json::field(&R::modified, "modified").optional(),
                        json::field(&R::modified_ms, "modifiedMs").optional(),
                        json::field(&R::writer, "writer").optional());
  }
};

struct StoredSession {
  // Cloud actions whose results were saved into the session.
  std::vector<std::string> cloud_action_ids;
  // The account (a UUID in text form) to which the session's cloud results belong.
  std::optional<std::string> owner_user_id;
  // Per capture.
  std::vector<std::optional<std::uint64_t>> capture_session_durations_ms;
  std::vector<std::optional<voice::RecordingIds>> capture_session_recording_ids;
  std::vector<std::optional<std::string>> capture_session_response_timestamps;
  std::vector<std::optional<std::vector<std::string>>> capture_session_questions;
  std::vector<std::optional<std::vector<ai::QuizAnswer>>> capture_session_quizzes;
  std::vector<std::string> capture_session_kinds;
  std::vector<std::optional<StoredAnalysisSource>> capture_session_sources;
  std::vector<std::uint64_t> capture_session_starts;
  std::vector<std::string> capture_session_timestamps;
  std::vector<CaptureRevision> capture_session_revisions;
  // Set by the store only.
  std::optional<std::uint64_t> revision;
  std::string id;
  bool read_only = false;
  std::string title;
  std::string text;
  std::string created_at;
  std::string updated_at;
  // The project (context) the session belongs to.
  std::string context_id;

  friend bool operator==(const StoredSession&, const StoredSession&) = default;

  static constexpr auto describe() {
    using S = StoredSession;
    return json::record(
        "StoredSession", json::field(&S::cloud_action_ids, "cloudActionIds").optional(),
        json::field(&S::owner_user_id, "ownerUserId"),
        json::field(&S::capture_session_durations_ms, "captureSessionDurationsMs").optional(),
        json::field(&S::capture_session_recording_ids, "captureSessionRecordingIds").optional(),
        json::field(&S::capture_session_response_timestamps, "captureSessionResponseTimestamps")
            .optional(),
        json::field(&S::capture_session_questions, "captureSessionQuestions").optional(),
        json::field(&S::capture_session_quizzes, "captureSessionQuizzes").optional(),
        json::field(&S::capture_session_kinds, "captureSessionKinds").optional(),
        json::field(&S::capture_session_sources, "captureSessionSources").optional(),
        json::field(&S::capture_session_starts, "captureSessionStarts").optional(),
        json::field(&S::capture_session_timestamps, "captureSessionTimestamps").optional(),
        json::field(&S::capture_session_revisions, "captureSessionRevisions")
            .optional()
            .skip_if_empty(),
        json::field(&S::revision, "revision").skip_if_none(),
        json::field(&S::id, "id"),
        json::field(&S::read_only, "readOnly").optional(),
        json::field(&S::title, "title"),
        json::field(&S::text, "text"),
        json::field(&S::created_at, "createdAt").optional(),
        json::field(&S::updated_at, "updatedAt"),
        json::field(&S::context_id, "contextId").optional().alias("presetId"));
  }
};

}  // namespace kestro::storage
