// Files and documents for the sessions store's tests: a private folder per test, whole-file
// reads and writes, and small sessions.
#pragma once

#include <filesystem>
#include <fstream>
#include <ostream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "src/storage/sessions/sessions_document.h"
#include "tests/support/temp_folder.h"

namespace kestro::storage {

// Test failures show documents and sessions as their JSON.
inline void PrintTo(const SessionsState& state, std::ostream* out) { *out << json::to_compact(state); }
inline void PrintTo(const StoredSession& session, std::ostream* out) { *out << json::to_compact(session); }

}  // namespace kestro::storage

namespace kestro::storage::testing {

using test_support::read_text;
using test_support::TempFolder;
using test_support::write_text;

inline void append_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// The lines of a text, each without its line feed; a last piece without one is left out.
inline std::vector<std::string> whole_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string_view::npos; start = end + 1) {
    lines.emplace_back(text.substr(start, end - start));
  }
  return lines;
}

inline StoredSession session(std::string id, std::string text = "note",
                             std::string updated_at = "2024-03-01T12:00:00Z") {
  StoredSession s;
  s.id = std::move(id);
  s.title = "Title " + s.id;
  s.text = std::move(text);
  s.created_at = updated_at;
  s.updated_at = std::move(updated_at);
  return s;
}

inline SessionsState document(std::vector<StoredSession> sessions) {
  SessionsState state;
  state.order_initialized = true;
  state.sessions = std::move(sessions);
  if (!state.sessions.empty()) state.active_session_id = state.sessions.front().id;
  return state;
}

}  // namespace kestro::storage::testing
