/*
 * Exercises the project context commands against real files in a data folder: setters, status,
 * document upload and removal, preset detach, clone and discard. The tests seed a project by
 * uploading or by writing its JSON directly, run a command through the harness, then compare the
 * returned summary with what is left on disk. The two are checked separately because they can
 * differ: a summary may take values from a linked preset or count a job posting that the stored
 * record does not reflect. Tests about ordering hold the command sequence, queue work, and release
 * it before collecting replies.
 */
#include "src/context/project_context_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "src/context/materials_storage.h"
#include "src/context/project_context_store.h"
#include "base/files/fault_injection.h"
#include "tests/src/context/command_harness.h"

namespace kestro::context {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

// Adds upload and folder helpers to the command harness. Uploads go through the real command, so a
// seeded document has both its file and its context record.
class ProjectCommands : public testing::CommandHarness {
 protected:
  // Builds the same request a client would send: a raw body plus two headers. The file name goes
  // in as given, so a name with special characters would have to be percent-encoded by the caller.
  Result<ProjectContextSummary> add(std::string project, std::string name, std::string bytes) {
    return run(project_context_add_material(context(), {true, std::move(bytes), {{"x-project-id", project}, {"x-file-name", name}}}));
  }
  fs::path documents(std::string_view project) const { return project_context::materials_directory(data(), project); }
  // A missing folder and an empty one both give an empty list, so a test that cares about the
  // folder itself must check it with fs::exists. Names are sorted because directory iteration has
  // no defined order, and lists from two folders are compared directly.
  std::vector<std::string> files_in(const fs::path& folder) const {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(ProjectCommands, FiftyCommandsRunInTheOrderTheyAsked) {
  // Holding the sequence first lets all fifty commands queue up before any runs, so the replies
  // depend on queue order and not on timing.
  hold();
  std::vector<std::shared_ptr<std::optional<Result<ProjectContextSummary>>>> replies;
  for (int i = 0; i < 50; ++i) {
    // Even steps write and odd steps read. Step 0 is a write, so no status can see a project
    // without instructions.
    if (i % 2 == 0) {
      replies.push_back(start(project_context_set_instructions(context(), "p", "v" + std::to_string(i))));
    } else {
      replies.push_back(start(project_context_status(context(), "p")));
    }
  }
  release();
  for (int i = 0; i < 50; ++i) {
    auto reply = finish(replies[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(reply.ok()) << reply.error();
    // Each status shows exactly the instructions of the command queued just before it.
    EXPECT_EQ(reply->customInstructions, "v" + std::to_string(i - i % 2)) << i;
  }
}

TEST_F(ProjectCommands, StatusAskedDuringAnUploadWaitsAndShowsTheDocument) {
  hold();
  auto upload = start(project_context_add_material(context(), {true, "hello", {{"x-project-id", "p"}, {"x-file-name", "a.txt"}}}));
  // Queued while the upload has not run yet. The project has no documents at this point, so a
  // status answered right away would list none.
  auto status = start(project_context_status(context(), "p"));
  release();
  ASSERT_TRUE(finish(upload).ok());
  const auto shown = finish(status);
  ASSERT_TRUE(shown.ok()) << shown.error();
  ASSERT_EQ(shown->materials.size(), 1u);
  EXPECT_EQ(shown->materials[0].fileName, "a.txt");
  // The record and its file must both be in place by the time the status runs; a record without
  // its file would be listed here.
  EXPECT_EQ(shown->missingMaterials, std::vector<MissingMaterial>{});
}

TEST_F(ProjectCommands, ArgumentErrorsAnswerWithoutWaitingForTheSequence) {
  hold();
  // The sequence is still held here, so a call that queued before checking its arguments could not
  // return and the test would hang.
  const app::Outcome mode = call("project_context_set_mode", {{"projectId", "p"}, {"mode", "chat"}});
  EXPECT_FALSE(mode.ok);
  const app::Outcome missing = call("project_context_set_language", {{"projectId", "p"}});
  EXPECT_FALSE(missing.ok);
  release();
  // This call has valid arguments and needs the sequence, so it comes after the release. The alias
  // is stored and reported under the name "interview".
  const app::Outcome alias = call("project_context_set_mode", {{"projectId", "p"}, {"mode", "hiringInterview"}});
  ASSERT_TRUE(alias.ok) << alias.value;
  EXPECT_EQ(alias.value["mode"], "interview");
  EXPECT_EQ(alias.value["presetModified"], false);  // no change: interview is stored already
}

TEST_F(ProjectCommands, SetterTable) {
  // One row per setter call, each run against the same freshly seeded project. The error text must
  // match exactly, and a failing row must leave both the file and the flag untouched.
  struct Case {
    std::string name;
    std::function<asio::awaitable<Result<ProjectContextSummary>>(ContextResources)> command;
    std::string error;         // empty: success
    // Judged by comparing the file's bytes before and after. Setting the same instructions still
    // counts as written, since the command rewrites the file in its own layout, while the other
    // setters skip the write when nothing changes.
    bool written;              // the file was replaced
    bool preset_modified;      // stored flag afterwards
  };
  // Without the 20 leading spaces only 4990 characters remain, which would fit the limit of 5000.
  // The expected error shows that the length is checked on the text as sent, before trimming.
  const std::string long_text = std::string(20, ' ') + std::string(4990, 'x');  // 5010 as sent
  // Instructions are compared after trimming, so "  keep " equals the stored "keep" and leaves the
  // flag alone. Job text is compared as it stands, so "Role " with a trailing space is a change.
  // Language codes must match exactly: case, region suffix and spaces are all refused.
  const std::vector<Case> cases = {
      {"instructions too long", [=](ContextResources c) { return project_context_set_instructions(c, "p", long_text); },
       "Custom instructions are limited to 5000 characters", false, false},
      {"instructions same", [](ContextResources c) { return project_context_set_instructions(c, "p", "  keep "); }, "", true, false},
      {"instructions new", [](ContextResources c) { return project_context_set_instructions(c, "p", "new"); }, "", true, true},
      {"mode same", [](ContextResources c) { return project_context_set_mode(c, "p", ContextMode::kInterview); }, "", false, false},
      {"mode new", [](ContextResources c) { return project_context_set_mode(c, "p", ContextMode::kCall); }, "", true, true},
      {"length same", [](ContextResources c) { return project_context_set_response_length(c, "p", ResponseLength::kBalanced); }, "", false, false},
      {"length new", [](ContextResources c) { return project_context_set_response_length(c, "p", ResponseLength::kDetailed); }, "", true, true},
      {"language auto", [](ContextResources c) { return project_context_set_language(c, "p", "auto"); }, "", false, false},
      {"language de", [](ContextResources c) { return project_context_set_language(c, "p", "de"); }, "", true, true},
      {"language EN", [](ContextResources c) { return project_context_set_language(c, "p", "EN"); }, "Choose a supported context language", false, false},
      {"language en-US", [](ContextResources c) { return project_context_set_language(c, "p", "en-US"); }, "Choose a supported context language", false, false},
      {"language space", [](ContextResources c) { return project_context_set_language(c, "p", " de"); }, "Choose a supported context language", false, false},
      {"language empty", [](ContextResources c) { return project_context_set_language(c, "p", ""); }, "Choose a supported context language", false, false},
      {"job too large", [](ContextResources c) { return project_context_set_job(c, "p", JobContext{std::string(4097, 'l'), "", {}}); }, "JOB_TOO_LARGE", false, false},
      {"job same", [](ContextResources c) { return project_context_set_job(c, "p", JobContext{"https://j", "Role", {}}); }, "", false, false},
      {"job spaced", [](ContextResources c) { return project_context_set_job(c, "p", JobContext{"https://j", "Role ", {}}); }, "", true, true},
      {"detach other", [](ContextResources c) { return project_context_detach_preset(c, "p", "preset-b"); }, "", false, false},
  };
  for (const Case& c : cases) {
    fs::remove_all(data());
    // Mode, response length and language are left out and so read as their defaults. That is why
    // the "same" rows use interview, balanced and auto. The flag starts as false, so a true
    // afterwards can only come from the command.
    put_project("p", R"({"customInstructions":"keep","job":{"link":"https://j","description":"Role"},"presetId":"preset-a","presetModified":false})");
    const std::string before = project_file("p");
    const auto reply = run(c.command(context()));
    if (c.error.empty()) {
      ASSERT_TRUE(reply.ok()) << c.name << ": " << reply.error();
      EXPECT_EQ(reply->presetModified, c.preset_modified) << c.name;
    } else {
      ASSERT_FALSE(reply.ok()) << c.name;
      EXPECT_EQ(reply.error(), c.error) << c.name;
    }
    EXPECT_EQ(project_file("p") != before, c.written) << c.name;
    EXPECT_EQ(stored("p").presetModified, c.preset_modified) << c.name;
  }
}

TEST_F(ProjectCommands, SettersOnProjectsWithoutPresetAndInvalidIds) {
  const auto mode = run(project_context_set_mode(context(), "fresh", ContextMode::kQuizTest));
  ASSERT_TRUE(mode.ok());
  // The flag is set by a change of mode even though no preset is attached to this project.
  EXPECT_TRUE(stored("fresh").presetModified);
  EXPECT_EQ(run(project_context_set_mode(context(), std::string(65, 'a'), ContextMode::kCall)).error(), "Invalid project identifier");
  EXPECT_EQ(run(project_context_set_instructions(context(), "a/b", "x")).error(), "Invalid project identifier");
  // Exactly 5000 characters, the largest length accepted.
  const std::string accented(5000, 'x');
  EXPECT_TRUE(run(project_context_set_instructions(context(), "fresh", accented)).ok());
}

TEST_F(ProjectCommands, DetachRecomputesTheOwnMark) {
  put_project("linked", R"({"presetId":"preset-a"})");
  auto reply = run(project_context_detach_preset(context(), "linked", "preset-a"));
  ASSERT_TRUE(reply.ok());
  // Comparing the whole record proves that the preset id is cleared along with the flag, and that
  // nothing from the preset is left behind.
  EXPECT_EQ(stored("linked"), ProjectContext::default_context());
  EXPECT_FALSE(reply->presetModified);

  put_project("job", R"({"job":{"link":"https://j"},"presetId":"preset-a"})");
  reply = run(project_context_detach_preset(context(), "job", "preset-a"));
  ASSERT_TRUE(reply.ok());
  // Detaching stores false, while the summary below reports true for the same project. Code that
  // needs the stored mark must read the record and not the summary.
  EXPECT_FALSE(stored("job").presetModified);
  EXPECT_TRUE(reply->presetModified);  // the summary counts the job posting

  EXPECT_TRUE(run(project_context_detach_preset(context(), "none", "preset-a")).ok());
  // Detaching from a project that has no file succeeds without creating one.
  EXPECT_FALSE(fs::exists(project_context::context_file_path(data(), "none")));
}

TEST_F(ProjectCommands, UploadRequestChecksInOrder) {
  // The defaults describe a good raw body, so each request below fails only for the headers or the
  // flag it passes.
  auto send = [&](framework::Headers headers, bool raw = true, std::string body = "hello") {
    return run(project_context_add_material(context(), {raw, std::move(body), std::move(headers)}));
  };
  EXPECT_EQ(send({}).error(), "Missing project identifier");
  // A control character makes the header unreadable as text. This is reported although the file
  // name is missing too, so the project id header is read first.
  EXPECT_EQ(send({{"x-project-id", "p\x01"}}).error(), "failed to convert header to a str");
  EXPECT_EQ(send({{"x-project-id", "p"}}).error(), "Missing document file name");
  // Raw non-ASCII bytes are refused in the header; the same name is accepted further down once it
  // is percent-encoded.
  EXPECT_EQ(send({{"x-project-id", "p"}, {"x-file-name", "caf\xC3\xA9.txt"}}).error(), "failed to convert header to a str");
  EXPECT_EQ(send({{"x-project-id", "p"}, {"x-file-name", "%FFa.txt"}}).error(), "invalid utf-8 sequence of 1 bytes from index 0");
  // The index counts decoded bytes: "a" is byte 0, and the two-byte sequence begun by C3 at byte 1
  // is cut short.
  EXPECT_EQ(send({{"x-project-id", "p"}, {"x-file-name", "a%C3"}}).error(), "incomplete utf-8 byte sequence from index 1");
  EXPECT_EQ(send({{"x-project-id", "p"}, {"x-file-name", "a.txt"}}, false).error(), "Document body must be binary");
  // The document is prepared before the project id is looked at.
  EXPECT_EQ(send({{"x-project-id", ""}, {"x-file-name", "a.exe"}}).error(), "Supported formats: PDF, DOCX, XLSX, PPTX, TXT, MD, CSV, JSON");
  // The capitalised header name is still found, since the error is about the empty id and not
  // about a missing header.
  EXPECT_EQ(send({{"X-Project-Id", ""}, {"x-file-name", "a.txt"}}).error(), "Invalid project identifier");
  // None of the refused requests may create even the data folder, so every check has to come
  // before the first write.
  EXPECT_FALSE(fs::exists(data()));

  // Decoding turns %C3%A9 into one accented letter and %20 into a space. The plus sign stays a
  // plus, and the last percent sign is kept because no two hex digits follow it.
  const auto stored_name = send({{"x-project-id", "p"}, {"x-file-name", "caf%C3%A9+%20100%.txt"}});
  ASSERT_TRUE(stored_name.ok()) << stored_name.error();
  EXPECT_EQ(stored_name->materials.at(0).fileName, "caf\xC3\xA9+ 100%.txt");
  EXPECT_TRUE(stored("p").presetModified);
  EXPECT_EQ(files_in(documents("p")).size(), 1u);
}

TEST_F(ProjectCommands, FailedContextWriteRemovesTheStoredDocument) {
  // The context folder is a file: the context reads as the defaults but cannot be written.
  fs::create_directories(data());
  write_text(data() / "project-context", "not a folder");
  const auto reply = add("p", "a.txt", "hello");
  ASSERT_FALSE(reply.ok());
  // The document is stored before the context is written, so a failed write has to take it back;
  // otherwise a file that no record points to would stay and use up quota.
  EXPECT_EQ(files_in(documents("p")), std::vector<std::string>{});
}

TEST_F(ProjectCommands, RemoveMaterial) {
  ASSERT_TRUE(add("p", "a.txt", "one").ok());
  ASSERT_TRUE(add("p", "b.txt", "two").ok());
  // Uploading marked the project as modified, so the flag is reset here to let the later check
  // show that removal sets it again. The compact layout differs from what the command writes,
  // which makes a rewrite with equal content visible in the bytes.
  put_project("p", [&] {
    ProjectContext c = stored("p");
    c.presetModified = false;
    return json::write_compact(json::to_value(c));
  }());
  const auto before = stored("p");

  // An unknown id rewrites the file, without error and without marking the project.
  const std::string compact = project_file("p");
  auto reply = run(project_context_remove_material(context(), "p", "nope"));
  ASSERT_TRUE(reply.ok());
  EXPECT_NE(project_file("p"), compact);
  EXPECT_EQ(stored("p"), before);

  // Taken before the removal, because the record that holds the stored file name is gone
  // afterwards.
  const std::string gone = before.materials[0].localFileName;
  reply = run(project_context_remove_material(context(), "p", before.materials[0].id));
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply->materials.size(), 1u);
  EXPECT_TRUE(stored("p").presetModified);
  EXPECT_FALSE(fs::exists(documents("p") / gone));

  // A document whose file is already gone is removed all the same.
  fs::remove(documents("p") / before.materials[1].localFileName);
  reply = run(project_context_remove_material(context(), "p", before.materials[1].id));
  ASSERT_TRUE(reply.ok());
  EXPECT_TRUE(reply->materials.empty());

  // A tampered stored name is never joined to the folder.
  write_text(data() / "outside.txt", "x");
  // The stored name would climb out of the project's documents folder if it were joined to it.
  // Removal still succeeds, so a bad record does not block the user, but the outside file must
  // survive.
  put_project("q", R"({"materials":[{"id":"m","fileName":"x","mimeType":"text/plain","localFileName":"../../outside.txt"}]})");
  ASSERT_TRUE(run(project_context_remove_material(context(), "q", "m")).ok());
  EXPECT_TRUE(fs::exists(data() / "outside.txt"));
}

TEST_F(ProjectCommands, CloneCases) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) ASSERT_TRUE(add("src", name, std::string("content ") + name).ok());
  const ProjectContext source = stored("src");

  // Onto itself: its summary, nothing written.
  const std::string before = project_file("src");
  // A project that exists is refused as a clone target, so the case of equal ids has to be settled
  // before that check.
  EXPECT_TRUE(run(project_context_clone(context(), "src", "src")).ok());
  EXPECT_EQ(project_file("src"), before);

  // Three documents: same names, same records.
  auto reply = run(project_context_clone(context(), "src", "copy"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  // The records are equal down to the stored file names, which is why the two folders must list
  // the same names.
  EXPECT_EQ(stored("copy"), source);
  EXPECT_EQ(files_in(documents("copy")), files_in(documents("src")));

  // A target with only a documents folder already exists.
  fs::create_directories(documents("taken"));
  EXPECT_EQ(run(project_context_clone(context(), "src", "taken")).error(), "The target context already exists");
  EXPECT_EQ(run(project_context_clone(context(), "src", "bad/id")).error(), "Invalid project identifier");

  // A tampered stored name is never joined to a folder: the clone stops and leaves nothing.
  write_text(data() / "secret.txt", "x");
  put_project("tampered", R"({"materials":[{"id":"m","fileName":"x","mimeType":"text/plain","localFileName":"../../secret.txt"}]})");
  // Unlike removal, which tolerates such a record, cloning fails, as it would have to read the
  // file the name points to.
  EXPECT_EQ(run(project_context_clone(context(), "tampered", "stolen")).error(), "Invalid stored context material name");
  EXPECT_FALSE(fs::exists(documents("stolen")));
  EXPECT_FALSE(fs::exists(project_context::context_file_path(data(), "stolen")));

  // No context file yet: the default context is written for the target.
  ASSERT_TRUE(run(project_context_clone(context(), "empty", "empty-copy")).ok());
  EXPECT_EQ(stored("empty-copy"), ProjectContext::default_context());
  EXPECT_TRUE(fs::exists(project_context::context_file_path(data(), "empty-copy")));
}

TEST_F(ProjectCommands, CloneStoppedByTheQuotaLeavesNoTarget) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) ASSERT_TRUE(add("src", name, "0123456789").ok());
  // A sparse filler leaves room for one more 10-byte document only.
  const fs::path filler = documents("filler") / "big.txt";
  fs::create_directories(filler.parent_path());
  { std::ofstream touch(filler); }
  // The three documents use 30 bytes, so 15 bytes stay free. The first copy fits and leaves 5; the
  // second needs 10 and fails. The clone must then undo a copy that had already succeeded. The
  // filler belongs to another project and still counts.
  fs::resize_file(filler, materials_storage::kQuotaBytes - 30 - 15);
  const auto reply = run(project_context_clone(context(), "src", "copy"));
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), materials_storage::kQuotaReached);
  EXPECT_FALSE(fs::exists(project_context::context_file_path(data(), "copy")));
  EXPECT_FALSE(fs::exists(documents("copy")));
}

TEST_F(ProjectCommands, CloneOfALinkedProjectFollowsThePreset) {
  fs::create_directories(data());
  write_text(data() / "context-presets.json",
             R"({"presets":[{"context":{"mode":"call"},"createdAt":"1","id":"preset-a","name":"A","updatedAt":"1"}]})");
  put_project("src", R"({"presetId":"preset-a"})");
  const auto reply = run(project_context_clone(context(), "src", "copy"));
  ASSERT_TRUE(reply.ok()) << reply.error();
  // The mode in the summary comes from the linked preset. The stored copy below keeps only the
  // link, with its own settings at their defaults, so later changes to the preset can still reach
  // it.
  EXPECT_EQ(reply->mode, ContextMode::kCall);
  ProjectContext expected = ProjectContext::default_context();
  expected.presetId = "preset-a";
  EXPECT_EQ(stored("copy"), expected);
  // With no documents to copy, no folder is made. An empty one would make the project id count as
  // taken for a later clone.
  EXPECT_FALSE(fs::exists(documents("copy")));
}

TEST_F(ProjectCommands, ACloneWhoseLastLookupFailsStillAnswersWithTheTarget) {
  fs::create_directories(data());
  const fs::path presets = data() / "context-presets.json";
  write_text(presets, R"({"presets":[{"context":{"mode":"call"},"createdAt":"1","id":"preset-a","name":"A","updatedAt":"1"}]})");
  put_project("src", R"({"presetId":"preset-a"})");
  const fs::path target_file = project_context::context_file_path(data(), "copy");
  // The presets file becomes unreadable just as the target's context is put in place.
  files::testing::Faults faults;
  faults.before_rename = [&](const fs::path&, const fs::path& to) {
    // Other renames pass untouched, so the presets file stays readable until the target's context
    // is about to be put in place.
    if (to != target_file) return;
    fs::remove(presets);
    // The link points to its own name, so opening it fails with an error. That differs from a file
    // that is simply absent.
    fs::create_symlink(presets.filename(), presets);
  };
  // The file work runs on the sequence, where the faults are installed.
  auto clone = [&] {
    // The scope lives until the clone has returned, so the faults cover all of its file work and
    // are removed before the next task.
    files::testing::FaultScope scope(faults);
    return clone_project_context(context(), "src", "copy");
  };
  const auto reply = state().sequence().run_sync(clone);
  // The target is already in place when the lookup fails. Reporting an error would suggest that no
  // clone was made, and a retry would be refused because the target exists.
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->presetId, "preset-a");
  EXPECT_FALSE(reply->presetModified);
  EXPECT_TRUE(fs::exists(target_file));
}

TEST_F(ProjectCommands, DiscardRemovesFilesAndIgnoresTheRest) {
  ASSERT_TRUE(add("gone", "a.txt", "x").ok());
  ASSERT_TRUE(add("kept", "a.txt", "x").ok());
  EXPECT_TRUE(run(project_context_discard(context(), {})).ok());
  // The id to be removed comes last on purpose: the invalid and the unknown id before it must
  // neither fail the command nor stop the loop.
  EXPECT_TRUE(run(project_context_discard(context(), {"../kept", "missing", "gone"})).ok());
  EXPECT_FALSE(fs::exists(project_context::context_file_path(data(), "gone")));
  EXPECT_FALSE(fs::exists(documents("gone")));
  // Shows that "../kept" was not resolved as a path to the neighbouring project.
  EXPECT_TRUE(fs::exists(documents("kept")));
  // An empty list is valid input, and success is answered with null instead of a summary.
  const app::Outcome reply = call("project_context_discard", {{"projectIds", json::Value::array()}});
  EXPECT_TRUE(reply.ok);
  EXPECT_TRUE(reply.value.is_null());
}

}  // namespace
}  // namespace kestro::context
