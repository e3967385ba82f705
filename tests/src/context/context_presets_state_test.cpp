/*
 * Lays out files in a temporary data folder, reads the presets from it and checks what comes back,
 * what stays on disk and what gets logged. Two of these tests go on to write_state, to see what a
 * read has kept for the next write. Clock, name sequence and telemetry client belong to the
 * fixture, so backup names and messages can be predicted. Names, timestamps and summaries are
 * tested on values in memory. The last group adds a project file and resolves its link to a
 * preset.
 */
#include "src/context/context_presets_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "src/context/context_presets.h"
#include "src/context/effective_context.h"
#include "src/context/project_context_store.h"
#include "src/telemetry/recording_client.h"
#include "tests/support/temp_folder.h"

namespace kestro::context::context_presets {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

// A preset entry as the file holds it; `context` is its context object's JSON text.
std::string entry(std::string_view id, std::string_view name, std::string_view context = "{}",
                  std::string_view created = "10") {
  return R"({"context":)" + std::string(context) + R"(,"createdAt":")" + std::string(created) + R"(","id":")" +
         std::string(id) + R"(","name":")" + std::string(name) + R"(","updatedAt":")" + std::string(created) + R"("})";
}

// Returns a complete object, so a caller that wants more keys in front has to cut off the opening
// brace, as SixCases does with substr(1). The declared size is 1 byte while make_folder writes 6
// bytes into m1.txt, and recovery still accepts such a folder as complete.
std::string two_documents() {
  return R"({"materials":[)"
         R"({"id":"m1","fileName":"a.txt","mimeType":"text/plain","localFileName":"m1.txt","sizeBytes":1},)"
         R"({"id":"m2","fileName":"b.txt","mimeType":"text/plain","localFileName":"m2.txt","sizeBytes":1}]})";
}

void set_mtime(const fs::path& path, std::int64_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

void make_folder(const fs::path& folder, const std::vector<std::string>& files) {
  fs::create_directories(folder);
  for (const std::string& file : files) write_text(folder / file, file);
}

std::vector<std::string> ids(const ContextPresetsState& state) {
  std::vector<std::string> out;
  for (const auto& preset : state.presets) out.push_back(preset.id);
  return out;
}

// The data folder is not created up front, so a test can see whether reading creates it. A test
// that needs it calls put() or create_directories first.
class PresetsFile : public ::testing::Test {
 protected:
  fs::path data() const { return folder_.path() / "data"; }
  PresetPaths paths() const { return PresetPaths::for_app(data(), names_).value(); }
  void put(std::string_view text) {
    fs::create_directories(data());
    write_text(paths().state_file, text);
  }
  std::vector<std::string> names_in(const fs::path& folder) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> logged() const {
    std::vector<std::string> messages;
    for (const auto& event : client_->events_for("native_callback")) messages.push_back(event.message);
    return messages;
  }

  test_support::TempFolder folder_;
  mutable NameSequence names_;
  time::ManualClock clock_;
  std::shared_ptr<telemetry::RecordingClient> client_ = std::make_shared<telemetry::RecordingClient>();
  // Must stay declared after client_: members are built in order of declaration and destroyed in
  // reverse, so the guard receives an existing client and is gone before the fixture releases its
  // own reference.
  telemetry::ClientGuard installed_{client_};
};

TEST_F(PresetsFile, NoFileGivesOnlyDefaultAndCreatesNothing) {
  const auto state = read_state(paths(), clock_);
  ASSERT_TRUE(state.ok()) << state.error();
  ASSERT_EQ(state->presets.size(), 1u);
  EXPECT_EQ(state->presets[0], default_preset());
  EXPECT_EQ(state->presets[0].name, "Default");
  EXPECT_EQ(state->presets[0].createdAt, "0");
  EXPECT_TRUE(state->presets[0].builtIn);
  EXPECT_FALSE(fs::exists(data()));
}

TEST_F(PresetsFile, OnlyNotFoundCountsAsMissing) {
  // A link to itself cannot be examined: neither a leftover copy nor the defaults may replace it.
  fs::create_directories(data());
  write_text(data() / (".context-presets.json-backup-1"), R"({"presets":[]})");
  // The relative target is looked up in the link's own folder and so leads back to the link. Linux
  // reports this as ELOOP, number 40, and the reader passes that text on.
  fs::create_symlink(kStateFileName, paths().state_file);
  const auto state = read_state(paths(), clock_);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error(), "Too many levels of symbolic links (os error 40)");
  EXPECT_TRUE(fs::is_symlink(paths().state_file));
  EXPECT_TRUE(fs::exists(data() / ".context-presets.json-backup-1"));
}

