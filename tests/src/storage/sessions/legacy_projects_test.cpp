/*
 * Checks how saved projects are read from JSON and how their notes are then repaired. Reading
 * accepts activeCardByProject and cards in place of activeNoteByProject and notes, fills in absent
 * optional members, and refuses broken input with an error that names the path. The repairs work
 * in place on a note: one takes a title heading out of the text, the other fills in missing
 * capture times, and repair_notes applies both to a whole ProjectsState. Each returns whether it
 * changed something, so a second run over repaired notes gives false.
 */
#include "src/storage/sessions/legacy_projects.h"

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/src/storage/sessions/read_result.h"

namespace kestro::storage {
namespace {

using testing::read_outcome;
using testing::without_position;

// The input mixes both sets of names: p1 uses cards, p2 uses notes. color, pinned and theme are
// unknown members, which are accepted and then lost when the state is written.
TEST(ProjectsState, OlderNamesAreReadAndWrittenWithCurrentNames) {
  auto projects = json::from_text<ProjectsState>(R"({
    "activeCardByProject": {"p2": "n3", "p1": "n1"},
    "projects": [
      {"id": "p1", "name": "One", "updatedAt": "u1", "color": "red",
       "cards": [{"id": "n1", "title": "A", "text": "a", "updatedAt": "t1"}]},
      {"id": "p2", "name": "Two", "updatedAt": "u2", "notes": [
        {"id": "n3", "title": "C", "text": "c", "updatedAt": "t3", "readOnly": true,
         "captureSessionStarts": [0, 4], "captureSessionTimestamps": ["x", "y"], "pinned": 1}]}
    ],
    "theme": "dark"
  })");
  ASSERT_TRUE(projects.ok()) << projects.error();
  EXPECT_FALSE(projects->active_project_id.has_value());
  EXPECT_TRUE(projects->seeded_project_ids.empty());
  ASSERT_EQ(projects->projects.size(), 2u);
  const StoredNote& plain = projects->projects[0].notes.at(0);
  EXPECT_FALSE(plain.read_only);
  EXPECT_TRUE(plain.capture_session_starts.empty());
  EXPECT_TRUE(plain.capture_session_timestamps.empty());

  // Members left out of the input are written with their defaults: null, false or an empty list.
  // The map keeps the order it was read in, p2 before p1, while the members of a note come out in
  // a fixed order whatever the input had.
  EXPECT_EQ(json::to_pretty(*projects), R"({
  "activeNoteByProject": {
    "p2": "n3",
    "p1": "n1"
  },
  "activeProjectId": null,
  "projects": [
    {
      "id": "p1",
      "name": "One",
      "notes": [
        {
          "captureSessionStarts": [],
          "captureSessionTimestamps": [],
          "id": "n1",
          "readOnly": false,
          "title": "A",
          "text": "a",
          "updatedAt": "t1"
        }
      ],
      "updatedAt": "u1"
    },
    {
      "id": "p2",
      "name": "Two",
      "notes": [
        {
          "captureSessionStarts": [
            0,
            4
          ],
          "captureSessionTimestamps": [
            "x",
            "y"
          ],
          "id": "n3",
          "readOnly": true,
          "title": "C",
          "text": "c",
          "updatedAt": "t3"
        }
      ],
      "updatedAt": "u2"
    }
  ],
  "seededProjectIds": []
})");
}

