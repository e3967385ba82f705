// A fake of the hosted auth service and of the account platform's API, for tests: HTTPS on a free
// port of 127.0.0.1 with the test authority (test_pki()), speaking the auth service's JSON as its
// clients expect it.
//
//   test_support::FakeAccountPlatform platform;
//   auto user = platform.add_user("ada@example.com");
//   std::string refresh = platform.issue_refresh_token(user);      // then store it, sign in, ...
//   platform.fail_next("POST", "/auth/v1/token", test_support::Reply::json(503, "{}"));
//   ... client trusts test_pki().ca_pem, talks to platform.origin() ...
//   platform.requests_to("/auth/v1/token").size();
//
// Auth service (paths below "/auth/v1/"):
//   POST token?grant_type=refresh_token {refresh_token}      rotates the refresh token; a used or
//                                                             unknown one: 400 with an error_code
//   POST token?grant_type=pkce {auth_code, code_verifier}    S256 of the verifier must match
//   GET  authorize?provider=&redirect_to=&code_challenge=&code_challenge_method=s256
//                                                             303 to the provider's sign-in page
//                                                             (provider_return() gives where the
//                                                             browser lands next: redirect_to?code=)
//   POST otp {email, ...}                                    a code for the address (otp_code())
//   POST verify {type, email, token}                         a session for the code
//   GET  user, PUT user {email} (bearer)                     the user; an e-mail change is pending
//   GET  user/identities/authorize?provider=... (bearer)     303 to the provider (or {url}); with
//                                                             redirect_to and code_challenge, a
//                                                             PKCE flow whose exchange links the
//                                                             provider to the bearer's user
//   POST logout?scope=local (bearer)                         204; the session's tokens end
// Platform API (below "/functions/v1/platform/v1/", bearer required, else 401 AUTH_REQUIRED):
//   GET me                                                   {"profile": {...}, "billing": {...}}
//   POST me/installation {id, version, platform}             {"recorded": installation_recorded}
//   POST me/deletions {id, receipt}                          202; records the deletion ("billing")
//   POST me/deletions/<id> {receipt} (no bearer needed)      {id, phase, error_code}; 404 for an
//                                                             unknown id or another receipt
//   POST ai/actions                                          the next scripted start: a JSON snapshot,
//                                                             or an event stream ("action", "delta",
//                                                             "error", "completed"); 503
//                                                             ACTION_START_UNSCRIPTED without one
//   GET ai/actions/<id>                                      the action's snapshot; 404
//                                                             ACTION_NOT_FOUND for one it does not know
//   POST ai/actions/<id>/recover                             a recoverable action becomes known and
//                                                             its snapshot is the reply; else 404
//   DELETE ai/actions/<id>                                   a running action becomes "cancelled";
//                                                             {id, status, snapshot}; else 404
//   POST sessions {id}, listen-demo/sessions {id, scenario_id}
//                                                            opens a listen session, or answers with
//                                                            the lease of the one with that id
//   POST sessions/<id>/heartbeat|pause|end {seq}             a control: seq must be control_seq + 1
//                                                            (or the last accepted one again, same
//                                                            kind: a replay), else 409
//                                                            INVALID_SEQUENCE; "end" ends it
//   POST sessions/<id>/events {events}                       1 to 32 transcript events numbered on
//                                                            from event_seq (a batch it holds
//                                                            already is acknowledged again), else
//                                                            409 INVALID_SEQUENCE; {"seq": event_seq}
// Later features add routes of their own with on_platform() and on_platform_pattern().
//
// Every request needs the header apikey with the publishable key; access tokens are JWT-shaped
// (header.payload.signature, base64url) with the claims sub, session_id, email and exp.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/json.h"
#include "tests/support/loopback_server.h"

namespace kestro::test_support {

// One event of the platform's event streams: "event: <name>", then the data as compact JSON.
inline std::string stream_event(std::string_view name, const json::Value& data) {
  return "event: " + std::string(name) + "\ndata: " + json::write_compact(data) + "\n\n";
}

class FakeAccountPlatform {
 public:
  struct User {
    std::string id;  // lower-case hyphenated UUID
    std::string email;
  };
  // A platform route added by a test or a later feature: the request and the bearer's user.
  using PlatformHandler = std::function<Reply(const RecordedRequest&, const User&)>;

