// The listen-session routes of the fake account platform.
#include <algorithm>
#include <ctime>
#include <string>
#include <utility>

#include "base/codec/uuid.h"
#include "tests/support/fake_account_platform.h"

namespace kestro::test_support {
namespace {

// Every lease is issued at this server time.
constexpr std::time_t kServerTime = 1'767'225'600;  // 2026-01-01T00:00:00Z

// Formats in UTC, as the fixed Z promises. A four-digit year makes 20 characters, well within the
// 32-byte buffer.
std::string rfc3339(std::time_t at) {
  std::tm parts{};
  gmtime_r(&at, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

Reply error_reply(int status, std::string_view code) {
  json::Value body{{"error", {{"code", code}, {"message", code}}}};
  return Reply::json(status, json::write_compact(body));
}

// Headers and the first byte of a body that never arrives whole.
Reply dropped() {
  // The length declares 4096 bytes and only one is sent, so the client sees the connection end
  // inside the body; with matching lengths it would take the reply as complete.
  Reply reply;
  reply.status = 200;
  reply.headers = {{"Content-Type", "application/json"}};
  reply.parts = {Part{std::chrono::milliseconds(0), "{"}};
  reply.declared_length = 4096;
  reply.drop_after_parts = true;
  return reply;
}

Reply hung() {
  Reply reply = Reply::json(200, "{}");
  // The delay runs after listen_route has returned, so mutex_ is free meanwhile and other requests
  // are still answered.
  reply.head_delay = std::chrono::hours(1);
  return reply;
}

// Takes zero and up, whether stored as unsigned or signed, so that reading the value as uint64_t
// afterwards cannot wrap a negative number.
bool is_count(const json::Value& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// {"events": [...]}: 1 to 32 events numbered on from the session's event_seq, each with its seven
// keys; the reply acknowledges the new event_seq. A batch the session already holds is
// acknowledged again.
Reply append_events(FakeAccountPlatform::ListenSession& session, const json::Value& body) {
  const json::Value& events = body["events"];
  if (!events.is_array() || events.empty() || events.size() > 32) return error_reply(400, "INVALID_EVENTS");
  std::uint64_t first = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const json::Value& event = events[i];
    const bool complete = event.is_object() && event.size() == 7 && event["event_id"].is_string() &&
                          is_count(event["seq"]) && event["source"].is_string() &&
                          event["content_hash"].is_string() && is_count(event["character_count"]) &&
                          is_count(event["start_ms"]) && is_count(event["end_ms"]);
    if (!complete) return error_reply(400, "INVALID_BODY");
    const std::uint64_t seq = event["seq"].get<std::uint64_t>();
    // The first number is the base for the rest: 5, 6, 8 fails at the third event, because 8 is
    // not 5 + 2.
    if (i == 0) first = seq;
    if (seq != first + i) return error_reply(409, "INVALID_SEQUENCE");
  }
  const std::uint64_t last = first + events.size() - 1;
  // A batch may start at or before the next expected number, not past it. With event_seq 4, a
  // start at 5 continues, 3 overlaps and 6 would leave a gap. The session is untouched up to here,
  // so a refused batch changes nothing.
  if (first > session.event_seq + 1) return error_reply(409, "INVALID_SEQUENCE");
  // The maximum keeps a late repeat from moving the count back: at 10, resending 3 to 5
  // acknowledges 10, while 9 to 12 moves on to 12.
  session.event_seq = std::max(session.event_seq, last);
  json::Value ack{{"seq", session.event_seq}};
  return Reply::json(200, json::write_compact(ack));
}

}  // namespace

// Queues `times` copies of the fault; listen_route uses up one per request whose route matches
// exactly, oldest first. Zero or a negative count queues nothing.
void FakeAccountPlatform::fail_session_request(std::string route, SessionFault fault, int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) session_faults_.emplace_back(route, fault);
}

// Replaces a session already stored under this id as a whole. Its user_id must be that of the
// requesting user, or listen_route answers 404.
void FakeAccountPlatform::set_listen_session(const std::string& id, ListenSession session) {
  std::lock_guard lock(mutex_);
  listen_sessions_[id] = std::move(session);
}

std::optional<FakeAccountPlatform::ListenSession> FakeAccountPlatform::listen_session(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = listen_sessions_.find(id);
  if (found == listen_sessions_.end()) return std::nullopt;
  return found->second;
}

void FakeAccountPlatform::set_lease_seconds(std::uint64_t seconds) {
  std::lock_guard lock(mutex_);
  lease_seconds_ = seconds;
}

// Call with mutex_ held: it takes no lock itself, yet reads lease_seconds_ and a session that
// lives in the map. Times derive from the fixed server time, so 90 lease seconds give a
// lease_until of 2026-01-01T00:01:30Z.
std::string FakeAccountPlatform::lease_json(const std::string& id, const ListenSession& session) const {
  json::Value lease{{"demo_scenario_id", nullptr},
                    {"listen_limit_reached", false},
                    {"listen_limit_minutes", 60},
                    {"listen_expires_at", rfc3339(kServerTime + 3600)},
                    {"session_id", id},
                    {"status", session.status},
                    {"control_seq", session.control_seq},
                    {"event_seq", session.event_seq},
                    {"server_time", rfc3339(kServerTime)},
                    {"lease_until", rfc3339(kServerTime + static_cast<std::time_t>(lease_seconds_))},
                    {"classification_limit", 4},
                    {"auto_answer_limit", 2},
                    {"classification_ages_ms", json::Value::array()},
                    {"auto_answer_ages_ms", json::Value::array()},
                    {"is_unlimited", false},
                    {"remaining", 100},
                    {"reserved", 10},
                    {"credits_per_minute", 1}};
  if (session.demo_scenario_id) lease["demo_scenario_id"] = *session.demo_scenario_id;
  return json::write_compact(lease);
}

// An empty result means that the request is for none of these routes; a refusal is a Reply with an
// error status.
std::optional<Reply> FakeAccountPlatform::listen_route(const RecordedRequest& request, std::string_view route,
                                                       const User& user) {
  constexpr std::string_view kSessions = "sessions";
  constexpr std::string_view kDemoSessions = "listen-demo/sessions";
  const bool open = route == kSessions || route == kDemoSessions;
  const bool control = route.starts_with("sessions/");
  if (request.method != "POST" || (!open && !control)) return std::nullopt;

  // Held until the return, so that taking a fault, finding the session and changing it are one
  // step among concurrent requests.
  std::lock_guard lock(mutex_);
  std::optional<SessionFault> fault;
  for (auto it = session_faults_.begin(); it != session_faults_.end(); ++it) {
    if (it->first == route) {
      fault = it->second;
      session_faults_.erase(it);
      break;
    }
  }
  if (fault == SessionFault::kReset) return dropped();
  if (fault == SessionFault::kHang) return hung();
  // A lost reply differs from the two faults above: the session has already changed when the
  // connection drops, so the client's retry meets the replay rules. Refusals returned directly
  // below bypass this and do arrive, but those of append_events pass through it and are lost too.
  auto answer = [&](Reply reply) { return fault == SessionFault::kLoseReply ? dropped() : reply; };

  auto body = json::parse(request.body);
  if (!body.ok() || !body->is_object()) return error_reply(400, "INVALID_BODY");

  if (open) {
    const json::Value& id = (*body)["id"];
    if (!id.is_string() || !codec::Uuid::parse(id.get<std::string>()).ok()) return error_reply(400, "INVALID_BODY");
    const std::string session_id = id.get<std::string>();
    auto known = listen_sessions_.find(session_id);
    // Opening a known id again returns its current lease and changes nothing; the scenario is read
    // only when the session is created.
    if (known == listen_sessions_.end()) {
      ListenSession session;
      session.user_id = user.id;
      if (route == kDemoSessions) {
        if (!(*body)["scenario_id"].is_string()) return error_reply(400, "INVALID_BODY");
        session.demo_scenario_id = (*body)["scenario_id"].get<std::string>();
      }
      known = listen_sessions_.emplace(session_id, std::move(session)).first;
    } else if (known->second.user_id != user.id) {
      return error_reply(404, "LISTEN_SESSION_NOT_FOUND");
    }
    return answer(Reply::json(200, lease_json(session_id, known->second)));
  }

  // sessions/<id>/<kind>
  const std::string_view rest = route.substr(std::string_view("sessions/").size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string session_id(rest.substr(0, slash));
  // The kind is all that follows the first slash, so "pause/x" matches none of the four.
  const std::string kind(rest.substr(slash + 1));
  if (kind != "heartbeat" && kind != "pause" && kind != "end" && kind != "events") return std::nullopt;
  auto known = listen_sessions_.find(session_id);
  if (known == listen_sessions_.end() || known->second.user_id != user.id) {
    return error_reply(404, "LISTEN_SESSION_NOT_FOUND");
  }
  if (kind == "events") return answer(append_events(known->second, *body));
  const json::Value& seq_value = (*body)["seq"];
  if (!seq_value.is_number_unsigned() && !(seq_value.is_number_integer() && seq_value.get<std::int64_t>() >= 0)) {
    return error_reply(400, "INVALID_BODY");
  }
  const std::uint64_t seq = seq_value.get<std::uint64_t>();
  ListenSession& session = known->second;
  // A repeat of the last accepted number and kind gets the current lease without a second change.
  // After "pause" with 4, "pause" 4 is a replay, "end" 4 is refused, and 5 is the next number for
  // either.
  const bool replay = seq == session.control_seq && kind == session.last_kind && seq != 0;
  if (!replay) {
    // At the largest value the sum would wrap to 0 and let sequence 0 through.
    if (session.control_seq == UINT64_MAX || seq != session.control_seq + 1) {
      return error_reply(409, "INVALID_SEQUENCE");
    }
    session.control_seq = seq;
    session.last_kind = kind;
    if (kind == "end") session.status = "ended";
  }
  return answer(Reply::json(200, lease_json(session_id, session)));
}

}  // namespace kestro::test_support
