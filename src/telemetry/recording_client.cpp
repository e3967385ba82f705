/*
 * Keeps events, breadcrumbs and flush requests in memory instead of sending them. An event is
 * merged with its scope and the breadcrumbs held so far, passes its hook, and is then recorded or
 * counted as dropped. One mutex guards the recorded state, and readers return copies taken under
 * it.
 */
#include "src/telemetry/recording_client.h"

#include <utility>

namespace kestro::telemetry {

RecordingClient::RecordingClient() : RecordingClient(Options{}) {}

RecordingClient::RecordingClient(Options options) : options_(std::move(options)) {}

void RecordingClient::capture_event(Event event, const EventScope& scope) {
  // On equal keys the scope's tags, and the contexts below, replace the event's own; an empty
  // scope fingerprint leaves the event's in place.
  for (auto it = scope.tags.begin(); it != scope.tags.end(); ++it) {
    event.tags[it.key()] = it.value();
  }
  if (!scope.fingerprint.empty()) event.fingerprint = scope.fingerprint;
  for (auto it = scope.contexts.begin(); it != scope.contexts.end(); ++it) {
    event.contexts[it.key()] = it.value();
  }
  {
    ThreadLock lock(mutex_);
    json::Value attached = json::Value::array();
    for (const Breadcrumb& breadcrumb : breadcrumbs_) attached.push_back(to_json(breadcrumb));
    if (!attached.empty()) event.other["breadcrumbs"] = std::move(attached);
  }

  // Runs without the lock, so a hook may call back into this client without deadlock. An empty
  // hook passes the event on unchanged.
  std::optional<Event> delivered =
      options_.before_send ? options_.before_send(std::move(event)) : std::move(event);

  ThreadLock lock(mutex_);
  if (!delivered) {
    ++dropped_;
    return;
  }
  // Built from the hook's result, so it shows what the hook left. A missing message becomes an
  // empty string, and the operation stays empty unless its tag is a string.
  Recorded recorded{delivered->level, {}, delivered->message.value_or(""),
                    delivered->fingerprint, json::Value::object(), *delivered};
  if (auto tag = delivered->tags.find("operation");
      tag != delivered->tags.end() && tag->is_string()) {
    recorded.operation = tag->get<std::string>();
  }
  if (auto context = delivered->contexts.find("operation");
      context != delivered->contexts.end()) {
    recorded.data = *context;
  }
  events_.push_back(std::move(recorded));
}

void RecordingClient::add_breadcrumb(Breadcrumb breadcrumb) {
  std::optional<Breadcrumb> kept = options_.before_breadcrumb
                                       ? options_.before_breadcrumb(std::move(breadcrumb))
                                       : std::move(breadcrumb);
  if (!kept) return;
  ThreadLock lock(mutex_);
  breadcrumbs_.push_back(std::move(*kept));
  // With a maximum of 2 and two breadcrumbs held, a third makes the size 3 and the oldest goes.
  if (breadcrumbs_.size() > options_.max_breadcrumbs) breadcrumbs_.erase(breadcrumbs_.begin());
}

bool RecordingClient::flush(std::chrono::milliseconds timeout) {
  ThreadLock lock(mutex_);
  // Nothing is pending here, so the request is noted and the configured result returned at once.
  flush_requests_.push_back(timeout);
  return options_.flush_result;
}

std::vector<RecordingClient::Recorded> RecordingClient::events() const {
  ThreadLock lock(mutex_);
  return events_;
}

std::vector<RecordingClient::Recorded> RecordingClient::events_for(
    std::string_view operation) const {
  ThreadLock lock(mutex_);
  std::vector<Recorded> out;
  for (const Recorded& recorded : events_) {
    if (recorded.operation == operation) out.push_back(recorded);
  }
  return out;
}

std::size_t RecordingClient::dropped() const {
  ThreadLock lock(mutex_);
  return dropped_;
}

std::vector<Breadcrumb> RecordingClient::breadcrumbs() const {
  ThreadLock lock(mutex_);
  return breadcrumbs_;
}

std::vector<std::chrono::milliseconds> RecordingClient::flush_requests() const {
  ThreadLock lock(mutex_);
  return flush_requests_;
}

void RecordingClient::clear() {
  ThreadLock lock(mutex_);
  events_.clear();
  dropped_ = 0;
  breadcrumbs_.clear();
  flush_requests_.clear();
}

}  // namespace kestro::telemetry
