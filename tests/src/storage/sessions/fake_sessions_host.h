// A sessions host that records what the store asks of the application and of the transcript and
// cloud-action stores, and fails on request.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/storage/sessions/sessions.h"

namespace kestro::storage::testing {

// Nothing here is locked, so read the records once the store's call has returned, not while its
// sequence may still call the host.
class FakeSessionsHost : public SessionsHost {
 public:
  struct Emitted {
    std::string event;
    json::Value payload;
  };
  struct RecordingsCall {
    std::vector<voice::RecordingScope> scopes;
    std::optional<codec::Uuid> owner;
    bool remove = false;
  };
  struct ResultsCall {
    Path data_directory;
    codec::Uuid owner;
    std::vector<codec::Uuid> recording_ids;
    std::vector<codec::Uuid> action_ids;
  };

  // A failing emit records nothing, so emitted holds just the events that were accepted. The two
  // overrides below record first and then fail.
  Status emit(std::string_view event, const json::Value& payload) override {
    if (emit_error) return Err(*emit_error);
    emitted.push_back({std::string(event), payload});
    return {};
  }
  Status session_recordings(const std::vector<voice::RecordingScope>& scopes,
                            const std::optional<codec::Uuid>& owner, bool remove) override {
    // Recorded before the error check, so a test can see what was asked even when the call is made
    // to fail.
    recordings_calls.push_back({scopes, owner, remove});
    if (recordings_error) return Err(*recordings_error);
    return {};
  }
  Status remove_results(const Path& data_directory, const codec::Uuid& owner,
                        const std::vector<codec::Uuid>& recording_ids,
                        const std::vector<codec::Uuid>& action_ids) override {
    results_calls.push_back({data_directory, owner, recording_ids, action_ids});
    if (results_error) return Err(*results_error);
    return {};
  }

  std::vector<Emitted> emitted;
  std::vector<RecordingsCall> recordings_calls;
  std::vector<ResultsCall> results_calls;
  // Setting one of these makes the matching call fail with that text until it is reset; the other
  // two calls keep working.
  std::optional<std::string> emit_error;
  std::optional<std::string> recordings_error;
  std::optional<std::string> results_error;
};

}  // namespace kestro::storage::testing