  explicit FakeAccountPlatform(std::string publishable_key = "sb_publishable_TEST0nly00000000000000000000000");
  // Serving `pki`'s server certificate in place of the process's test authority's.
  FakeAccountPlatform(std::string publishable_key, const TestPki& pki);
  // Stops the server before the members go: its threads answer through handle(), which reads
  // them, until it has stopped.
  ~FakeAccountPlatform() { server_.stop(); }
  // Stops answering, once the requests in flight have been answered. A fixture whose routes or
  // hook read its own members stops the fake before they go (its destructor runs first).
  void stop() { server_.stop(); }
  FakeAccountPlatform(const FakeAccountPlatform&) = delete;
  FakeAccountPlatform& operator=(const FakeAccountPlatform&) = delete;

  // "https://127.0.0.1:PORT": the project address a configuration names.
  std::string origin() const { return server_.origin(); }
  const std::string& publishable_key() const { return publishable_key_; }
  LoopbackServer& server() { return server_; }

  // Accounts and tokens.
  User add_user(std::string email);
  // A fresh sign-in session of `user`: its refresh token.
  std::string issue_refresh_token(const User& user);
  // An access token of a fresh session of `user`, valid for the platform.
  std::string issue_access_token(const User& user);
  // expires_in of the tokens handed out from now on (default 3600).
  void set_access_token_lifetime(std::uint64_t seconds);
  // Every access token handed out so far is refused from now on (401 AUTH_REQUIRED).
  void expire_access_tokens();
  // The user browser sign-in with `provider` signs in as (authorize).
  void set_provider_user(const std::string& provider, const User& user);
  // The code that verifies `email` from now on (as if it had been e-mailed).
  void set_otp_code(const std::string& email, std::string code);
  // The authorization code of the last authorize request.
  std::optional<std::string> last_authorization_code() const;
  // What the provider and the service do once the user agrees on the provider's page at
  // `provider_location`: the address the browser is sent to, redirect_to?code=...
  static std::optional<std::string> provider_return(const std::string& provider_location);
  // The e-mailed code last sent to `email`.
  std::optional<std::string> otp_code(const std::string& email) const;
  // Every code e-mailed from now on is `code` (a test that cannot read otp_code()).
  void set_sent_otp_code(std::string code);
  // What "me/installation" answers as `recorded`; nullopt leaves the member out.
  void set_installation_recorded(std::optional<bool> recorded);

  // Account deletion: a deletion request the platform received, by its id.
  struct Deletion {
    std::string user_id;
    std::string receipt;
    std::string phase = "billing";
  };
  std::optional<Deletion> deletion(const std::string& id) const;
  // A deletion request as if it had reached the platform.
  void add_deletion(const std::string& id, Deletion deletion);
  // What the status of deletion `id` reports from now on ("billing", "auth", "completed").
  void set_deletion_phase(const std::string& id, std::string phase);

  // Cloud actions, by id (lower-case hyphenated): the snapshot the platform keeps (a JSON object
  // whose "status" a cancellation changes), and the snapshot of an action it has lost but can
  // recover.
  void set_action(const std::string& id, json::Value snapshot);
  void set_recoverable_action(const std::string& id, json::Value snapshot);
  std::optional<json::Value> action(const std::string& id) const;

  // Replies of POST ai/actions, used one per start in the order given. A JSON start answers with
  // `snapshot`; an event-stream start sends each (event, data) as "event: <name>\ndata: <json>\n\n"
  // and ends the stream. Either way the snapshot a start reports (the JSON one, or the data of its
  // last "action" or "completed" event) is kept for GET and DELETE under its "id".
  void script_action_start(json::Value snapshot);
  void script_action_events(std::vector<std::pair<std::string, json::Value>> events);

  // The next `times` requests with this method and path (no query) get `reply` instead.
  void fail_next(std::string method, std::string path, Reply reply, int times = 1);
  // A platform route, path relative to "/functions/v1/platform/v1/".
  void on_platform(std::string method, std::string path, PlatformHandler handler);
  // The platform routes `pattern` matches, for a path that holds an id known only later: each "*"
  // segment matches any one non-empty segment ("sessions/*/transcribe"). The routes of
  // on_platform() come first; patterns are tried in the order given.
  void on_platform_pattern(std::string method, std::string pattern, PlatformHandler handler);

  // Called with every request before it is answered, on the server's thread: a test can hold a
  // reply there until it has arranged what it wants to happen meanwhile.
  void set_request_hook(std::function<void(const RecordedRequest&)> hook);

  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // The requests to `path` (without query), in order.
  std::vector<RecordedRequest> requests_to(std::string_view path) const;

