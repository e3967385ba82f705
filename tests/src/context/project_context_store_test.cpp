/*
 * Checks how a project's context gets from disk to memory and back, how it is hashed, how
 * documents are added to it and how the output language is chosen. The fixture supplies a
 * temporary folder, a clock set to a fixed time and a client that records messages, so
 * time-stamped file names and logged texts can be compared exactly. A bad file is either moved
 * aside whole or salvaged field by field; a salvaged context carries a `repaired` flag, which
 * makes the later write keep a backup. The document tests check both the list in memory and the
 * folder on disk.
 */
#include "src/context/project_context_store.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/codec/siphash.h"
#include "src/context/materials_storage.h"
#include "src/telemetry/recording_client.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_folder.h"

namespace kestro::context::project_context {
namespace {

namespace fs = std::filesystem;
using test_support::read_text;
using test_support::write_text;

constexpr std::string_view kProject = "p1";

std::string golden(std::string_view name) {
  return read_text(fs::path(test_support::source_dir()) / "tests/src/context/testdata" / name);
}

// Members are built in declaration order and destroyed in reverse, so `client_` has to stand
// before `installed_`, which takes it in its initializer.
class ContextStore : public ::testing::Test {
 protected:
  fs::path data() const { return folder_.path(); }
  fs::path file() const { return context_file_path(data(), kProject); }
  // The parent folders are made first because a new data folder is empty, and the file sits below
  // it.
  void put(std::string_view text) {
    fs::create_directories(file().parent_path());
    write_text(file(), text);
  }
  // Copies the message texts out of the recorded events, so a whole log can be compared with one
  // vector. It holds everything since the last `client_->clear()`.
  std::vector<std::string> logged() const {
    std::vector<std::string> messages;
    for (const auto& event : client_->events_for("native_callback")) messages.push_back(event.message);
    return messages;
  }
  // Sorted because a directory iterator gives entries in no fixed order. It throws when the
  // context folder does not exist, so a test needs `put` or a write before it.
  std::vector<std::string> folder_entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file().parent_path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  test_support::TempFolder folder_;
  time::ManualClock clock_;  // Unix time 1,700,000,000 s
  std::shared_ptr<telemetry::RecordingClient> client_ = std::make_shared<telemetry::RecordingClient>();
  telemetry::ClientGuard installed_{client_};
};

TEST(ProjectIds, Table) {
  // The length limit is tested from both sides, 64 characters valid and 65 not. The byte pair C3
  // A9 is one accented letter in UTF-8, which shows that letters outside ASCII are refused.
  const std::pair<std::string, bool> cases[] = {
      {"a", true}, {std::string(64, 'a'), true}, {"Ab_9-x", true}, {"", false}, {std::string(65, 'a'), false},
      {"a.b", false}, {"a/b", false}, {"a b", false}, {"\xC3\xA9", false}, {"..", false},
  };
  for (const auto& [id, valid] : cases) {
    EXPECT_EQ(validate_project_id(id).ok(), valid) << id;
    if (!valid) {
      // Refused before any file access: the data folder does not even exist.
      EXPECT_EQ(read_context("/nonexistent/data", id).error(), kInvalidProjectId) << id;
    }
  }
}

TEST_F(ContextStore, NoFileGivesTheDefaultsAndCreatesNothing) {
  const auto context = read_context(data(), kProject, clock_);
  ASSERT_TRUE(context.ok()) << context.error();
  EXPECT_EQ(*context, ProjectContext::default_context());
  // Reading must not create the context folder as a side effect.
  EXPECT_TRUE(fs::is_empty(data()));
  // A path through a file is no context either.
  write_text(data() / kContextFolder, "");
  EXPECT_EQ(read_context(data(), kProject, clock_).value(), ProjectContext::default_context());
}

TEST_F(ContextStore, EmptyObjectWrittenBackIsTheGoldenDefault) {
  put("{}");
  const auto context = read_context(data(), kProject, clock_);
  ASSERT_TRUE(context.ok());
  // The context came from a file without faults, so `repaired` is unset and the write replaces the
  // file without a backup.
  ASSERT_TRUE(write_context(data(), kProject, *context, clock_).ok());
  EXPECT_EQ(read_text(file()), golden("default_context.json"));
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"p1.json"});  // no backup
  EXPECT_TRUE(logged().empty());
}

