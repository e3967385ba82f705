/*
 * Repairs stored notes in place: repair_notes runs both repairs on each note and merges their
 * results into one changed flag.
 */
#include "src/storage/sessions/legacy_projects.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text/unicode.h"

namespace kestro::storage {

bool repair_title_heading(StoredNote& note) {
  const std::string_view text = note.text;
  const std::size_t line_end = text.find('\n');
  const std::string_view line = text::trim(text.substr(0, line_end));
  const std::size_t hashes = line.find_first_not_of('#');
  // A line of nothing but '#' counts its whole length as the level; an empty line gives 0 and is
  // left alone.
  const std::size_t level = hashes == std::string_view::npos ? line.size() : hashes;
  if (level < 1 || level > 6) return false;
  if (text::trim(line.substr(level)) != text::trim(note.title)) return false;
  if (line_end == std::string_view::npos) {
    note.text.clear();
    return true;
  }
  // For the title "Plan" and the text "# Plan\n\nBody", line_end is 6 and body stops at 8, leaving
  // "Body".
  std::size_t body = line_end + 1;
  while (body < text.size() && text[body] == '\n') ++body;
  note.text.erase(0, body);
  return true;
}

bool repair_capture_times(StoredNote& note) {
  if (note.capture_session_timestamps.size() >= note.capture_session_starts.size()) return false;
  // With three starts and one time, the first time stays, the second is empty and the third
  // becomes updated_at.
  note.capture_session_timestamps.resize(note.capture_session_starts.size());
  note.capture_session_timestamps.back() = note.updated_at;
  return true;
}

bool repair_notes(ProjectsState& projects) {
  bool changed = false;
  for (auto& project : projects.projects) {
    for (auto& note : project.notes) {
      // Both run on every note, whatever the first did.
      const bool heading = repair_title_heading(note);
      const bool times = repair_capture_times(note);
      changed = changed || heading || times;
    }
  }
  return changed;
}

}  // namespace kestro::storage
