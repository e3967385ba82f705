// The record of the Listen recovery marker (session_recovery.h): the platform session an account
// opened and has not yet seen ended. The file is written by this program, but read back from a
// folder where anything may have been put in its place: its reader is the strict record kit's.
#pragma once

#include <optional>
#include <string>

#include "base/codec/uuid.h"
#include "base/json/json.h"
#include "src/storage/sessions/recording_ids.h"  // the UUIDs' JSON form

namespace kestro::voice {

// The marker's record.
struct PendingSession {
  codec::Uuid id;
  std::optional<std::string> demo_scenario_id;

  friend bool operator==(const PendingSession&, const PendingSession&) = default;

  static constexpr auto describe() {
    return json::record("PendingSession", json::field(&PendingSession::id, "id"),
                        json::field(&PendingSession::demo_scenario_id, "demo_scenario_id"));
  }
};

}  // namespace kestro::voice