TEST_F(ContextStore, UnreadableFilesAreMovedAsideOnce) {
  // Covers an empty file, well-formed JSON that is not an object, broken syntax and a byte that is
  // not valid UTF-8. None of them is salvaged: the file is moved aside whole.
  for (std::string_view text : {"", "null", "5", "not json", "[1,2]", "{\"a\":", "\xFF{}"}) {
    // The clock does not advance, so every round yields the same time stamp; a fresh folder keeps
    // the moved files from meeting under one name.
    test_support::TempFolder fresh;
    const fs::path path = context_file_path(fresh.path(), kProject);
    fs::create_directories(path.parent_path());
    write_text(path, text);
    client_->clear();
    const auto context = read_context(fresh.path(), kProject, clock_);
    ASSERT_TRUE(context.ok()) << text;
    EXPECT_EQ(*context, ProjectContext::default_context()) << text;
    // The suffix is the clock in milliseconds: 1,700,000,000 s times 1000.
    const fs::path moved = path.string() + ".corrupt-1700000000000";
    EXPECT_FALSE(fs::exists(path)) << text;
    // The bytes survive the move unchanged, so the user's data can still be recovered by hand.
    EXPECT_EQ(read_text(moved), text);
    ASSERT_EQ(client_->events_for("native_callback").size(), 1u) << text;
    EXPECT_TRUE(client_->events_for("native_callback")[0].message.starts_with(kQuarantined)) << text;
    EXPECT_TRUE(client_->events_for("native_callback")[0].message.ends_with("p1.json.corrupt-1700000000000"));
    // The next read finds no file.
    EXPECT_EQ(read_context(fresh.path(), kProject, clock_).value(), ProjectContext::default_context());
    // Still one event: the second read takes the path for a missing file, which logs nothing.
    EXPECT_EQ(client_->events_for("native_callback").size(), 1u);
  }
}

TEST_F(ContextStore, FilesThatCannotBeExaminedOrReadAreErrorsAndStayInPlace) {
  // A link to itself cannot be examined: that is no missing context.
  fs::create_directories(file().parent_path());
  // The target is relative, so `p1.json` points to `p1.json` in the same folder and resolving it
  // fails with ELOOP, number 40 on Linux.
  fs::create_symlink(file().filename(), file());
  EXPECT_EQ(read_context(data(), kProject, clock_).error(), "Too many levels of symbolic links (os error 40)");
  // Removes the link itself without following it, which frees the name for the folder made next.
  fs::remove(file());
  // A folder in its place cannot be read.
  fs::create_directory(file());
  EXPECT_EQ(read_context(data(), kProject, clock_).error(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(file()));
  // No `.corrupt-` entry has appeared: a file that could not be read says nothing about its
  // content, so it is not moved aside.
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"p1.json"});
}