TEST_F(PresetsFile, EmptyListsAreReadAndOtherShapesQuarantined) {
  struct Case {
    std::string text;
    bool quarantined;
  };
  // A bare empty list, an object without presets and a null list all count as empty. A number or
  // an object in place of the list, or text that is no JSON, moves the file aside, and the read
  // still succeeds.
  const Case cases[] = {
      {"[]", false}, {"{}", false}, {R"({"presets":null,"other":1})", false}, {R"({"presets":5})", true},
      {"not json", true}, {R"({"presets":{}})", true},
  };
  for (const Case& c : cases) {
    fs::remove_all(data());
    put(c.text);
    const auto state = read_state(paths(), clock_);
    ASSERT_TRUE(state.ok()) << c.text << ": " << state.error();
    EXPECT_EQ(ids(*state), std::vector<std::string>{"preset-default"}) << c.text;
    EXPECT_EQ(fs::exists(paths().state_file), !c.quarantined) << c.text;
    EXPECT_EQ(names_in(data()).size(), 1u) << c.text;  // the file, or its quarantined name
  }
  // The log is not cleared between the cases, so its length is the sum over the table: three of
  // the six rows are quarantined. The first message comes from the row with the number 5.
  EXPECT_EQ(logged().size(), 3u);
  EXPECT_TRUE(logged()[0].starts_with("Moved the unreadable context presets to ")) << logged()[0];
}

TEST_F(PresetsFile, UnreadableEntriesStayHiddenAndAreWrittenBehindTheReadableOnes) {
  // Three ways to be unreadable: a missing key, an id with characters that are not allowed, and a
  // key given twice. The readable preset stands among them, so the rewrite has to change the
  // order.
  const std::string no_name = R"({"context":{},"createdAt":"1","id":"preset-b","updatedAt":"1"})";
  const std::string bad_id = entry("../escape", "Climber");
  const std::string twice = R"({"context":{},"createdAt":"1","id":"preset-c","id":"preset-d","name":"T","updatedAt":"1"})";
  put(R"({"presets":[)" + no_name + "," + entry("preset-a", "First") + "," + bad_id + "," + twice + "]}");
  auto state = read_state(paths(), clock_);
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(ids(*state), (std::vector<std::string>{"preset-a", "preset-default"}));
  ASSERT_EQ(state->unreadable.size(), 3u);
  // Hiding an entry loses nothing, since it stays in `unreadable` and is written back. The flag is
  // for reads that replace a value, which make the next write save a backup first.
  EXPECT_FALSE(state->repaired);
  const auto messages = logged();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "Keeping an unreadable context preset hidden: missing field `name`");
  EXPECT_EQ(messages[1], "Keeping an unreadable context preset hidden: Invalid context preset identifier");
  EXPECT_EQ(messages[2], "Keeping an unreadable context preset hidden: duplicate field `id`");
  EXPECT_EQ(summaries(*state).size(), 2u);

  ASSERT_TRUE(write_state(paths().state_file, *state, clock_).ok());
  const auto written = json::parse(read_text(paths().state_file)).value();
  const auto& presets = written["presets"];
  ASSERT_EQ(presets.size(), 5u);
  EXPECT_EQ(presets[0]["id"], "preset-a");
  EXPECT_EQ(presets[1]["id"], "preset-default");
  EXPECT_EQ(presets[2], json::parse(no_name).value());
  EXPECT_EQ(presets[3], json::parse(bad_id).value());
  // This entry is compared by its doubled key alone: after the rewrite a lookup finds the first
  // value, preset-c.
  EXPECT_EQ(presets[4]["id"], "preset-c");
  // Keys of a written preset in their order; pretty JSON without a final line break.
  EXPECT_EQ(json::write_compact(presets[0]).substr(0, 23), R"({"builtIn":false,"conte)");
  EXPECT_FALSE(read_text(paths().state_file).ends_with("\n"));
}

