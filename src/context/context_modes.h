// The kind of conversation being answered, as stored in a context and sent by the front end.
#pragma once

#include <cstdint>

#include "base/core/result.h"
#include "base/json/record.h"

namespace kestro::context {

// In this fixed order; the order number is what enters a context's hash. The first two are the
// interview modes, the only ones whose answers use the job posting.
enum class ContextMode : std::uint8_t {
  kInterview,
  kCodingInterview,
  kQuizTest,
  kCall,
};

inline bool is_interview_mode(ContextMode mode) {
  return mode == ContextMode::kInterview || mode == ContextMode::kCodingInterview;
}

}  // namespace kestro::context

// Written as "interview", "codingInterview", "quizTest" or "call"; the readers also take the older
// names "hiringInterview" (interview), "sales" and "marketing" (call), and name every accepted text
// when they refuse one.
template <>
struct kestro::json::Codec<kestro::context::ContextMode> {
  static Result<kestro::context::ContextMode> read(const json::Value& value);
  static json::Value write(const kestro::context::ContextMode& mode);
};