// Each case stores an object with at least one fault, reads it, and checks the surviving fields,
// the single log message and the untouched file.
TEST_F(ContextStore, SalvageKeepsWhatReadsAndReportsTheRest) {
  const std::string good_material = R"({"id":"m1","fileName":"a","mimeType":"t","localFileName":"m1.txt","sizeBytes":1})";
  // Lacks `localFileName`, which a material cannot do without. A missing `sizeBytes` would be no
  // fault, as `m2` in the table shows.
  const std::string bad_material = R"({"id":"bad","fileName":"b","mimeType":"t"})";
  struct Case {
    std::string_view name;
    std::string text;
    // What must follow `kSalvaged` in the message: the faulty fields, or a count for dropped
    // documents. It is empty when there is a repair but nothing to name.
    std::string report_tail;
    void (*check)(const ProjectContext&);
  };
  const Case cases[] = {
      {"bad mode", R"({"mode":"party","customInstructions":"keep"})", "mode",
       [](const ProjectContext& c) {
         EXPECT_EQ(c.mode, ContextMode::kInterview);
         EXPECT_EQ(c.customInstructions, "keep");
       }},
      {"two of five documents dropped",
       R"({"materials":[)" + good_material + "," + bad_material + "," +
           R"({"id":"m2","fileName":"c","mimeType":"t","localFileName":"m2.txt"},)" + bad_material + "," +
           R"(["m3","d","t","m3.txt"]],"responseLength":"detailed"})",
       "2 of 5 materials",
       [](const ProjectContext& c) {
         // The good entries stand at places 0, 2 and 4 of the stored list and close up to 0, 1 and
         // 2. The last one is in array form, which salvage reads as well.
         ASSERT_EQ(c.materials.size(), 3u);
         EXPECT_EQ(c.materials[0].id, "m1");
         EXPECT_EQ(c.materials[1].id, "m2");
         EXPECT_EQ(c.materials[2].id, "m3");
         EXPECT_EQ(c.responseLength, ResponseLength::kDetailed);
       }},
      {"documents that are a string", R"({"materials":"none","language":7})", "language",
       [](const ProjectContext& c) { EXPECT_TRUE(c.materials.empty()); }},
      {"repeated key: the last value wins", R"({"customInstructions":"a","language":"de","customInstructions":"b"})",
       "",
       [](const ProjectContext& c) {
         // The strict reader refuses a repeated key, so the file goes through salvage and counts
         // as repaired although no field is lost.
         EXPECT_EQ(c.customInstructions, "b");
         EXPECT_EQ(c.language, "de");
       }},
      {"a brief without its version costs the whole job",
       R"({"job":{"link":"l","description":"d","prepared":{"sourceHash":"h","brief":"b"}},"presetId":"preset-x"})",
       "job",
       [](const ProjectContext& c) {
         // The fault lies in `prepared`, yet the readable link and description fall back to their
         // defaults too: salvage works on whole top-level fields here, while the list of documents
         // is handled entry by entry.
         EXPECT_EQ(c.job, JobContext{});
         EXPECT_EQ(c.presetId, "preset-x");
       }},
      {"several faults in file order", R"({"presetModified":1,"mode":3,"x":{"y":1},"customInstructions":[]})",
       "presetModified, mode, customInstructions", [](const ProjectContext&) {}},
  };
  // The last case also shows that an unknown key, `x`, is left out of the report. In the case
  // where `materials` is a string, the list is empty and the report names `language` alone.
  for (const Case& c : cases) {
    // Without this, `logged()` would also hold the messages of earlier cases and the comparison
    // with a single message would fail.
    client_->clear();
    put(c.text);
    const auto context = read_context(data(), kProject, clock_);
    ASSERT_TRUE(context.ok()) << c.name;
    EXPECT_TRUE(context->repaired) << c.name;
    c.check(*context);
    EXPECT_EQ(logged(), std::vector<std::string>{std::string(kSalvaged) + c.report_tail}) << c.name;
    EXPECT_EQ(read_text(file()), c.text) << c.name;  // reading changes nothing
  }
}