TEST_F(PresetsFile, UnknownModeReadsAsDefaultAndTheNextWriteBacksUpFirst) {
  const std::string original = R"({"presets":[)" + entry("preset-a", "A", R"({"mode":"chat","customInstructions":"x"})") + "]}";
  put(original);
  auto state = read_state(paths(), clock_);
  ASSERT_TRUE(state.ok()) << state.error();
  ASSERT_EQ(state->presets.size(), 2u);
  EXPECT_EQ(state->presets[0].context.mode, ContextMode::kInterview);
  EXPECT_EQ(state->presets[0].context.customInstructions, "x");
  // Writing the default mode would lose the original word `chat`. The state is therefore marked,
  // and write_state saves the old bytes before it replaces the file.
  EXPECT_TRUE(state->repaired);
  EXPECT_EQ(logged(), std::vector<std::string>{"A context preset has an unknown mode; using the default mode"});
  ASSERT_TRUE(write_state(paths().state_file, *state, clock_).ok());
  // The manual clock is not moved, so the time read here equals the one write_state put into the
  // backup's name.
  const std::string backup = std::string(kStateFileName) + ".backup-" + std::to_string(clock_.unix_ms());
  EXPECT_EQ(read_text(data() / backup), original);
  EXPECT_EQ(json::parse(read_text(paths().state_file)).value()["presets"][0]["context"]["mode"], "interview");
}

TEST_F(PresetsFile, LeftoverCopiesRestoreTheNewestReadableBackup) {
  fs::create_directories(data());
  const fs::path older = data() / ".context-presets.json-backup-older";
  const fs::path newer = data() / ".context-presets.json-backup-newer";
  const fs::path broken = data() / ".context-presets.json-backup-broken";
  const fs::path staged = data() / ".context-presets.json-staged-1";
  write_text(older, R"({"presets":[)" + entry("preset-old", "Old") + "]}");
  write_text(newer, R"({"presets":[)" + entry("preset-new", "New") + "]}");
  write_text(broken, "{");
  write_text(staged, R"({"presets":[]})");
  // The staged copy keeps its real, present-day time and is thus the newest, followed by the
  // broken one at 3000. Staged copies are no candidates and the broken one does not parse, so the
  // backup from second 2000 wins over the one from 1000.
  set_mtime(older, 1000);
  set_mtime(newer, 2000);
  set_mtime(broken, 3000);

  const auto state = read_state(paths(), clock_);
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(ids(*state), (std::vector<std::string>{"preset-new", "preset-default"}));
  EXPECT_TRUE(fs::exists(paths().state_file));
  EXPECT_FALSE(fs::exists(newer));
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(older));
  EXPECT_TRUE(fs::exists(broken));
}

TEST_F(PresetsFile, LeftoverBackupWithAnUnreadableEntryIsNoCandidate) {
  fs::create_directories(data());
  // In the state file itself the mode `chat` is read with a repair, but in a leftover backup the
  // same entry rules the whole copy out. No file is put in place then, and the result is that of a
  // missing file.
  write_text(data() / ".context-presets.json-backup-1",
             R"({"presets":[)" + entry("preset-a", "A", R"({"mode":"chat"})") + "]}");
  const auto state = read_state(paths(), clock_);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(ids(*state), std::vector<std::string>{"preset-default"});
  EXPECT_FALSE(fs::exists(paths().state_file));
}

TEST_F(PresetsFile, RecoveryRestoresTheNewestCompleteNonStagedCopy) {
  put(R"({"presets":[)" + entry("preset-a", "A", two_documents()) + "]}");
  const fs::path root = paths().materials_root;
  // The live folder lacks m2.txt, so recovery needs a replacement. From newest to oldest, the
  // staged copy (3000) is passed over for its kind, the new backup (2000) lacks m2.txt as well,
  // and the old backup (1000) is restored.
  make_folder(root / "preset-a", {"m1.txt"});
  const fs::path old_backup = root / ".preset-a-backup-swap-1-1-1";
  const fs::path new_backup = root / ".preset-a-backup-swap-1-2-2";
  const fs::path staged = root / ".preset-a-staged-swap-1-3-3";
  make_folder(old_backup, {"m1.txt", "m2.txt"});
  make_folder(new_backup, {"m1.txt"});
  make_folder(staged, {"m1.txt", "m2.txt"});
  // The times are set after the files are in place, because creating a file changes its folder's
  // modification time.
  set_mtime(old_backup, 1000);
  set_mtime(new_backup, 2000);
  set_mtime(staged, 3000);
  make_folder(root / "not-a-sibling", {"x"});

  ASSERT_TRUE(read_state(paths(), clock_).ok());
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"not-a-sibling", "preset-a"}));
  EXPECT_EQ(names_in(root / "preset-a"), (std::vector<std::string>{"m1.txt", "m2.txt"}));
}

