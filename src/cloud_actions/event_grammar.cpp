/*
 * Checks one action's events in order and turns each into a step for the reader of the stream,
 * while hold_delta merges deltas into one message. ActionEvents keeps the action's id and whether
 * it was accepted; that flag makes "action" come first and once. The caller stops reading after a
 * failed or completed step, since a final event is not remembered here.
 */
#include "src/cloud_actions/event_grammar.h"

#include <utility>

#include "base/json/json.h"
#include "src/cloud_actions/errors.h"

namespace kestro::cloud_actions {
namespace {

// The event's "id" names action `id`.
bool names_action(const json::Value& data, const codec::Uuid& id) {
  if (!data.is_object()) return false;
  auto member = data.find("id");
  if (member == data.end() || !member->is_string()) return false;
  auto named = codec::Uuid::parse(member->get_ref<const std::string&>());
  return named.ok() && *named == id;
}

}  // namespace

Result<StreamStep> ActionEvents::read(const http::SseEvent& event) {
  const auto violation = [] { return Err(std::string(kInvalidPlatformStream)); };
  auto parsed = json::parse(event.data);
  if (!parsed.ok()) return violation();
  json::Value data = std::move(parsed).value();

  if (event.event == "action") {
    if (accepted_ || !names_action(data, id_)) return violation();
    accepted_ = true;
    return StreamStep{StreamStep::Kind::kAccepted, std::nullopt, nullptr};
  }
  if (event.event == "delta") {
    if (!accepted_ || !data.is_object()) return violation();
    auto text = data.find("text");
    if (text == data.end() || !text->is_string()) return violation();
    auto reset = data.find("reset");
    // A "reset" that is missing or not a boolean counts as false; only "text" is required.
    const bool restart = reset != data.end() && reset->is_boolean() && reset->get<bool>();
    return StreamStep{StreamStep::Kind::kDelta, ProgressDelta{id_, text->get<std::string>(), restart}, nullptr};
  }
  if (event.event == "error") {
    if (!names_action(data, id_) || !accepted_) return violation();
    auto code = data.find("code");
    if (code == data.end() || !code->is_string() || !is_platform_code(code->get_ref<const std::string&>())) {
      return violation();
    }
    // The code is checked but not passed on; execute then asks the platform for the action's
    // snapshot.
    return StreamStep{StreamStep::Kind::kFailed, std::nullopt, nullptr};
  }
  if (event.event == "completed") {
    if (!names_action(data, id_) || !accepted_) return violation();
    if (!data.contains("result")) return StreamStep{StreamStep::Kind::kFailed, std::nullopt, nullptr};
    return StreamStep{StreamStep::Kind::kCompleted, std::nullopt, std::move(data)};
  }
  return violation();
}

void hold_delta(std::optional<ProgressDelta>& held, ProgressDelta delta) {
  // Holding "ab", a plain "c" gives "abc". A reset "x" then leaves "x", and a plain "y" makes it
  // "xy", still marked as a reset.
  if (!held || delta.reset) {
    held = std::move(delta);
  } else {
    held->text += delta.text;
  }
}

}  // namespace kestro::cloud_actions