TEST_F(ContextStore, RepairedContextIsBackedUpBeforeItIsWritten) {
  const std::string stored = R"({"mode":"party","customInstructions":"keep"})";
  put(stored);
  ProjectContext context = read_context(data(), kProject, clock_).value();
  // Drops the salvage message of the read, so that the one message counted below is the backup's.
  client_->clear();
  ASSERT_TRUE(write_context(data(), kProject, context, clock_).ok());
  EXPECT_EQ(folder_entries(), (std::vector<std::string>{"p1.json", "p1.json.backup-1700000000000"}));
  // The backup holds the text as it was before the repair, including the value `party` that the
  // context in memory no longer has.
  EXPECT_EQ(read_text(file().string() + ".backup-1700000000000"), stored);
  ASSERT_EQ(logged().size(), 1u);
  EXPECT_TRUE(logged()[0].starts_with(kBackedUp)) << logged()[0];
  EXPECT_TRUE(logged()[0].ends_with("p1.json.backup-1700000000000")) << logged()[0];
  const auto again = read_context(data(), kProject, clock_);
  // The write stored a complete, valid context, so reading it again finds nothing to repair.
  EXPECT_FALSE(again->repaired);
  EXPECT_EQ(again->customInstructions, "keep");

  // A repaired context whose file is gone in the meantime is written without a backup.
  fs::remove(file());
  // The first backup has to go too, or the listing below could not show that no backup was made.
  fs::remove(file().string() + ".backup-1700000000000");
  ASSERT_TRUE(write_context(data(), kProject, context, clock_).ok());
  EXPECT_EQ(folder_entries(), std::vector<std::string>{"p1.json"});
}

TEST(ContextHash, DefaultContextVectorAndWhatCounts) {
  // The length 31 is passed because the text starts with a zero byte, where a plain C string would
  // end. The literal is split before `auto` because `a` is a hex digit and would otherwise become
  // part of the escape `\xFF`.
  const std::string bytes("\0\0\0\0\0\0\0\0\xFF" "auto\xFF\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xFF", 31);
  EXPECT_EQ(codec::siphash13(bytes), 0x0797C83D9795F0CBull);
  // The same value as for the raw bytes above. If only this check fails, the way the fields are
  // laid out has changed, not the hash function.
  EXPECT_EQ(context_hash(ProjectContext{}), 0x0797C83D9795F0CBull);

  for (ContextMode mode : {ContextMode::kInterview, ContextMode::kCodingInterview, ContextMode::kQuizTest,
                           ContextMode::kCall}) {
    ProjectContext base;
    base.mode = mode;
    ProjectContext changed = base;
    changed.job.description = "Senior engineer";
    // The job description counts only in interview modes: there the hashes must differ, in the
    // other modes they must be equal.
    EXPECT_EQ(context_hash(changed) != context_hash(base), is_interview_mode(mode)) << int(mode);
    // Starts again from `base`, so the new description cannot hide the effect of the fields set
    // next.
    changed = base;
    changed.presetModified = true;
    changed.presetId = "preset-1";
    changed.job.link = "https://example.com";
    changed.repaired = true;
    // Preset, link and repair flag do not count, so changing them leaves the hash as it was.
    EXPECT_EQ(context_hash(changed), context_hash(base));
  }
  // Fields are framed: moving a byte from one text to the next changes the hash.
  ProjectContext a;
  a.customInstructions = "ab";
  a.language = "c";
  ProjectContext b;
  b.customInstructions = "a";
  b.language = "bc";
  // Joined without framing, both pairs would read `abc` and give the same hash.
  EXPECT_NE(context_hash(a), context_hash(b));
  ProjectContext with_material;
  with_material.materials.push_back({"m", "f", "t", "m.txt", 7});
  ProjectContext other_size = with_material;
  other_size.materials[0].sizeBytes = 8;
  EXPECT_NE(context_hash(with_material), context_hash(other_size));
}

// `size` is stated apart from the text, so the limits can be tested with a few bytes of content.
PreparedMaterial prepared_text(std::string_view text, std::uint64_t size, std::string extension = "txt") {
  return PreparedMaterial{std::string(text), "text/plain", std::move(extension), size};
}

