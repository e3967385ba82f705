// One-time repairs of sessions written by older versions: the answer sources of captures filled in
// from the performance log, and Listen captures that older versions split into several folded
// back into one.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/whole_file.h"
#include "base/text/utf8.h"
#include "base/time/rfc3339.h"
#include "src/names/names.h"
#include "src/storage/local_storage.h"
#include "src/storage/sessions/sessions.h"

namespace kestro::storage {
namespace {

// A logged analysis counts for a capture only this close to the capture's time.
constexpr std::uint64_t kBackfillWindowMs = 5000;

// The pointer leads into `line`, so it is valid only while that object stays alive and unchanged.
// A missing key and a value that is not text both give null, so callers handle one case.
const std::string* text_member(const json::Value& line, std::string_view key) {
  auto found = line.find(key);
  if (found == line.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

bool member_is(const json::Value& line, std::string_view key, std::string_view expected) {
  const std::string* text = text_member(line, key);
  return text != nullptr && *text == expected;
}

// |a - b| without overflow.
std::uint64_t distance(std::int64_t a, std::int64_t b) {
  // Unsigned subtraction wraps modulo 2^64, so the larger minus the smaller is exact even where
  // the signed difference would not fit: for the largest int64 and -1 it gives 2^63.
  const auto ua = static_cast<std::uint64_t>(a);
  const auto ub = static_cast<std::uint64_t>(b);
  return a >= b ? ua - ub : ub - ua;
}

// The capture's time in Unix milliseconds, when its time stamp reads as RFC 3339.
std::optional<std::int64_t> capture_time(const StoredSession& session, std::size_t capture) {
  // The lists of a session run in parallel but may differ in length, so a capture can lack a time
  // stamp; it then counts as one without a readable time.
  if (capture >= session.capture_session_timestamps.size()) return std::nullopt;
  auto time = time::parse_rfc3339(session.capture_session_timestamps[capture]);
  if (!time.ok()) return std::nullopt;
  return time->unix_ms();
}

// An empty kind takes whatever was logged. The general capture kind gives way only to select or
// screen, and a kind that is already more specific stays. A list that is too short grows first,
// and its new empty slot is then filled by the same rule.
void refine_kind(StoredSession& session, std::size_t capture, const std::string& logged_kind) {
  if (capture >= session.capture_session_kinds.size()) {
    session.capture_session_kinds.resize(capture + 1);
  }
  std::string& kind = session.capture_session_kinds[capture];
  if (kind.empty() ||
      (kind == kCaptureKindCapture &&
       (logged_kind == kCaptureKindSelect || logged_kind == kCaptureKindScreen))) {
    kind = logged_kind;
  }
}

class Backfill {
 public:
  explicit Backfill(const std::vector<LoggedAnalysisSource>& logged) : logged_(logged) {}

  // The closest unused analysis to `time` within the window (with `source` when one is
  // required), marked used.
  const LoggedAnalysisSource* take_closest(std::int64_t time, const StoredAnalysisSource* source) {
    const LoggedAnalysisSource* best = nullptr;
    std::uint64_t best_distance = 0;
    for (const LoggedAnalysisSource& entry : logged_) {
      // Use is tracked by operation id, so once one entry is taken, other entries of the same
      // operation are passed over too.
      if (used_.contains(entry.operation_id)) continue;
      if (source != nullptr && !(entry.source == *source)) continue;
      const std::uint64_t d = distance(entry.unix_ms, time);
      // The strict comparison keeps the first of two equally close entries: with entries at 1000
      // and 3000 and a capture at 2000, the one listed first wins.
      if (best == nullptr || d < best_distance) {
        best = &entry;
        best_distance = d;
      }
    }
    // If even the closest entry lies outside the window, no other can lie inside it. A distance of
    // exactly 5000 ms still counts. An entry refused here is not marked, so another capture can
    // take it.
    if (best == nullptr || best_distance > kBackfillWindowMs) return nullptr;
    used_.insert(best->operation_id);
    return best;
  }

 private:
  // Held by reference, and take_closest returns pointers into it, so the list must outlive this
  // object and stay unchanged meanwhile.
  const std::vector<LoggedAnalysisSource>& logged_;
  std::set<std::string> used_;
};

// The result has exactly one entry per kept index. An index past the end of a shorter list gives a
// default value: two entries with kept 0, 2, 3 become the first entry and two defaults.
template <class T>
std::vector<T> kept_entries(const std::vector<T>& list, const std::vector<std::size_t>& kept) {
  std::vector<T> out;
  out.reserve(kept.size());
  for (std::size_t index : kept) out.push_back(index < list.size() ? list[index] : T{});
  return out;
}

}  // namespace

// Joins two sorts of log lines by operation id: successful requests supply model and provider,
// analyses supply time and kind. A log that cannot be read or is not UTF-8 gives an empty list,
// and a line that does not parse as an object is passed over.
std::vector<LoggedAnalysisSource> performance_analysis_sources(const SessionsContext& context) {
  // A log its writer kept is at most a little over its limit; one far larger is no log of ours.
  auto text = read_whole_file(context.data_directory / names::kPerformanceLogFile, 2 * names::kPerformanceLogLimit);
  if (!text.ok() || !text::is_valid_utf8(*text)) return {};
  std::vector<json::Value> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // The last line may lack a line feed. `npos + 1` would wrap to 0 and read the same text
    // forever, hence the separate case.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto parsed = json::parse(line);
    if (parsed.ok() && parsed->is_object()) lines.push_back(std::move(parsed).value());
  }

  // Requests are gathered from the whole log first, so an analysis finds its request whichever of
  // the two lines comes first. Of several successful requests with one id, the last counts.
  std::map<std::string, StoredAnalysisSource> sources;
  for (const json::Value& line : lines) {
    if (!member_is(line, "eventType", "ai_request") || !member_is(line, "outcome", "success")) continue;
    const std::string* operation = text_member(line, "operationId");
    const std::string* model = text_member(line, "requestedModel");
    const std::string* provider = text_member(line, "provider");
    if (operation == nullptr || model == nullptr || provider == nullptr) continue;
    sources.insert_or_assign(*operation, StoredAnalysisSource{*model, *provider});
  }

  std::vector<LoggedAnalysisSource> entries;
  for (const json::Value& line : lines) {
    const bool voice = member_is(line, "eventType", "voice_analysis");
    if (!voice && !member_is(line, "eventType", "capture_analysis")) continue;
    if (!member_is(line, "status", "ok")) continue;
    const std::string* operation = text_member(line, "operationId");
    if (operation == nullptr) continue;
    auto source = sources.find(*operation);
    if (source == sources.end()) continue;
    auto time = line.find("timestampUnixMs");
    if (time == line.end()) continue;
    std::int64_t unix_ms = 0;
    if (time->is_number_unsigned()) {
      const auto value = time->get<std::uint64_t>();
      // A value above the int64 maximum would turn negative in the cast below, so its line is
      // dropped.
      if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) continue;
      unix_ms = static_cast<std::int64_t>(value);
    } else if (time->is_number_integer()) {
      unix_ms = time->get<std::int64_t>();
    } else {
      continue;
    }
    std::string kind(kCaptureKindListen);
    if (!voice) {
      // A missing or unknown mode falls back to the general capture kind, the one refine_kind lets
      // a more specific kind replace.
      const std::string* mode = text_member(line, "captureMode");
      if (mode != nullptr && (*mode == "screen" || *mode == "screenInstant")) {
        kind = kCaptureKindScreen;
      } else if (mode != nullptr && *mode == "selection") {
        kind = kCaptureKindSelect;
      } else {
        kind = kCaptureKindCapture;
      }
    }
    entries.push_back({std::move(kind), *operation, source->second, unix_ms});
  }
  // Entries with equal times keep their log order, and take_closest then prefers the one logged
  // first.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.unix_ms < b.unix_ms; });
  return entries;
}

// Both passes share one Backfill, so an analysis serves at most one capture across all sessions.
// Captures choose in list order: with one analysis at 12000 and captures at 10000 and 12000, both
// without a source, the first takes it.
void backfill_session_analysis_metadata(std::vector<StoredSession>& sessions,
                                        const std::vector<LoggedAnalysisSource>& logged) {
  Backfill backfill(logged);
  // First the captures that know their source claim the analyses of that source, so that the
  // second pass cannot hand those analyses to captures without one.
  for (StoredSession& session : sessions) {
    for (std::size_t i = 0; i < session.capture_session_starts.size(); ++i) {
      if (i >= session.capture_session_sources.size() || !session.capture_session_sources[i]) continue;
      const std::optional<std::int64_t> time = capture_time(session, i);
      if (!time) continue;
      const StoredAnalysisSource source = *session.capture_session_sources[i];
      if (const LoggedAnalysisSource* entry = backfill.take_closest(*time, &source)) {
        refine_kind(session, i, entry->kind);
      }
    }
  }
  for (StoredSession& session : sessions) {
    for (std::size_t i = 0; i < session.capture_session_starts.size(); ++i) {
      if (i < session.capture_session_sources.size() && session.capture_session_sources[i]) continue;
      const std::optional<std::int64_t> time = capture_time(session, i);
      if (!time) continue;
      const LoggedAnalysisSource* entry = backfill.take_closest(*time, nullptr);
      if (entry == nullptr) continue;
      // Slots added before `i` stay empty, so earlier captures that found no analysis still have
      // no source.
      if (i >= session.capture_session_sources.size()) session.capture_session_sources.resize(i + 1);
      session.capture_session_sources[i] = entry->source;
      refine_kind(session, i, entry->kind);
    }
  }
}

// Only sessions named in `padded` are touched. Each run of neighbouring Listen captures shrinks to
// its first: the kinds Listen, Listen, Screen, Listen keep the indexes 0, 2 and 3.
bool collapse_legacy_listen_capture_sessions(std::vector<StoredSession>& sessions,
                                             const std::set<std::string>& padded) {
  bool changed = false;
  for (StoredSession& s : sessions) {
    if (!padded.contains(s.id)) continue;
    auto kind = [&s](std::size_t i) -> std::string_view {
      return i < s.capture_session_kinds.size() ? std::string_view(s.capture_session_kinds[i]) : "";
    };
    std::vector<std::size_t> kept;
    for (std::size_t i = 0; i < s.capture_session_starts.size(); ++i) {
      if (kind(i) == kCaptureKindListen && !kept.empty() && kind(kept.back()) == kCaptureKindListen) {
        continue;
      }
      kept.push_back(i);
    }
    // With nothing to drop the session is left as it is, including lists shorter than the starts,
    // which kept_entries would fill up.
    if (kept.size() == s.capture_session_starts.size()) continue;
    // The text stays: a dropped capture's text now belongs to the kept capture before it.
    s.capture_session_starts = kept_entries(s.capture_session_starts, kept);
    // Every list of per-capture values must go through the same indexes; one left out would no
    // longer line up with the starts.
    s.capture_session_timestamps = kept_entries(s.capture_session_timestamps, kept);
    s.capture_session_sources = kept_entries(s.capture_session_sources, kept);
    s.capture_session_kinds = kept_entries(s.capture_session_kinds, kept);
    s.capture_session_quizzes = kept_entries(s.capture_session_quizzes, kept);
    s.capture_session_questions = kept_entries(s.capture_session_questions, kept);
    s.capture_session_response_timestamps = kept_entries(s.capture_session_response_timestamps, kept);
    s.capture_session_recording_ids = kept_entries(s.capture_session_recording_ids, kept);
    s.capture_session_durations_ms = kept_entries(s.capture_session_durations_ms, kept);
    changed = true;
  }
  return changed;
}

}  // namespace kestro::storage
