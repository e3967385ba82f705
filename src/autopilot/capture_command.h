// The command `autopilot_capture_content`: it checks the signed-in account, takes the capture
// slot, hides the workspace for a region selection, runs the capture job on a blocking worker,
// shows the workspace again, keeps the result as the one pending capture for
// kPendingCaptureLifetime and replies with the recognized text and timings.
//
// Whatever fails, the slot is released, a hidden workspace is shown again (a failure to show it
// is the reply) and the screenshot is deleted; a failed capture leaves the previous pending
// capture in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "base/json/record.h"
#include "src/autopilot/autopilot_context.h"
#include "src/autopilot/capture_types.h"

namespace kestro::autopilot {

// How long a new request waits for an interactive capture it ended: kClaimRetries x kClaimRetryPause.
inline constexpr int kClaimRetries = 40;
inline constexpr std::chrono::milliseconds kClaimRetryPause{50};

// The window a capture concerns: only the workspace, "main".
enum class CaptureWindow { main };

// The reply. Durations are whole milliseconds.
struct CapturedContent {
  std::string capture_id;
  std::uint64_t capture_ms = 0;
  std::string recognized_text;
  std::uint64_t text_block_count = 0;
  std::uint64_t post_capture_ms = 0;
  std::uint64_t ocr_ms = 0;

  static constexpr auto describe() {
    using C = CapturedContent;
    return json::record("CapturedContent", json::field(&C::capture_id, "captureId"),
                        json::field(&C::capture_ms, "captureMs"), json::field(&C::recognized_text, "recognizedText"),
                        json::field(&C::text_block_count, "textBlockCount"),
                        json::field(&C::post_capture_ms, "postCaptureMs"), json::field(&C::ocr_ms, "ocrMs"));
  }
};

// CaptureSlot::claim: a new claim; while the slot is taken, an open interactive capture is ended
// and the claim tried again kClaimRetries times, kClaimRetryPause apart on the runtime's timers.
// kCaptureInProgress at once when nothing interactive was open, or after the last retry.
asio::awaitable<Result<CaptureSlot>> claim_capture_slot(std::shared_ptr<CaptureSlots> slots);

// The workspace after the command hid it. restore() (main thread) shows it and answers the result;
// dropped without it, it queues the show on the main thread and logs a failure.
class HiddenWindow {
 public:
  HiddenWindow(std::shared_ptr<AutopilotHost> host, std::string_view label);
  HiddenWindow(HiddenWindow&& other) noexcept;
  HiddenWindow& operator=(HiddenWindow&&) = delete;
  ~HiddenWindow();

  Status restore();

 private:
  std::shared_ptr<AutopilotHost> host_;
  std::string label_;
};

asio::awaitable<Result<CapturedContent>> autopilot_capture_content(AutopilotContext context, CaptureMode mode,
                                                                   CaptureWindow window);

}  // namespace kestro::autopilot

namespace kestro::json {

template <>
struct Describe<autopilot::CaptureWindow> {
  static constexpr auto describe() { return enumeration("CaptureWindow", named(autopilot::CaptureWindow::main, "main")); }
};

}  // namespace kestro::json