TEST_F(PresetsFile, RecoveryLeavesSiblingsOfUnreadableEntriesAndRemovesOrphans) {
  // Without a name this entry is unreadable, yet its id is still enough to protect the folders
  // that carry it from being removed as orphans.
  put(R"({"presets":[)" + std::string(R"({"id":"preset-h","context":{}})") + "," +
      entry("preset-ok", "Ok") + "]}");
  const fs::path root = paths().materials_root;
  const fs::path held = root / ".preset-h-deleted-swap-1-1-1";
  // No entry names preset-gone, so this folder is an orphan. preset-ok lists no documents, so
  // nothing can be missing and its leftover backup goes too, even without a live folder.
  const fs::path orphan = root / ".preset-gone-backup-swap-1-1-2";
  const fs::path done = root / ".preset-ok-backup-swap-1-1-3";
  make_folder(held, {"x"});
  make_folder(orphan, {"x"});
  make_folder(done, {"x"});
  const auto state = read_state(paths(), clock_);
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(fs::exists(held));
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(done));
}

TEST_F(PresetsFile, MissingDocumentsEverywhereAreReportedAndNothingRemoved) {
  put(R"({"presets":[)" + entry("preset-a", "A", two_documents()) + "]}");
  const fs::path root = paths().materials_root;
  // The backup lacks m2.txt, and the staged copy has both files but is not used as a source. Both
  // folders remain and no live folder appears, so the count below is two.
  make_folder(root / ".preset-a-backup-swap-1-1-1", {"m1.txt"});
  make_folder(root / ".preset-a-staged-swap-1-1-2", {"m1.txt", "m2.txt"});
  ASSERT_TRUE(read_state(paths(), clock_).ok());
  EXPECT_EQ(names_in(root).size(), 2u);
  EXPECT_EQ(logged(), std::vector<std::string>{"A context preset is missing documents; keeping its previous copies"});
}

TEST(PresetNames, NormalizeAndUniqueness) {
  EXPECT_EQ(normalize_name("  Notes \t").value(), "Notes");
  EXPECT_EQ(normalize_name(" \u3000 ").error(), "Preset name is required");
  const std::string eighty = std::string(79, 'a') + "\xC3\xA9";  // 80 characters, 81 bytes
  EXPECT_EQ(normalize_name(eighty).value(), eighty);
  EXPECT_EQ(normalize_name(eighty + "b").error(), "Preset names are limited to 80 characters");

  std::vector<StoredContextPreset> presets{default_preset()};
  presets.push_back(StoredContextPreset{false, {}, "1", "preset-1", "Straße", "1"});
  EXPECT_EQ(ensure_unique_name(presets, "default").error(), "A preset with this name already exists");
  EXPECT_EQ(ensure_unique_name(presets, "STRASSE").ok(), true);  // lower-casing, not case folding
  EXPECT_EQ(ensure_unique_name(presets, "straße").error(), "A preset with this name already exists");
  const std::string self = "preset-1";
  // Lower-cased, this equals the preset's own name. Passing its id leaves that preset out of the
  // comparison, so a rename that changes just the case of letters goes through.
  EXPECT_TRUE(ensure_unique_name(presets, "STRAßE", &self).ok());
}

