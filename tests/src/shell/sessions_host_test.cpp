// The sessions store's host in the running application: a deleted session takes its saved
// cloud-action results with it.
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "src/storage/notes_storage.h"
#include "src/storage/sessions/sessions.h"
#include "tests/src/shell/shell_harness.h"

namespace kestro::app {
namespace {

// Names the account folder under cloud-actions where all four result files sit; the session
// carries the same value as its owner_user_id.
constexpr std::string_view kResultsOwner = "67e55044-10b1-426f-9247-bb680e5fe0c8";
constexpr std::string_view kGoneRecording = "11111111-1111-4111-8111-111111111111";
constexpr std::string_view kGoneAction = "22222222-2222-4222-8222-222222222222";
constexpr std::string_view kGoneRecordingAction = "33333333-3333-4333-8333-333333333333";
// Appears only inside result files, never in the deleted session, so a result pointing at it has
// no tie to that session by content.
constexpr std::string_view kKeptRecording = "44444444-4444-4444-8444-444444444444";

// An ofstream makes no folders, so the parent comes first. The temporary stream closes at the end
// of its statement, which puts the text on disk before the clean-up reads it.
void write_result_file(const std::filesystem::path& file, std::string_view text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

std::string result_of_session(std::string_view session) { return R"({"session_id":")" + std::string(session) + R"("})"; }

TEST(SessionsHost, ADeletedSessionsSavedResultsGoWithIt) {
  testing::ShellHarness harness;
  const storage::SessionsContext context = harness.shell().sessions();
  const std::filesystem::path results = context.data_directory / "cloud-actions" / std::string(kResultsOwner) / "results";
  const std::filesystem::path by_id = results / (std::string(kGoneAction) + ".json");
  const std::filesystem::path of_recording = results / (std::string(kGoneRecordingAction) + ".json");
  const std::filesystem::path compression = results / "compressions" / (std::string(kGoneRecording) + ".json");
  const std::filesystem::path kept = results / "55555555-5555-4555-8555-555555555555.json";
  // The content names the kept recording, so only the file name, listed in cloud_action_ids, can
  // get this one removed.
  write_result_file(by_id, result_of_session(kKeptRecording));
  // The reverse case: the session does not list this action, and only the session_id inside ties
  // it to the deleted recording.
  write_result_file(of_recording, result_of_session(kGoneRecording));
  // A compression is found by its own file name, which is the recording's id; its body is just a
  // JSON string.
  write_result_file(compression, "\"" + std::string(kGoneRecordingAction) + "\"");
  write_result_file(kept, result_of_session(kKeptRecording));

  // A session of the owner with one Listen recording and one saved action, already deleted from
  // the document and waiting in the clean-up queue.
  storage::StoredSession gone;
  gone.id = "gone";
  gone.title = "Gone";
  gone.updated_at = "2024-03-01T12:00:00Z";
  gone.owner_user_id = std::string(kResultsOwner);
  gone.context_id = "project";
  gone.cloud_action_ids = {std::string(kGoneAction)};
  // The capture_session lists run in parallel: index 0 of each describes the same single
  // recording.
  gone.capture_session_starts = {0};
  gone.capture_session_kinds = {"listen"};
  gone.capture_session_timestamps = {"2024-03-01T12:01:00Z"};
  gone.capture_session_recording_ids = {voice::RecordingIds(*codec::Uuid::parse(kGoneRecording))};
  const std::filesystem::path queue = storage::cleanup_queue_path(context);
  std::filesystem::create_directories(queue.parent_path());
  ASSERT_TRUE(storage::save(queue, std::vector<storage::StoredSession>{gone}).ok());

  storage::cleanup_deleted_sessions(context, {});

  // The queue file goes too once its one session has been dealt with.
  EXPECT_FALSE(std::filesystem::exists(queue));
  EXPECT_FALSE(std::filesystem::exists(by_id));
  EXPECT_FALSE(std::filesystem::exists(of_recording));
  EXPECT_FALSE(std::filesystem::exists(compression));
  EXPECT_TRUE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace kestro::app