  // Listen sessions, by id (lower-case hyphenated).
  struct ListenSession {
    std::string user_id;
    std::optional<std::string> demo_scenario_id;
    std::string status = "listening";
    std::uint64_t control_seq = 0;
    std::uint64_t event_seq = 0;
    std::string last_kind;  // of the control with number control_seq
  };
  // What a scripted listen request does instead of answering: kLoseReply carries the request out
  // and drops the connection before the reply's body; kReset drops it without carrying it out;
  // kHang carries nothing out and never answers (until the server stops).
  enum class SessionFault { kLoseReply, kReset, kHang };
  // The next `times` requests to `route` (relative to the platform API, e.g.
  // "sessions/<id>/heartbeat") meet `fault`.
  void fail_session_request(std::string route, SessionFault fault, int times = 1);
  void set_listen_session(const std::string& id, ListenSession session);
  std::optional<ListenSession> listen_session(const std::string& id) const;
  // lease_until - server_time of the leases handed out from now on (default 60).
  void set_lease_seconds(std::uint64_t seconds);

  // A JWT-shaped token with these claims and a fresh "jti" (no real signature).
  static std::string make_token(const std::string& sub, const std::string& session_id, std::int64_t exp);

 private:
  struct RefreshToken {
    std::string user_id;
    std::string session_id;
    bool used = false;
  };
  struct Fault {
    std::string method;
    std::string path;
    Reply reply;
    int times = 0;
  };
  struct PkceCode {
    std::string challenge;
    std::string user_id;
    std::string linked_provider = {};  // set when the flow links an identity to user_id
  };

  Reply handle(const RecordedRequest& request);
  Reply auth(const RecordedRequest& request, std::string_view route);
  Reply platform(const RecordedRequest& request, std::string_view route);
  Reply deletion_status(const RecordedRequest& request, std::string_view id);
  Reply cloud_action(const RecordedRequest& request, std::string_view rest);
  Reply start_action();
  // Listen sessions (fake_listen_sessions.cpp); none for a route they do not serve.
  std::optional<Reply> listen_route(const RecordedRequest& request, std::string_view route, const User& user);
  // Under mutex_.
  std::string lease_json(const std::string& id, const ListenSession& session) const;
  // Under mutex_.
  std::string new_session_reply(const std::string& user_id, std::string session_id);
  std::optional<User> bearer_user(const RecordedRequest& request);
  std::string user_json(const User& user) const;

  std::string publishable_key_;
  LoopbackServer server_;
  mutable std::mutex mutex_;  // guards everything below
  std::map<std::string, User> users_;
  std::map<std::string, RefreshToken> refresh_tokens_;
  std::map<std::string, std::string> access_tokens_;  // token -> session id
  std::map<std::string, std::string> sessions_;       // session id -> user id
  std::map<std::string, std::string> provider_users_;
  std::map<std::string, PkceCode> pkce_codes_;
  std::map<std::string, std::string> otp_codes_;  // e-mail -> code
  std::optional<std::string> sent_otp_code_;
  std::map<std::string, std::string> pending_emails_;
  std::map<std::string, std::set<std::string>> linked_providers_;  // user id -> providers
  std::deque<Fault> faults_;
  std::map<std::pair<std::string, std::string>, PlatformHandler> platform_routes_;
  struct PatternRoute {
    std::string method;
    std::string pattern;
    PlatformHandler handler;
  };
  std::vector<PatternRoute> pattern_routes_;
  std::optional<bool> installation_recorded_ = true;
  std::map<std::string, Deletion> deletions_;
  std::map<std::string, json::Value> actions_;
  std::map<std::string, json::Value> recoverable_actions_;
  struct ActionStart {
    bool stream = false;
    json::Value snapshot;
    std::vector<std::pair<std::string, json::Value>> events;
  };
  std::deque<ActionStart> action_starts_;
  std::function<void(const RecordedRequest&)> hook_;
  std::map<std::string, ListenSession> listen_sessions_;
  std::deque<std::pair<std::string, SessionFault>> session_faults_;
  std::uint64_t lease_seconds_ = 60;
  std::optional<std::string> last_code_;
  std::uint64_t lifetime_ = 3600;
  std::uint64_t counter_ = 0;
};

}  // namespace kestro::test_support
