// The messages in which the front end describes changes to the sessions, one change each. A batch
// arrives as the argument `mutations` of `apply_sessions_mutations`, and the applied ones are
// echoed to every window in "sessions-mutated".
//
// JSON form: an object tagged by "type" (anywhere among its members; written first), with the
// kind's members after it in declaration order. Every member is required and none may be null;
// members a kind does not declare are dropped. The array form [type, member...] is read too.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "base/json/json.h"
#include "src/storage/sessions/session_record.h"

namespace kestro::storage {

struct SelectSession {
  std::string session_id;

  friend bool operator==(const SelectSession&, const SelectSession&) = default;

  static constexpr auto describe() {
    return json::record("SelectSession", json::field(&SelectSession::session_id, "sessionId"));
  }
};

struct CreateSession {
  StoredSession session;

  friend bool operator==(const CreateSession&, const CreateSession&) = default;

  static constexpr auto describe() {
    return json::record("CreateSession", json::field(&CreateSession::session, "session"));
  }
};

struct UpdateSession {
  StoredSession session;

  friend bool operator==(const UpdateSession&, const UpdateSession&) = default;

  static constexpr auto describe() {
    return json::record("UpdateSession", json::field(&UpdateSession::session, "session"));
  }
};

struct RenameSession {
  std::string session_id;
  std::string title;
  // As the front end sent it; not parsed.
  std::string updated_at;

  friend bool operator==(const RenameSession&, const RenameSession&) = default;

  static constexpr auto describe() {
    using R = RenameSession;
    return json::record("RenameSession", json::field(&R::session_id, "sessionId"),
                        json::field(&R::title, "title"), json::field(&R::updated_at, "updatedAt"));
  }
};

struct ReorderSessions {
  std::vector<std::string> session_ids;

  friend bool operator==(const ReorderSessions&, const ReorderSessions&) = default;

  static constexpr auto describe() {
    return json::record("ReorderSessions",
                        json::field(&ReorderSessions::session_ids, "sessionIds"));
  }
};

struct DeleteSessions {
  std::vector<std::string> session_ids;

  friend bool operator==(const DeleteSessions&, const DeleteSessions&) = default;

  static constexpr auto describe() {
    return json::record("DeleteSessions", json::field(&DeleteSessions::session_ids, "sessionIds"));
  }
};

struct SessionsMutation : std::variant<SelectSession, CreateSession, UpdateSession, RenameSession,
                                       ReorderSessions, DeleteSessions> {
  using variant::variant;

  static constexpr auto describe() {
    return json::tagged<SessionsMutation>(
        "SessionsMutation", "type", json::alt<SelectSession>("selectSession"),
        json::alt<CreateSession>("createSession"), json::alt<UpdateSession>("updateSession"),
        json::alt<RenameSession>("renameSession"), json::alt<ReorderSessions>("reorderSessions"),
        json::alt<DeleteSessions>("deleteSessions"));
  }
};

}  // namespace kestro::storage
