/*
 * Tests the operations on the preset library at the level of files: one state file lists the
 * presets, and a live folder for each holds its documents. Updates and deletions go through hidden
 * sibling folders and named swap steps, and read_state repairs what an interrupted swap left
 * behind. The tests build presets and projects on disk, run an operation, then compare the state
 * file, the documents and the remaining siblings. Time comes from a manual clock and failures from
 * a swap hook or injected faults, so the outcomes can be repeated.
 */
#include "src/context/preset_operations.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "src/context/context_presets.h"
#include "src/context/effective_context.h"
#include "src/context/preset_swaps.h"
#include "src/context/project_context_store.h"
#include "base/files/fault_injection.h"
#include "src/telemetry/recording_client.h"
#include "tests/support/forked_child.h"
#include "tests/support/temp_folder.h"

namespace kestro::context::context_presets {
namespace {

namespace fs = std::filesystem;
namespace pc = project_context;
using test_support::read_text;
using test_support::write_text;

// Text documents only here: no PDF reaches the probe.
bool no_pdf(const fs::path&) { return false; }

class PresetOperations : public ::testing::Test {
 protected:
  // A folder below the temporary one, so that a test can delete the whole data folder and start
  // again.
  fs::path data() const { return folder_.path() / "data"; }
  PresetPaths paths() const { return PresetPaths::for_app(data(), names_).value(); }

  // A new preset with the given documents (name, content); its id.
  std::string make_preset(std::string name, const std::vector<std::pair<std::string, std::string>>& documents = {}) {
    // The name must be new to the library: a duplicate is refused, and the id is found by
    // comparing names in the returned list.
    const auto list = create_empty_preset_at(paths(), name, clock_);
    EXPECT_TRUE(list.ok()) << list.error();
    std::string id;
    for (const auto& s : *list) {
      if (s.name == name) id = s.id;
    }
    for (const auto& [file, content] : documents) {
      const auto prepared = pc::prepare_material(file, content, no_pdf).value();
      clock_.advance(std::chrono::nanoseconds(1));  // document ids carry the time in nanoseconds
      EXPECT_TRUE(add_prepared_preset_material_at(paths(), id, file, prepared, clock_).ok());
    }
    return id;
  }
  // Reads the state from disk on each call, so it shows what was stored, not what an operation
  // returned. As read_state also repairs swaps, a test that looks for leftovers must do so before
  // calling this.
  StoredContextPreset preset(std::string_view id) const {
    const auto state = read_state(paths(), clock_).value();
    for (const auto& p : state.presets) {
      if (p.id == id) return p;
    }
    ADD_FAILURE() << "no preset " << id;
    return {};
  }
  // Each document of the preset has its file in the live folder with this content, in order.
  void expect_documents(std::string_view id, const std::vector<std::string>& contents) const {
    // The comparison of sizes must stop the check here, because the loop uses the same index for
    // both lists.
    const StoredContextPreset p = preset(id);
    ASSERT_EQ(p.context.materials.size(), contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) {
      EXPECT_EQ(read_text(paths().live_folder(id) / p.context.materials[i].localFileName), contents[i]) << i;
    }
  }
  std::vector<std::string> siblings() const {
    std::vector<std::string> names;
    // Without a preset that has documents the folder may not exist, and iterating over it would
    // throw.
    if (!fs::exists(paths().materials_root)) return names;
    for (const auto& e : fs::directory_iterator(paths().materials_root)) {
      const std::string name = e.path().filename();
      if (swap_sibling(name)) names.push_back(name);
    }
    return names;
  }
  // A project's own context with documents (stored files in its folder).
  ProjectContext own_context(std::string_view project, const std::vector<std::pair<std::string, std::string>>& docs) {
    ProjectContext context = ProjectContext::default_context();
    for (const auto& [file, content] : docs) {
      const auto prepared = pc::prepare_material(file, content, no_pdf).value();
      clock_.advance(std::chrono::nanoseconds(1));
      EXPECT_TRUE(pc::add_prepared_material_at(data(), context, pc::materials_directory(data(), project), file, prepared, clock_).ok());
    }
    return context;
  }