TEST(ProjectsState, RefusedFiles) {
  struct Case {
    std::string_view name;
    std::string input;
    std::string_view error;  // without the text position
  };
  const std::string note = R"({"id":"n","title":"t","text":"x","updatedAt":"u"})";
  // Both spellings fill one field, so cards after notes is a duplicate even though both lists are
  // empty, and the error uses the current name.
  const Case cases[] = {
      {"cards next to notes",
       R"({"activeNoteByProject":{},"projects":[{"id":"p","name":"n","updatedAt":"u","notes":[],"cards":[]}]})",
       "projects[0]: duplicate field `notes`"},
      {"both active-note maps", R"({"activeNoteByProject":{},"activeCardByProject":{},"projects":[]})",
       "duplicate field `activeNoteByProject`"},
      {"no projects", R"({"activeNoteByProject":{}})", "missing field `projects`"},
      {"no active-note map", R"({"projects":[]})", "missing field `activeNoteByProject`"},
      {"project without notes", R"({"activeNoteByProject":{},"projects":[{"id":"p","name":"n","updatedAt":"u"}]})",
       "projects[0]: missing field `notes`"},
      {"project without name", R"({"activeNoteByProject":{},"projects":[{"id":"p","notes":[],"updatedAt":"u"}]})",
       "projects[0]: missing field `name`"},
      {"note without title", R"({"activeNoteByProject":{},"projects":[{"id":"p","name":"n","updatedAt":"u","notes":[{"id":"n","text":"x","updatedAt":"u"}]}]})",
       "projects[0].notes[0]: missing field `title`"},
      {"negative capture start",
       R"({"activeNoteByProject":{},"projects":[{"id":"p","name":"n","updatedAt":"u","notes":[{"id":"n","title":"t","text":"x","updatedAt":"u","captureSessionStarts":[-3]}]}]})",
       "projects[0].notes[0].captureSessionStarts[0]: invalid value: integer `-3`, expected u64"},
      {"active note not a text", R"({"activeNoteByProject":{"p":1},"projects":[]})",
       "activeNoteByProject.p: invalid type: integer `1`, expected a string"},
      {"active project a number", R"({"activeNoteByProject":{},"activeProjectId":1,"projects":[]})",
       "activeProjectId: invalid type: integer `1`, expected a string"},
      {"not an object", "[]", "invalid length 0, expected struct ProjectsState with 4 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(without_position(read_outcome<ProjectsState>(c.input)), c.error) << c.name;
  }
  // Control case: with the required members present and a null activeProjectId the same shape is
  // accepted, so the refusals above come from what each case changes.
  auto fine = json::from_text<ProjectsState>(
      R"({"activeNoteByProject":{},"activeProjectId":null,"projects":[{"id":"p","name":"n","updatedAt":"u","notes":[)" +
      note + "]}]}");
  ASSERT_TRUE(fine.ok()) << fine.error();
}

// updated_at is fixed because repair_capture_times copies it into the last missing time, and the
// tests compare with this exact text.
StoredNote note_with(std::string title, std::string text) {
  StoredNote note;
  note.id = "n";
  note.title = std::move(title);
  note.text = std::move(text);
  note.updated_at = "2024-01-01T00:00:00Z";
  return note;
}

TEST(LegacyRepairs, TitleHeading) {
  struct Case {
    std::string_view name;
    std::string title;
    std::string text;
    std::string repaired;  // the text afterwards
  };
  // The first line goes when, trimmed, it is one to six hashes followed by the trimmed title; the
  // line feeds after it go too. For "  ##   Notes  \n\n  Body" and title "  Notes " both sides
  // give Notes, the line and two line feeds are cut, and the body keeps its two leading spaces. An
  // empty first line has no hash, so a heading below it is left.
  const Case cases[] = {
      {"level two heading, blank line, body", "Notes", "## Notes\n\nBody\nmore", "Body\nmore"},
      {"level one, no space", "Notes", "#Notes\nBody", "Body"},
      {"level six", "Notes", "###### Notes\nBody", "Body"},
      {"level seven stays", "Notes", "####### Notes\n\nBody", "####### Notes\n\nBody"},
      {"another title stays", "Notes", "## Other\n\nBody", "## Other\n\nBody"},
      {"no hash stays", "Notes", "Notes\nBody", "Notes\nBody"},
      {"only the heading", "Notes", "# Notes", ""},
      {"heading and line feeds only", "Notes", "# Notes\n\n\n", ""},
      {"spaces around line and title", "  Notes ", "  ##   Notes  \n\n  Body", "  Body"},
      {"Unicode white space trimmed", "Notes", "##\xC2\xA0Notes\xE2\x80\x83\nBody", "Body"},
      {"empty first line stays", "Notes", "\n## Notes\nBody", "\n## Notes\nBody"},
      {"hash inside the title", "C# tips", "# C# tips\nBody", "Body"},
      {"heading of an empty title", "", "##\nBody", "Body"},
  };
  for (const auto& c : cases) {
    StoredNote note = note_with(c.title, c.text);
    const bool changed = repair_title_heading(note);
    EXPECT_EQ(note.text, c.repaired) << c.name;
    EXPECT_EQ(changed, c.repaired != c.text) << c.name;
  }
}

TEST(LegacyRepairs, CaptureTimes) {
  struct Case {
    std::string_view name;
    std::vector<std::uint64_t> starts;
    std::vector<std::string> times;
    std::vector<std::string> repaired;
  };
  const std::string updated = "2024-01-01T00:00:00Z";
  // Missing times are added up to the number of starts: empty texts, except the last, which gets
  // updated_at. With starts 0, 5, 9 and the one time t0, two are missing, so the result is t0,
  // empty, updated. Surplus times are kept.
  const Case cases[] = {
      {"three starts, one time", {0, 5, 9}, {"t0"}, {"t0", "", updated}},
      {"two starts, no time", {0, 5}, {}, {"", updated}},
      {"as many times as starts", {0, 5}, {"t0", "t1"}, {"t0", "t1"}},
      {"more times than starts", {0}, {"t0", "t1"}, {"t0", "t1"}},
      {"no captures", {}, {}, {}},
  };
  for (const auto& c : cases) {
    StoredNote note = note_with("T", "x");
    note.capture_session_starts = c.starts;
    note.capture_session_timestamps = c.times;
    const bool changed = repair_capture_times(note);
    EXPECT_EQ(note.capture_session_timestamps, c.repaired) << c.name;
    EXPECT_EQ(changed, c.repaired != c.times) << c.name;
  }
}

TEST(LegacyRepairs, EveryNoteOfEveryProject) {
  ProjectsState projects;
  StoredProject first{"p1", "One", {note_with("A", "a"), note_with("B", "# B\nb")}, "u"};
  StoredNote both = note_with("C", "### C\n\nc");
  // One start without a time, next to a title heading, so this note needs both repairs and neither
  // may hide the other.
  both.capture_session_starts = {0};
  StoredProject second{"p2", "Two", {both}, "u"};
  projects.projects = {first, second};

  // One changed note is enough for true, yet the walk must go on: stopping at the first change
  // would leave the heading in p2.
  EXPECT_TRUE(repair_notes(projects));
  EXPECT_EQ(projects.projects[0].notes[0].text, "a");
  EXPECT_EQ(projects.projects[0].notes[1].text, "b");
  EXPECT_EQ(projects.projects[1].notes[0].text, "c");
  EXPECT_EQ(projects.projects[1].notes[0].capture_session_timestamps,
            std::vector<std::string>{"2024-01-01T00:00:00Z"});
  // Nothing left to repair.
  EXPECT_FALSE(repair_notes(projects));
}

}  // namespace
}  // namespace kestro::storage
