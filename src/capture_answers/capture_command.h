// The command `autopilot_capture_content`: it checks the signed-in account, takes the capture
// slot, hides every window of the program that is on the screen (the workspace, Settings, About),
// runs the capture job on a blocking worker, shows each again where it was, keeps the result as the
// one pending capture for kPendingCaptureLifetime and replies with the recognized text and timings.
//
// Whatever fails, the slot is released, the hidden windows are shown again (a failure to show one
// is the reply) and the screenshot is deleted; a failed capture leaves the previous pending
// capture in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/core/result.h"
#include "base/json/record.h"
#include "src/capture_answers/autopilot_context.h"
#include "src/capture_answers/capture_types.h"

namespace kestro::capture_answers {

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
// (through `captures`) and the claim tried again kClaimRetries times, kClaimRetryPause apart on
// the runtime's timers. kCaptureInProgress at once when nothing interactive was open, or after the
// last retry.
asio::awaitable<Result<CaptureSlot>> claim_capture_slot(std::shared_ptr<CaptureSlots> slots,
                                                        std::shared_ptr<InteractiveCaptures> captures);

// The windows the command hid, in the order they are shown again. restore() (main thread) shows
// each, even after a failure, and answers the first failure; dropped without it, it queues the
// shows on the main thread and logs the failures.
class HiddenWindows {
 public:
  explicit HiddenWindows(std::shared_ptr<AutopilotHost> host);
  HiddenWindows(HiddenWindows&& other) noexcept;
  HiddenWindows& operator=(HiddenWindows&&) = delete;
  ~HiddenWindows();

  void add(std::string label) { labels_.push_back(std::move(label)); }
  bool empty() const { return labels_.empty(); }
  Status restore();

 private:
  std::shared_ptr<AutopilotHost> host_;
  std::vector<std::string> labels_;
};

asio::awaitable<Result<CapturedContent>> autopilot_capture_content(AutopilotContext context, CaptureMode mode,
                                                                   CaptureWindow window);

}  // namespace kestro::capture_answers

namespace kestro::json {

template <>
struct Describe<capture_answers::CaptureWindow> {
  static constexpr auto describe() { return enumeration("CaptureWindow", named(capture_answers::CaptureWindow::main, "main")); }
};

}  // namespace kestro::json
