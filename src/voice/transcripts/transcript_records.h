// The records of a local transcript (a header line, then one line per finished turn) and the
// reader of a whole transcript's bytes. Kept apart from the store's files and locks
// (transcript_store.h), so that the reader of what is on disk is a pure function of its bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/record.h"
#include "base/time/clock.h"
#include "base/time/rfc3339.h"
#include "src/storage/sessions/recording_ids.h"  // the UUIDs' JSON form

namespace kestro::voice {

// A file holds at most this many bytes, header included.
inline constexpr std::uint64_t kTranscriptFileLimit = 67'108'864;
// All regular files below "transcripts" together hold at most this many bytes.
inline constexpr std::uint64_t kTranscriptLibraryLimit = 536'870'912;
// A project id takes at most this many bytes of UTF-8.
inline constexpr std::size_t kTranscriptProjectIdLimit = 1024;
// The only format version written and read.
inline constexpr std::uint8_t kTranscriptVersion = 1;
// The folder name of transcripts without an owner.
inline constexpr std::string_view kLocalOwnerFolder = "local";

// Where the audio of a turn came from.
enum class Source { system, microphone };

}  // namespace kestro::voice

template <>
struct kestro::json::Describe<kestro::voice::Source> {
  static constexpr auto describe() {
    using S = kestro::voice::Source;
    return json::enumeration("Source", json::named(S::system, "system"),
                             json::named(S::microphone, "microphone"));
  }
};

namespace kestro::voice {

// RFC 3339 in UTC ("2024-03-01T12:00:00.25Z" is written "...00.250Z"); read with any offset.
struct Rfc3339Codec {
  static Result<time::Timestamp> read(const json::Value& value);
  static json::Value write(const time::Timestamp& value);
};

// Line 1 of a transcript.
struct TranscriptHeader {
  std::uint8_t version = kTranscriptVersion;
  codec::Uuid session_id;
  std::optional<codec::Uuid> owner;
  std::string project_id;
  time::Timestamp started_at;

  static constexpr auto describe() {
    using H = TranscriptHeader;
    return json::record("TranscriptHeader", json::field(&H::version, "version"),
                        json::field(&H::session_id, "session_id"), json::field(&H::owner, "owner"),
                        json::field(&H::project_id, "project_id"),
                        json::field(&H::started_at, "started_at").with<Rfc3339Codec>());
  }
  friend bool operator==(const TranscriptHeader&, const TranscriptHeader&) = default;
};

// Every further line: one finished turn.
struct SpokenTurn {
  codec::Uuid id;
  std::uint64_t seq = 0;
  Source source = Source::system;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  // As transcribed, untrimmed; never blank.
  std::string text;

  static constexpr auto describe() {
    using T = SpokenTurn;
    return json::record("SpokenTurn", json::field(&T::id, "id"), json::field(&T::seq, "seq"),
                        json::field(&T::source, "source"), json::field(&T::start_ms, "start_ms"),
                        json::field(&T::end_ms, "end_ms"), json::field(&T::text, "text"));
  }
  friend bool operator==(const SpokenTurn&, const SpokenTurn&) = default;
};

// A whole transcript, as read.
struct SavedTranscript {
  TranscriptHeader header;
  std::vector<SpokenTurn> turns;
  // The file ended with bytes after its last line feed (ignored).
  bool partial_tail = false;
};

// Whether `header` is that of a transcript of this version, `owner` and `session_id`.
bool owned_by(const TranscriptHeader& header, const std::optional<codec::Uuid>& owner, const codec::Uuid& session_id);

// The bytes of a whole transcript of `owner` and `session_id`, checked line by line: the header,
// then turns numbered 1, 2, ... whose end is not before their start; blank lines are skipped and
// bytes after the last line feed ignored. Fails with the transcript errors' reading texts.
Result<SavedTranscript> read_transcript_text(std::string_view bytes, const std::optional<codec::Uuid>& owner,
                                             const codec::Uuid& session_id);

}  // namespace kestro::voice
