// Feeds arbitrary bytes to the readers of the sessions model: the sessions document, a batch of
// mutation messages and the older projects file. Whatever a reader accepts must come back equal
// from each of its written forms, and the parsed-value reader must agree with the text reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "src/storage/sessions/legacy_projects.h"
#include "src/storage/sessions/session_mutations.h"
#include "src/storage/sessions/sessions_document.h"

namespace {

namespace json = kestro::json;
namespace storage = kestro::storage;

void check(bool ok) {
  if (!ok) std::abort();
}

// Compact, pretty and value forms all read back to the same record, and writing is stable.
template <class T>
void check_round_trip(const T& record) {
  const std::string compact = json::to_compact(record);
  auto from_compact = json::from_text<T>(compact);
  check(from_compact.ok() && *from_compact == record);
  check(json::to_compact(*from_compact) == compact);
  auto from_pretty = json::from_text<T>(json::to_pretty(record));
  check(from_pretty.ok() && *from_pretty == record);
  auto from_value = json::from_value<T>(json::to_value(record));
  check(from_value.ok() && *from_value == record);
}

// The text reader and the parsed-value reader accept the same inputs and read the same record
// (the strict parser refuses repeated keys, the one thing only the text reader can see).
template <class T>
void check_reader(std::string_view text, const kestro::Result<json::Value>& parsed) {
  auto record = json::from_text<T>(text);
  if (record.ok()) {
    check_round_trip(*record);
  } else {
    check(!record.error().empty());
  }
  if (parsed.ok()) {
    auto from_value = json::from_value<T>(*parsed);
    check(from_value.ok() == record.ok());
    if (from_value.ok()) check(*from_value == *record);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = json::parse(text);

  check_reader<storage::SessionsState>(text, parsed);
  check_reader<std::vector<storage::SessionsMutation>>(text, parsed);
  check_reader<storage::ProjectsState>(text, parsed);

  // The repairs keep a file writable and readable.
  auto projects = json::from_text<storage::ProjectsState>(text);
  if (projects.ok()) {
    storage::repair_notes(*projects);
    for (const auto& project : projects->projects) {
      for (const auto& note : project.notes) {
        check(note.capture_session_timestamps.size() >= note.capture_session_starts.size());
      }
    }
    check_round_trip(*projects);
  }
  return 0;
}
