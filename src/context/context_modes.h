// The kind of conversation being answered, as stored in a context and sent by the front end.
#pragma once

#include <cstdint>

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

template <>
struct kestro::json::Describe<kestro::context::ContextMode> {
  static constexpr auto describe() {
    using M = kestro::context::ContextMode;
    return json::enumeration("ContextMode", json::named(M::kInterview, "interview").alias("hiringInterview"),
                             json::named(M::kCodingInterview, "codingInterview"),
                             json::named(M::kQuizTest, "quizTest"),
                             json::named(M::kCall, "call").alias("sales").alias("marketing"));
  }
};