TEST_F(ContextStore, AddingDocumentsChecksCountNameAndTotalFirst) {
  const fs::path documents = materials_directory(data(), kProject);
  ProjectContext context;
  for (int i = 0; i < 5; ++i) context.materials.push_back({"m" + std::to_string(i), "f", "t", "m.txt", 0});
  // The blank name is a fault as well, so this error proves that the count is checked before the
  // name.
  EXPECT_EQ(add_prepared_material_at(data(), context, documents, "   ", prepared_text("x", 1), clock_).error(),
            kTooManyDocuments);
  EXPECT_EQ(kTooManyDocuments, "A project can hold up to 5 documents");

  context.materials.resize(2);
  EXPECT_EQ(add_prepared_material_at(data(), context, documents, " \t", prepared_text("x", 1), clock_).error(),
            kNeedsFileName);
  // 13,000,000 + 13,000,000 + 214,401 is 26,214,401, one byte over the total limit of 26,214,400.
  context.materials[0].sizeBytes = 13'000'000;
  context.materials[1].sizeBytes = 13'000'000;
  EXPECT_EQ(add_prepared_material_at(data(), context, documents, "a.txt", prepared_text("x", 214'401), clock_).error(),
            kTotalTooLarge);
  context.materials[1].sizeBytes = UINT64_MAX;  // a tampered size cannot wrap the sum
  // Plain 64-bit addition would give 13,000,000 + UINT64_MAX + 1 = 13,000,000, which is under the
  // limit.
  EXPECT_EQ(add_prepared_material_at(data(), context, documents, "a.txt", prepared_text("x", 1), clock_).error(),
            kTotalTooLarge);
  EXPECT_EQ(context.materials.size(), 2u);
  // Every refusal so far came before the folder was created.
  EXPECT_FALSE(fs::exists(documents));

  context.materials[1].sizeBytes = 13'000'000;
  // With 214,400 the total is exactly the limit, which is still allowed. The blanks around the
  // name are trimmed.
  const auto added = add_prepared_material_at(data(), context, documents, "  Paper.pdf ",
                                              PreparedMaterial{std::string("%PDF-x"), "application/pdf", "pdf", 214'400},
                                              clock_);
  ASSERT_TRUE(added.ok()) << added.error();
  // The id joins the process id and the clock in nanoseconds, 1,700,000,000 s times 1,000,000,000.
  const std::string id = "material-" + std::to_string(::getpid()) + "-1700000000000000000";
  // The size is the stated 214,400, not the six bytes written, and the extension comes from the
  // prepared material.
  EXPECT_EQ(*added, (ProjectMaterial{id, "Paper.pdf", "application/pdf", id + ".pdf", 214'400}));
  ASSERT_EQ(context.materials.size(), 3u);
  EXPECT_EQ(context.materials.back(), *added);
  EXPECT_EQ(read_text(documents / (id + ".pdf")), "%PDF-x");
}

TEST_F(ContextStore, StoreFailuresLeaveTheContextUnchanged) {
  const fs::path documents = materials_directory(data(), kProject);
  ProjectContext context;
  ASSERT_TRUE(add_prepared_material_at(data(), context, documents, "a.txt", prepared_text("x", 1), clock_).ok());
  // The same nanosecond gives the same name, which the store never replaces.
  const auto again = add_prepared_material_at(data(), context, documents, "b.txt", prepared_text("y", 1), clock_);
  ASSERT_FALSE(again.ok());
  // The document joins the list only after its file is stored, so the failed second call leaves
  // just the first.
  EXPECT_EQ(context.materials.size(), 1u);
  // Outside the document folders nothing is written at all.
  ProjectContext other;
  EXPECT_EQ(add_prepared_material_at(data(), other, data() / "elsewhere", "a.txt", prepared_text("x", 1), clock_).error(),
            materials_storage::kInvalidDestination);
  EXPECT_TRUE(other.materials.empty());
}

TEST_F(ContextStore, MissingDocumentsAndTamperedStoredNames) {
  const fs::path documents = materials_directory(data(), kProject);
  fs::create_directories(documents);
  write_text(documents / "present.txt", "x");
  // A link whose target does not exist. It still counts as present, because the entry itself is
  // there.
  fs::create_symlink("nowhere", documents / "dangling.txt");
  // A real file outside the document folder. The tampered name of document 4 must be reported as
  // missing and the file left alone.
  write_text(data() / "settings.json", "{\"secret\":true}");
  ProjectContext context;
  context.materials = {
      {"1", "present", "t", "present.txt", 1},   {"2", "gone", "t", "gone.txt", 1},
      {"3", "dangling", "t", "dangling.txt", 1}, {"4", "tampered", "t", "../../settings.json", 1},
      {"5", "dot", "t", "..", 1},                {"6", "empty", "t", "", 1},
      {"7", "latin1", "t", "\xE9.txt", 1},
  };
  EXPECT_EQ(missing_materials(context, documents),
            (std::vector<MissingMaterial>{{"2", "gone"}, {"4", "tampered"}, {"5", "dot"}, {"6", "empty"}, {"7", "latin1"}}));
  EXPECT_EQ(read_text(data() / "settings.json"), "{\"secret\":true}");
  // Names that could lead out of the folder or are no plain file name. The last has an explicit
  // length of 3, since the view would otherwise end at the zero byte.
  const std::string_view refused[] = {"../../settings.json", "/etc/passwd", "a/b", ".", "..", "", "\xE9",
                                     std::string_view("a\0b", 3)};
  for (std::string_view name : refused) {
    EXPECT_FALSE(material_path(documents, name).has_value()) << name;
  }
  EXPECT_EQ(material_path(documents, "material-1-2.pdf"), documents / "material-1-2.pdf");
  EXPECT_FALSE(material_file_missing(documents / "dangling.txt"));
  // `present.txt` is a file, so nothing can lie below it; such a path counts as missing, not as an
  // error.
  EXPECT_TRUE(material_file_missing(documents / "present.txt" / "below"));
}

TEST(OutputLanguage, FromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::string_view language;
    std::string expected;
  };
  // `LANGUAGE` comes first and gives its first entry, and an empty value is passed over. `LC_ALL`
  // and `LC_MESSAGES` each beat `LANG`. `C` and `POSIX` mean `en` and end the search:
  // `LC_ALL=POSIX` hides `LANG=de_DE`. Encoding and `@` suffix are cut off, so `sr_RS@latin`
  // becomes `sr-RS`. Only the exact word `auto` consults the environment; other values are
  // returned as they are.
  const Case cases[] = {
      {{{"LANG", "de_DE.UTF-8"}}, "auto", "de-DE"},
      {{{"LANG", "ru_RU"}}, "auto", "ru-RU"},
      {{{"LANG", "sr_RS@latin"}}, "auto", "sr-RS"},
      {{{"LANGUAGE", "fr:de"}, {"LANG", "en_US.UTF-8"}}, "auto", "fr"},
      {{{"LANGUAGE", ""}, {"LC_ALL", "pt_BR.UTF-8"}, {"LANG", "en_US"}}, "auto", "pt-BR"},
      {{{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "en_US"}}, "auto", "ja-JP"},
      {{{"LANG", "C"}}, "auto", "en"},
      {{{"LANG", "C.UTF-8"}}, "auto", "en"},
      {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE"}}, "auto", "en"},
      {{}, "auto", "en"},
      {{{"LANG", "de_DE"}}, "Auto", "Auto"},
      {{{"LANG", "de_DE"}}, "ru", "ru"},
      {{{"LANG", "de_DE"}}, "whatever", "whatever"},
  };
  for (const Case& c : cases) {
    // Stands in for `getenv`: null means unset, which differs from set but empty. The returned
    // pointer belongs to the map in `c`, which outlives the call.
    const Environment environment = [&c](const char* name) -> const char* {
      const auto found = c.environment.find(name);
      return found == c.environment.end() ? nullptr : found->second.c_str();
    };
    EXPECT_EQ(resolved_output_language(c.language, environment), c.expected) << c.language;
  }
}

}  // namespace
}  // namespace kestro::context::project_context
