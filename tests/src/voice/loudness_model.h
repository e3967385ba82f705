// A voice-activity model for the speech tests: one probability per 512-sample window, 0.9 where
// the window is loud (mean magnitude over 0.1), else 0.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <span>
#include <vector>

#include "src/voice/audio/vad.h"

namespace kestro::voice::speech_testing {

class LoudnessModel final : public VadModel {
 public:
  Status detect(std::span<const float> samples, std::vector<float>& probabilities) override {
    probabilities.clear();
    for (std::size_t at = 0; at < samples.size(); at += 512) {
      const std::size_t end = std::min(samples.size(), at + 512);
      double sum = 0;
      for (std::size_t i = at; i < end; ++i) sum += std::fabs(samples[i]);
      probabilities.push_back(sum / static_cast<double>(end - at) > 0.1 ? 0.9f : 0.0f);
    }
    return {};
  }
};

}  // namespace kestro::voice::speech_testing