TEST(PresetNames, DuplicateNames) {
  std::vector<StoredContextPreset> presets;
  auto add = [&](std::string name) { presets.push_back(StoredContextPreset{false, {}, "1", "preset-x", name, "1"}); };
  add("Notes");
  EXPECT_EQ(duplicate_name(presets, "Notes"), "Notes copy");
  // The comparison ignores case, so this entry already takes `Notes copy` and the numbering begins
  // at 2.
  add("notes COPY");
  EXPECT_EQ(duplicate_name(presets, "Notes"), "Notes copy 2");
  add("Notes copy 2");
  EXPECT_EQ(duplicate_name(presets, "Notes"), "Notes copy 3");
  const std::string long_name = std::string(74, 'a') + " " + std::string(5, 'b');  // 80 characters
  // Room for the suffix is cut from the base: 80 - 5 leaves 75 characters, 74 letters and a space.
  // The trailing space is dropped before ` copy` is added, which gives 79.
  EXPECT_EQ(duplicate_name(presets, long_name), std::string(74, 'a') + " copy");
  add(std::string(74, 'a') + " copy");
  // ` copy 2` takes 7 characters, so 73 letters remain and the result is exactly 80.
  EXPECT_EQ(duplicate_name(presets, long_name), std::string(73, 'a') + " copy 2");
}

TEST(PresetTimestamps, Table) {
  const time::ManualClock clock;  // 1,700,000,000,000 ms
  const std::string now = "1700000000000";
  struct Case {
    std::string previous;
    std::string expected;
  };
  // The result is the later of the clock's time and the previous stamp plus one, so stamps keep
  // growing even if the clock lags behind them. From 12 comes the clock's time, from 1800000000000
  // comes 1800000000001. One leading plus is accepted, and values beyond 64 bits still count.
  const Case cases[] = {
      {"", now},
      {"abc", now},
      {"+", now},
      {"-5", now},
      {"12", now},
      {"1700000000000", "1700000000001"},
      {"+1800000000000", "1800000000001"},
      {"++1800000000000", now},
      {"99999999999999999999", "100000000000000000000"},
      {"340282366920938463463374607431768211455", "340282366920938463463374607431768211455"},  // max stays
      {"340282366920938463463374607431768211456", now},  // overflow reads as 0
  };
  for (const Case& c : cases) EXPECT_EQ(timestamp_after(c.previous, clock), c.expected) << c.previous;
  EXPECT_EQ(current_timestamp(clock), now);
  const time::ManualClock before(time::WallTime{std::chrono::seconds{-5}});
  EXPECT_EQ(current_timestamp(before), "0");
  // The clock counts as 0 here, so the previous stamp plus one is the later value: 7 + 1 = 8.
  EXPECT_EQ(timestamp_after("7", before), "8");
}

TEST(PresetSummaries, OrderAndFields) {
  ContextPresetsState state;
  auto make = [](std::string id, std::string created, std::string instructions) {
    StoredContextPreset p{false, {}, created, id, id, created};
    p.context.customInstructions = instructions;
    return p;
  };
  // The expected order is the built-in preset first, then creation time as a number, then id. `zz`
  // is no number and sorts before 3, `+3` counts as 3, and the two presets with time 5 swap places
  // because of their ids.
  state.presets = {make("preset-b", "5", ""), make("preset-a", "5", " \n"), make("preset-c", "+3", "x"),
                   make("preset-d", "zz", ""), default_preset()};
  // The summary takes just the number of materials, so blank ones will do. This is preset-b, which
  // ends up at index 4.
  state.presets[0].context.materials.resize(2);
  const auto list = summaries(state);
  std::vector<std::string> order;
  for (const auto& s : list) order.push_back(s.id);
  EXPECT_EQ(order, (std::vector<std::string>{"preset-default", "preset-d", "preset-c", "preset-a", "preset-b"}));
  EXPECT_EQ(json::to_compact(list[4]),
            R"({"createdAt":"5","hasInstructions":false,"id":"preset-b","isBuiltIn":false,"materialCount":2,"name":"preset-b","updatedAt":"5"})");
  EXPECT_FALSE(list[3].hasInstructions);
  EXPECT_TRUE(list[2].hasInstructions);
}

// ---- the effective context

class EffectiveContext : public PresetsFile {
 protected:
  void put_project(std::string_view project, std::string_view json_text) {
    const fs::path file = project_context::context_file_path(data(), project);
    fs::create_directories(file.parent_path());
    write_text(file, json_text);
  }
  Result<ResolvedProjectContext> resolve(std::string_view project) {
    return resolve_project_context(data(), paths(), project);
  }
};

