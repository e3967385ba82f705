// The records of `projects.json`, where notes lived before `sessions.json`: a list of projects,
// each with its notes. The file is read once, while no `sessions.json` exists, repaired, and
// converted into sessions.
//
// Reading skips undeclared keys and accepts the older names `activeCardByProject` and `cards`;
// an older name next to its current one is a duplicate of the current one. Writing uses the
// current names, in declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace kestro::storage {

struct StoredNote {
  // Where each capture begins in `text`, in UTF-16 code units.
  std::vector<std::uint64_t> capture_session_starts;
  // The time of each capture, index for index with the starts.
  std::vector<std::string> capture_session_timestamps;
  std::string id;
  bool read_only = false;
  std::string title;
  std::string text;
  std::string updated_at;

  friend bool operator==(const StoredNote&, const StoredNote&) = default;

  static constexpr auto describe() {
    using N = StoredNote;
    return json::record("StoredNote",
                        json::field(&N::capture_session_starts, "captureSessionStarts").optional(),
                        json::field(&N::capture_session_timestamps, "captureSessionTimestamps")
                            .optional(),
                        json::field(&N::id, "id"), json::field(&N::read_only, "readOnly").optional(),
                        json::field(&N::title, "title"), json::field(&N::text, "text"),
                        json::field(&N::updated_at, "updatedAt"));
  }
};

struct StoredProject {
  std::string id;
  std::string name;
  std::vector<StoredNote> notes;
  std::string updated_at;

  friend bool operator==(const StoredProject&, const StoredProject&) = default;

  static constexpr auto describe() {
    using P = StoredProject;
    return json::record("StoredProject", json::field(&P::id, "id"), json::field(&P::name, "name"),
                        json::field(&P::notes, "notes").alias("cards"),
                        json::field(&P::updated_at, "updatedAt"));
  }
};

struct ProjectsState {
  // Project id to the id of that project's active note, in the file's order.
  json::OrderedMap<std::string> active_note_by_project;
  std::optional<std::string> active_project_id;
  std::vector<StoredProject> projects;
  std::vector<std::string> seeded_project_ids;

  friend bool operator==(const ProjectsState&, const ProjectsState&) = default;

  static constexpr auto describe() {
    using S = ProjectsState;
    return json::record("ProjectsState",
                        json::field(&S::active_note_by_project, "activeNoteByProject")
                            .alias("activeCardByProject"),
                        json::field(&S::active_project_id, "activeProjectId"),
                        json::field(&S::projects, "projects"),
                        json::field(&S::seeded_project_ids, "seededProjectIds").optional());
  }
};

// Older versions repeated a note's title as a Markdown heading on the text's first line: a first
// line (trimmed) of one to six '#' followed by the title (both trimmed) is removed, together with
// the line feeds after it. Returns whether the text changed.
bool repair_title_heading(StoredNote& note);

// A note with fewer capture times than capture starts gets empty times up to the number of starts,
// the last of them set to the note's `updatedAt`. Returns whether the list changed.
bool repair_capture_times(StoredNote& note);

// Both repairs, in that order, on every note of every project. Returns whether any note changed.
bool repair_notes(ProjectsState& projects);

}  // namespace kestro::storage
