/*
 * Translates the conversation mode between JSON and the enum. Reading goes through one table,
 * which also supplies the refusal text, so a name added there is accepted and listed together.
 * Writing is a separate switch with one name per mode, so an older name is not kept: "sales" reads
 * as kCall and is written as "call".
 */
#include "src/context/context_modes.h"

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace {

using kestro::context::ContextMode;

// Every accepted text, in the order the refusal lists them.
constexpr std::array<std::pair<std::string_view, ContextMode>, 7> kAccepted = {{
    {"hiringInterview", ContextMode::kInterview},
    {"interview", ContextMode::kInterview},
    {"codingInterview", ContextMode::kCodingInterview},
    {"quizTest", ContextMode::kQuizTest},
    {"call", ContextMode::kCall},
    {"marketing", ContextMode::kCall},
    {"sales", ContextMode::kCall},
}};

}  // namespace

// Takes a plain string or an object with one key whose value is null: "call" and {"call": null}
// give the same mode. The comparison is exact, so "Call" is refused.
kestro::Result<ContextMode> kestro::json::Codec<ContextMode>::read(const json::Value& value) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    name = &value.begin().key();
  } else {
    return Err(json::invalid_type(value, "enum ContextMode"));
  }
  for (const auto& [text, mode] : kAccepted) {
    if (*name == text) return mode;
  }
  std::string refusal = "unknown variant, expected one of ";
  for (std::size_t i = 0; i < kAccepted.size(); ++i) {
    if (i > 0) refusal += ", ";
    refusal += "`" + std::string(kAccepted[i].first) + "`";
  }
  return Err(std::move(refusal));
}

kestro::json::Value kestro::json::Codec<ContextMode>::write(const ContextMode& mode) {
  switch (mode) {
    case ContextMode::kInterview: return "interview";
    case ContextMode::kCodingInterview: return "codingInterview";
    case ContextMode::kQuizTest: return "quizTest";
    case ContextMode::kCall: return "call";
  }
  return "interview";
}