  test_support::TempFolder folder_;
  // Mutable because the const method paths hands it on to for_app as an object that can be
  // changed.
  mutable NameSequence names_;
  // Moves only when a test advances it, so operations in between see the same time.
  time::ManualClock clock_;
  std::shared_ptr<telemetry::RecordingClient> client_ = std::make_shared<telemetry::RecordingClient>();
  // Built from client_, so it must be declared after it; it is also destroyed first, while client_
  // still exists.
  telemetry::ClientGuard installed_{client_};
};

TEST_F(PresetOperations, CrashBetweenSwapStepsLeavesWhatTheNextReadRepairs) {
  struct Case {
    const char* name;
    SwapStep step;
    bool deletion;
    // After the read: the preset is listed, and with which contents.
    bool listed;
    std::vector<std::string> contents;
  };
  // The state file decides the result. Until an update is written there the old documents come
  // back, and from then on the new ones count. In the same way a deletion is undone until it is
  // written, and completed afterwards.
  const std::vector<Case> cases = {
      {"while copying", SwapStep::kDocumentCopied, false, true, {"one", "two"}},
      {"live set aside", SwapStep::kLiveSetAside, false, true, {"one", "two"}},
      {"staged installed", SwapStep::kStagedInstalled, false, true, {"one", "two"}},
      {"file written", SwapStep::kStateWritten, false, true, {"new1", "new2"}},
      {"retired", SwapStep::kLiveRetired, true, true, {"one", "two"}},
      {"retire written", SwapStep::kRetireWritten, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty library; otherwise the name "A" would already be taken and
    // old siblings could remain.
    fs::remove_all(data());
    const std::string id = make_preset("A", {{"a.txt", "one"}, {"b.txt", "two"}});
    const ProjectContext edited = own_context("p", {{"n1.txt", "new1"}, {"n2.txt", "new2"}});
    const std::string outcome = test_support::run_in_child([&]() -> std::string {
      // The hook is set in the child, so the parent's own calls are not affected. _exit ends the
      // process without destructors or other cleanup, as a crash would.
      testing::set_swap_hook([&](SwapStep step) {
        if (step == c.step) ::_exit(0);
      });
      // This text reaches the parent only if the operation ran to its end, so a step that was not
      // passed makes the check for an empty result fail.
      if (c.deletion) return "finished: " + (delete_preset_at(paths(), id, clock_).ok() ? std::string("ok") : "failed");
      return "finished: " + (update_preset_at(paths(), id, edited, pc::materials_directory(data(), "p"), clock_).ok() ? std::string("ok") : "failed");
    });
    ASSERT_EQ(outcome, "");  // the child ended at the step
    EXPECT_FALSE(siblings().empty());  // the crash left hidden copies behind
    // This read does the repair; the checks above and below it compare the folder before and
    // after.
    const auto state = read_state(paths(), clock_);
    ASSERT_TRUE(state.ok()) << state.error();
    const bool listed = std::any_of(state->presets.begin(), state->presets.end(), [&](const auto& p) { return p.id == id; });
    EXPECT_EQ(listed, c.listed);
    if (c.listed) {
      expect_documents(id, c.contents);
    } else {
      // A completed deletion must leave no live folder, or its documents would stay on disk with
      // no preset to list them.
      EXPECT_FALSE(fs::exists(paths().live_folder(id)));
    }
    EXPECT_EQ(siblings(), std::vector<std::string>{});
  }
}

TEST_F(PresetOperations, SnapshotLimitsAndStoredNames) {
  ProjectContext six = ProjectContext::default_context();
  // One more than the five allowed; the entries can be identical because the count alone is
  // checked here.
  six.materials.resize(6, ProjectMaterial{"m", "a.txt", "text/plain", "m.txt", 1});
  const fs::path target = data() / "target";
  EXPECT_EQ(copy_snapshot(data(), six, data(), target, names_).error(), "A context can hold up to 5 documents");
  ProjectContext large = ProjectContext::default_context();
  // 26,214,400 bytes are exactly 25 MiB, so the second document goes over by one. The sizes are
  // those recorded in the context; no such files exist.
  large.materials = {{"m1", "a", "text/plain", "m1.txt", 26'214'400}, {"m2", "b", "text/plain", "m2.txt", 1}};
  EXPECT_EQ(copy_snapshot(data(), large, data(), target, names_).error(), "Context documents are limited to 25 MB in total");
  EXPECT_FALSE(fs::exists(target));  // refused before anything was made

  const std::string id = make_preset("Names", {{"a.txt", "one"}});
  struct Case {
    std::string local;
    std::string error;
  };
  // The first three could lead out of the documents folder or below it. The others are plain names
  // whose extension is missing, empty or holds a hyphen; ".txt" counts as a name without an
  // extension.
  const Case cases[] = {{"../m.txt", "Invalid stored context material name"},
                        {"sub/m.txt", "Invalid stored context material name"},
                        {"..", "Invalid stored context material name"},
                        {"m.t-t", "Invalid stored context material extension"},
                        {".txt", "Invalid stored context material extension"},
                        {"m.", "Invalid stored context material extension"},
                        {"noext", "Invalid stored context material extension"}};
  for (const Case& c : cases) {
    ProjectContext tampered = preset(id).context;
    tampered.materials[0].localFileName = c.local;
    // The source is the preset's real folder, so the changed name alone causes the refusal.
    const auto duplicated = duplicate_context_at(paths(), id, tampered, paths().live_folder(id), clock_);
    ASSERT_FALSE(duplicated.ok()) << c.local;
    EXPECT_EQ(duplicated.error(), c.error) << c.local;
    // A refusal during the copying must also remove the staged folder it had begun.
    EXPECT_EQ(siblings(), std::vector<std::string>{}) << c.local;
  }
}

TEST_F(PresetOperations, LibraryCases) {
  // Duplicating the built-in preset: an editable "Default copy" without documents.
  auto list = duplicate_preset_at(paths(), "preset-default", clock_);
  ASSERT_TRUE(list.ok()) << list.error();
  ASSERT_EQ(list->size(), 2u);
  // The built-in preset stays first in the list and the copy follows it.
  EXPECT_EQ((*list)[1].name, "Default copy");
  EXPECT_FALSE((*list)[1].isBuiltIn);
  EXPECT_TRUE(set_preset_mode_at(paths(), (*list)[1].id, ContextMode::kCall, clock_).ok());

  const std::string id = make_preset("Notes");
  // Names are compared without outer spaces and without regard to case, so " notes " meets
  // "Notes". The rename below is allowed since the only preset with that name is the one being
  // renamed.
  EXPECT_EQ(create_empty_preset_at(paths(), " notes ", clock_).error(), "A preset with this name already exists");
  const std::string before = preset(id).updatedAt;
  ASSERT_TRUE(rename_preset_at(paths(), id, "NOTES", clock_).ok());
  EXPECT_EQ(preset(id).name, "NOTES");
  EXPECT_GT(preset(id).updatedAt, before);

  // The plus sign turns each lambda into a plain function pointer, which gives the list one
  // element type.
  for (auto op : {+[](const PresetPaths& p, const time::Clock& c) { return delete_preset_at(p, "preset-default", c).error(); },
                  +[](const PresetPaths& p, const time::Clock& c) { return rename_preset_at(p, "preset-default", "X", c).error(); },
                  +[](const PresetPaths& p, const time::Clock& c) { return set_preset_language_at(p, "preset-default", "de", c).error(); },
                  +[](const PresetPaths& p, const time::Clock& c) { return remove_preset_material_at(p, "preset-default", "m", c).error(); }}) {
    EXPECT_EQ(op(paths(), clock_), "The default preset cannot be modified");
  }
  EXPECT_EQ(set_preset_mode_at(paths(), "preset-1-2-3", ContextMode::kCall, clock_).error(), "The context preset no longer exists");
  // A malformed id is told apart from a well-formed one that matches no preset.
  EXPECT_EQ(set_preset_mode_at(paths(), "Preset-1", ContextMode::kCall, clock_).error(), "Invalid context preset identifier");

  // Deleting keeps the others and removes the folder.
  const std::string doomed = make_preset("Doomed", {{"a.txt", "x"}});
  ASSERT_TRUE(delete_preset_at(paths(), doomed, clock_).ok());
  EXPECT_FALSE(fs::exists(paths().live_folder(doomed)));
  // The built-in preset, "Default copy" and "NOTES" remain.
  EXPECT_EQ(read_state(paths(), clock_)->presets.size(), 3u);
}

TEST_F(PresetOperations, ContentEditsWriteOnlyChangesAndAlwaysMoveUpdatedAtForward) {
  const std::string id = make_preset("P");
  const std::string file = read_text(paths().state_file);
  // A new preset already has this mode. The clock has not moved either, but a write would still
  // show, since each write raises updatedAt.
  ASSERT_TRUE(set_preset_mode_at(paths(), id, ContextMode::kInterview, clock_).ok());
  EXPECT_EQ(read_text(paths().state_file), file);  // same mode: nothing written

  // The clock stands still: two changes still give two increasing times.
  const std::string first = preset(id).updatedAt;
  ASSERT_TRUE(set_preset_mode_at(paths(), id, ContextMode::kCall, clock_).ok());
  const std::string second = preset(id).updatedAt;
  ASSERT_TRUE(set_preset_response_length_at(paths(), id, ResponseLength::kDetailed, clock_).ok());
  const std::string third = preset(id).updatedAt;
  // The time is stored as a decimal number in text. When the clock is not past the stored time,
  // the new one is the old plus 1: from 1000 the two changes would give 1001 and 1002.
  EXPECT_EQ(std::stoull(second), std::stoull(first) + 1);
  EXPECT_EQ(std::stoull(third), std::stoull(second) + 1);

  // Three spaces and 5000 letters make 5003 characters, counted before trimming.
  EXPECT_EQ(set_preset_instructions_at(paths(), id, "   " + std::string(5000, 'x'), clock_).error(),
            "Custom instructions are limited to 5000 characters");
  // 1 + 4998 + 1 gives exactly 5000, which passes, and what is stored is the trimmed text of 4998.
  const auto stored = set_preset_instructions_at(paths(), id, " " + std::string(4998, 'y') + " ", clock_);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->customInstructions, std::string(4998, 'y'));
  EXPECT_EQ(stored->presetId, id);
  EXPECT_FALSE(stored->presetModified);
  EXPECT_EQ(set_preset_language_at(paths(), id, "en-US", clock_).error(), "Choose a supported context language");
  // The limit for this text is 4096: one more is refused, the exact length passes below.
  EXPECT_EQ(set_preset_job_at(paths(), id, JobContext{std::string(4097, 'l'), "", {}}, clock_).error(), "JOB_TOO_LARGE");
  EXPECT_TRUE(set_preset_job_at(paths(), id, JobContext{std::string(4096, 'l'), "Role", {}}, clock_).ok());

  // An unknown document id: the linked view, nothing written.
  const std::string now = read_text(paths().state_file);
  EXPECT_EQ(remove_preset_material_at(paths(), id, "nope", clock_)->customInstructions, std::string(4998, 'y'));
  EXPECT_EQ(read_text(paths().state_file), now);
}

TEST_F(PresetOperations, ApplyChecksTheFilesFirstAndReplacesTheProjectsDocuments) {
  const std::string id = make_preset("Docs", {{"a.txt", "one"}, {"b.txt", "two"}});
  const fs::path target_file = pc::context_file_path(data(), "p");
  const fs::path target_documents = pc::materials_directory(data(), "p");
  // The project gets a document and a context file of its own, so the test can see whether a
  // failed apply touches either of them.
  ProjectContext own = own_context("p", {{"mine.txt", "mine"}});
  ASSERT_TRUE(pc::write_context(data(), "p", own).ok());
  const std::string before = read_text(target_file);

  // The file of the second document is moved aside, so a check that stopped after the first would
  // miss it. The error names the document as the user knows it, b.txt, not the stored file name.
  const fs::path lost = paths().live_folder(id) / preset(id).context.materials[1].localFileName;
  fs::rename(lost, data() / "aside");
  EXPECT_EQ(apply_preset_at(paths(), id, target_file, target_documents, clock_).error(),
            "Could not read b.txt: No such file or directory (os error 2)");
  EXPECT_EQ(read_text(target_file), before);
  EXPECT_TRUE(fs::exists(target_documents));
  fs::rename(data() / "aside", lost);

  const auto linked = apply_preset_at(paths(), id, target_file, target_documents, clock_);
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_EQ(linked->materials.size(), 2u);
  // The project's own documents go once it is linked, because the preset's live folder now
  // supplies them, as the resolved directory below shows.
  EXPECT_FALSE(fs::exists(target_documents));
  const auto resolved = resolve_project_context(data(), paths(), "p").value();
  EXPECT_EQ(resolved.documents_directory, paths().live_folder(id));
  EXPECT_EQ(resolved.context.materials, preset(id).context.materials);

  // The built-in preset can be applied.
  EXPECT_EQ(apply_preset_at(paths(), "preset-default", target_file, target_documents, clock_)->presetId, "preset-default");
}

TEST_F(PresetOperations, SaveCurrent) {
  const std::string id = make_preset("Linked", {{"a.txt", "one"}});
  const fs::path file = pc::context_file_path(data(), "p");
  // save_current_at receives the reading of the project as a function and decides itself when to
  // call it.
  auto read = [&] { return pc::read_context(data(), "p"); };

  // Linked to the built-in preset: returned as read, nothing on disk.
  ASSERT_TRUE(pc::write_context(data(), "p", [] {
                ProjectContext c;
                c.presetId = "preset-default";
                c.presetModified = true;
                return c;
              }()).ok());
  const std::string presets_before = read_text(paths().state_file);
  const std::string project_before = read_text(file);
  ASSERT_TRUE(save_current_at(paths(), file, pc::materials_directory(data(), "p"), read, clock_).ok());
  EXPECT_EQ(read_text(paths().state_file), presets_before);
  EXPECT_EQ(read_text(file), project_before);

  // A project of its own edited after linking: the preset takes its content and documents.
  ProjectContext edited = own_context("p", {{"mine.txt", "mine"}});
  edited.presetId = id;
  edited.presetModified = true;
  edited.customInstructions = "edited";
  ASSERT_TRUE(pc::write_context(data(), "p", edited).ok());
  const auto saved = save_current_at(paths(), file, pc::materials_directory(data(), "p"), read, clock_);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_FALSE(saved->presetModified);
  // The flag is cleared in the project's file as well as in the reply; otherwise the project would
  // still look edited at the next read.
  EXPECT_FALSE(pc::read_context(data(), "p")->presetModified);
  EXPECT_EQ(preset(id).context.customInstructions, "edited");
  // The list holds one document, so a.txt has been replaced and not joined by mine.txt.
  expect_documents(id, {"mine"});
}

TEST_F(PresetOperations, FailedWriteAfterAnUpdateRestoresTheOldDocuments) {
  const std::string id = make_preset("P", {{"a.txt", "one"}, {"b.txt", "two"}});
  const std::string listed = read_text(paths().state_file);
  const ProjectContext edited = own_context("p", {{"n.txt", "new"}});
  files::testing::Faults faults;
  const fs::path state_file = paths().state_file;
  // The presets file's new content vanishes just before it is put in place.
  faults.before_rename = [state_file](const fs::path& from, const fs::path& to) {
    if (to == state_file) fs::remove(from);
  };
  {
    // The faults end with this block, so the reads below work on normal files.
    files::testing::FaultScope scope(faults);
    // By the time the state is written the new folder is already in the live place, so a failure
    // here has to put the old one back.
    EXPECT_FALSE(update_preset_at(paths(), id, edited, pc::materials_directory(data(), "p"), clock_).ok());
    // The same for a new document: its file goes again.
    const auto prepared = pc::prepare_material("c.txt", "three", no_pdf).value();
    EXPECT_FALSE(add_prepared_preset_material_at(paths(), id, "c.txt", prepared, clock_).ok());
  }
  EXPECT_EQ(read_text(paths().state_file), listed);
  expect_documents(id, {"one", "two"});
  // Counting the files shows that c.txt is gone from the folder too; the list of documents alone
  // would not reveal a file left over.
  EXPECT_EQ(std::distance(fs::directory_iterator(paths().live_folder(id)), fs::directory_iterator()), 2);
  EXPECT_EQ(siblings(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kestro::context::context_presets
