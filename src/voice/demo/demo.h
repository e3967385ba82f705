// The listen demo: a signed-in user tries Listen on scenarios the platform prepares for the
// current project, each a spoken question as a WAV recording. The front end plays a recording
// while a demo session runs (it captures no audio) and then asks for its question to be "heard":
// voice_demo_play hands it to the session's intake as its one turn.
//
//   voice_demo_catalog   whether the user may start a demo (the platform's reply as it is)
//   voice_demo_prepare   has the platform prepare the scenarios, repeating every second while it
//                        answers DEMO_PREPARING, checks every recording and keeps them
//   voice_demo_play      the current demo session's question, as a finished turn
//   voice_demo_cancel    drops the preparation and its scenarios
//   scenario             the prepared scenario of a demo session (the Listen start, the
//                        coordinator's question)
//
// At most one preparation is current: a new one, or a cancel, signals the running one, which then
// answers ACTION_CANCELLED and stores nothing. A preparation holds the account's work side of the
// platform gate while it talks to the platform; its repeats end with AUTH_REQUIRED once a
// sign-out has begun (the session generation moved on), so that the sign-out does not wait on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/codec/uuid.h"
#include "base/core/result.h"
#include "base/json/json.h"
#include "src/voice/demo/demo_audio.h"
#include "src/voice/demo/demo_store.h"
#include "src/voice/session/listen_context.h"

namespace kestro::voice {

inline constexpr std::string_view kDemoNotActive = "DEMO_NOT_ACTIVE";
inline constexpr std::string_view kDemoScenarioUnavailable = "DEMO_SCENARIO_UNAVAILABLE";
inline constexpr std::string_view kDemoPreparing = "DEMO_PREPARING";
inline constexpr std::string_view kAnswerContextFailed = "Could not prepare the answer context";
inline constexpr std::string_view kDemoCatalogPath = "listen-demo";
inline constexpr std::string_view kDemoPreparePath = "listen-demo/prepare";
// Between two preparation requests while the platform is still preparing.
inline constexpr std::chrono::seconds kDemoPrepareRepeat{1};

// A copy of the prepared scenario `scenario_id` of `owner` and `project_id`;
// DEMO_SCENARIO_UNAVAILABLE without one, DEMO_NOT_READY for no store or a poisoned one.
Result<Scenario> scenario(DemoStore* store, const codec::Uuid& owner, std::string_view project_id,
                          std::string_view scenario_id);

asio::awaitable<Result<json::Value>> voice_demo_catalog(ListenContext context, codec::Uuid owner);
asio::awaitable<Result<PreparedDemo>> voice_demo_prepare(ListenContext context, codec::Uuid owner,
                                                         std::string project_id);
asio::awaitable<Status> voice_demo_play(ListenContext context, std::string session_id);
Status voice_demo_cancel(const ListenContext& context);

}  // namespace kestro::voice
