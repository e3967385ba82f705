// Feeds arbitrary bytes to the readers of what Listen keeps on disk and reads back: a whole local
// transcript (for the session and owner of the seeds), and the recovery marker. A transcript the
// reader accepts has its header and turns numbered 1, 2, ... in order, each written line reads
// back to the same record, and the same bytes are refused for another session; a marker the
// reader accepts writes and reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "base/codec/uuid.h"
#include "base/json/json.h"
#include "src/voice/cloud/recovery_marker.h"
#include "src/voice/transcripts/transcript_records.h"

namespace {

namespace json = kestro::json;
namespace voice = kestro::voice;
using kestro::codec::Uuid;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "transcript_fuzz: %s\n", what);
    std::abort();
  }
}

// The session and owner of the seeds.
const Uuid& session() {
  static const Uuid id = *Uuid::parse("7d1f3c5a-9b2e-4f60-8a1d-2c3b4e5f6a7b");
  return id;
}
const Uuid& owner() {
  static const Uuid id = *Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  return id;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  for (const std::optional<Uuid>& who : {std::optional<Uuid>(owner()), std::optional<Uuid>()}) {
    auto saved = voice::read_transcript_text(bytes, who, session());
    if (!saved.ok()) {
      check(!saved.error().empty(), "a refusal without a text");
      continue;
    }
    check(voice::owned_by(saved->header, who, session()), "a transcript of another session or owner");
    check(!voice::read_transcript_text(bytes, who, owner()).ok(), "the same bytes read for another session");
    auto header = json::from_text<voice::TranscriptHeader>(json::to_compact(saved->header));
    check(header.ok() && *header == saved->header, "the header does not read back");
    for (std::size_t i = 0; i < saved->turns.size(); ++i) {
      const voice::SpokenTurn& turn = saved->turns[i];
      check(turn.seq == i + 1 && turn.end_ms >= turn.start_ms, "a turn out of order");
      auto again = json::from_text<voice::SpokenTurn>(json::to_compact(turn));
      check(again.ok() && *again == turn, "a turn does not read back");
    }
  }

  auto marker = json::from_text<voice::PendingSession>(bytes);
  if (marker.ok()) {
    auto again = json::from_text<voice::PendingSession>(json::to_pretty(*marker));
    check(again.ok() && *again == *marker, "the marker does not read back");
  }
  return 0;
}