TEST_F(EffectiveContext, SixCases) {
  // Cutting the brace joins both JSON pieces into one context object with mode, instructions and
  // documents. The second entry lacks its context and timestamps, so it is unreadable and serves
  // case 6.
  put(R"({"presets":[)" + entry("preset-a", "A", R"({"mode":"call","customInstructions":"preset text",)" +
                                                    two_documents().substr(1)) +
      "," + R"({"id":"preset-u","name":"U"})" + "]}");
  const fs::path own = project_context::materials_directory(data(), "p");

  // 1. No context file: defaults and the project's own (missing) folder; nothing created.
  {
    const auto resolved = resolve("p").value();
    EXPECT_EQ(resolved.context, ProjectContext::default_context());
    EXPECT_EQ(resolved.documents_directory, own);
    EXPECT_FALSE(fs::exists(own));
    EXPECT_FALSE(fs::exists(data() / "project-context"));
  }
  // 2. Linked and not modified: the preset's context and folder.
  {
    put_project("p", R"({"presetId":"preset-a","presetModified":false})");
    const auto resolved = resolve("p").value();
    EXPECT_EQ(resolved.context.mode, ContextMode::kCall);
    EXPECT_EQ(resolved.context.customInstructions, "preset text");
    EXPECT_EQ(resolved.context.materials.size(), 2u);
    EXPECT_EQ(resolved.context.presetId, "preset-a");
    EXPECT_FALSE(resolved.context.presetModified);
    EXPECT_EQ(resolved.documents_directory, paths().materials_root / "preset-a");
  }
  // 3. Modified: the project's own context, still naming its preset.
  {
    put_project("p", R"({"presetId":"preset-a","presetModified":true,"customInstructions":"mine"})");
    const auto resolved = resolve("p").value();
    EXPECT_EQ(resolved.context.customInstructions, "mine");
    EXPECT_EQ(resolved.context.presetId, "preset-a");
    EXPECT_TRUE(resolved.context.presetModified);
    EXPECT_EQ(resolved.documents_directory, own);
  }
  // 4. Preset deleted: own context without the id; modified only when it has settings of its own.
  {
    put_project("p", R"({"presetId":"preset-gone"})");
    // With nothing but the dead link, dropping the id leaves the plain defaults and the modified
    // flag off. Below, instructions or a job link are each enough to set it.
    auto resolved = resolve("p").value();
    EXPECT_EQ(resolved.context, ProjectContext::default_context());
    put_project("p", R"({"presetId":"preset-gone","customInstructions":"own"})");
    resolved = resolve("p").value();
    EXPECT_FALSE(resolved.context.presetId.has_value());
    EXPECT_TRUE(resolved.context.presetModified);
    put_project("p", R"({"presetId":"preset-gone","job":{"link":"https://x"}})");
    EXPECT_TRUE(resolve("p").value().context.presetModified);
  }
  // 5. Linked to the built-in preset: the defaults and a folder of that name that does not exist.
  {
    put_project("p", R"({"presetId":"preset-default"})");
    const auto resolved = resolve("p").value();
    EXPECT_EQ(resolved.context.presetId, "preset-default");
    EXPECT_EQ(resolved.context.mode, ContextMode::kInterview);
    EXPECT_EQ(resolved.documents_directory, paths().materials_root / "preset-default");
  }
  // 6. The linked id belongs only to an unreadable entry: the own context.
  {
    // An unreadable entry is treated like a deleted preset here: the id is dropped and, because a
    // language is set, the context counts as modified.
    put_project("p", R"({"presetId":"preset-u","language":"de"})");
    const auto resolved = resolve("p").value();
    EXPECT_FALSE(resolved.context.presetId.has_value());
    EXPECT_EQ(resolved.context.language, "de");
    EXPECT_TRUE(resolved.context.presetModified);
    EXPECT_EQ(resolved.documents_directory, own);
  }
  EXPECT_EQ(resolve("bad/id").error(), "Invalid project identifier");
}

TEST_F(EffectiveContext, PresetsFileErrorsFailOnlyLinkedProjects) {
  fs::create_directories(data());
  fs::create_symlink(kStateFileName, paths().state_file);
  // Without a presetId the state of the presets file does not matter. The linked project gets the
  // reader's error unchanged instead of quietly falling back to its own context.
  put_project("own", R"({"customInstructions":"x"})");
  put_project("linked", R"({"presetId":"preset-a"})");
  EXPECT_TRUE(resolve("own").ok());
  EXPECT_EQ(resolve("linked").error(), "Too many levels of symbolic links (os error 40)");
}

}  // namespace
}  // namespace kestro::context::context_presets
