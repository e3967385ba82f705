#include "src/capture_answers/capture_command.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "base/async/time.h"
#include "src/capture_answers/errors.h"
#include "src/names/names.h"
#include "src/telemetry/reporting.h"

namespace kestro::capture_answers {
namespace {

std::uint64_t whole_ms_since(std::chrono::nanoseconds from, std::chrono::nanoseconds to) {
  if (to <= from) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

// Steps 4 and 5 on the main thread: the workspace must exist; every window on the screen is hidden,
// so that none is in the picture (a region chosen with the selection tool is read from the screen
// as it is). They come back workspace first, the windows kept above it after.
Result<HiddenWindows> prepare_windows(const std::shared_ptr<AutopilotHost>& host) {
  const std::string_view workspace = names::kMainWindow;
  if (!host->has_window(workspace)) return Err(std::string(kCaptureWindowNotAvailable));
  std::vector<std::string> labels = host->window_labels();
  std::stable_partition(labels.begin(), labels.end(), [&](const std::string& label) { return label == workspace; });
  HiddenWindows hidden(host);
  for (std::string& label : labels) {
    const bool visible = KESTRO_TRY(host->window_visible(label));
    if (!visible) continue;
    KESTRO_TRY(host->hide_window(label));
    hidden.add(std::move(label));
  }
  return hidden;
}

// The capture job, with its share of the slot: the settings it depends on are read on its worker.
auto capture_job(const AutopilotContext& context, CaptureMode mode, CaptureSlot slot) {
  return [host = context.host, captures = context.captures, warmup = context.warmup,
          recognition = context.recognition, tool = context.selection_tool, clock = context.clock, mode,
          slot = std::move(slot)]() mutable -> Result<PendingCapture> {
    // The job lets go of its share of the claim before its result goes back to the command, so
    // the slot is free by the time the command replies.
    const CaptureSlot held = std::move(slot);
    CaptureRequest request;
    request.mode = mode;
    request.content_protection = host->stored_content_protection_enabled();
    request.keep_image = !host->uses_cloud();
    request.folder = KESTRO_TRY(host->screenshot_folder());
    request.tool = tool;
    return capture_content(request, *captures, *warmup, *recognition, *clock);
  };
}

// Shows each window, whatever happens to the others; the first failure.
Status show_again(AutopilotHost& host, const std::vector<std::string>& labels) {
  Status first;
  for (const std::string& label : labels) {
    Status shown = host.show_window(label);
    if (!shown.ok() && first.ok()) first = std::move(shown);
  }
  return first;
}

auto restore_job(HiddenWindows hidden) {
  return [hidden = std::move(hidden)]() mutable { return hidden.restore(); };
}

}  // namespace

asio::awaitable<Result<CaptureSlot>> claim_capture_slot(std::shared_ptr<CaptureSlots> slots,
                                                        std::shared_ptr<InteractiveCaptures> captures) {
  Result<CaptureSlot> claimed = slots->try_claim();
  if (claimed.ok() || !captures->cancel()) co_return claimed;
  for (int attempt = 0; attempt < kClaimRetries; ++attempt) {
    co_await async::sleep(kClaimRetryPause);
    claimed = slots->try_claim();
    if (claimed.ok()) co_return claimed;
  }
  co_return Err(std::string(kCaptureInProgress));
}

HiddenWindows::HiddenWindows(std::shared_ptr<AutopilotHost> host) : host_(std::move(host)) {}

HiddenWindows::HiddenWindows(HiddenWindows&& other) noexcept
    : host_(std::move(other.host_)), labels_(std::move(other.labels_)) {}

HiddenWindows::~HiddenWindows() {
  if (!host_ || labels_.empty()) return;
  auto show = [host = host_, labels = std::move(labels_)] {
    if (Status shown = show_again(*host, labels); !shown.ok()) {
      telemetry::log_error(std::string(kCouldNotShowWindow) + shown.error());
    }
  };
  if (Status posted = host_->post_to_main(std::move(show)); !posted.ok()) {
    telemetry::log_error(std::string(kCouldNotShowWindow) + posted.error());
  }
}

Status HiddenWindows::restore() {
  auto host = std::exchange(host_, nullptr);
  if (!host) return {};
  return show_again(*host, std::exchange(labels_, {}));
}

asio::awaitable<Result<CapturedContent>> autopilot_capture_content(AutopilotContext context, CaptureMode mode,
                                                                   CaptureWindow) {
  auto checking = context.host->account_session();
  Status account = co_await std::move(checking);
  KESTRO_CO_TRY(std::move(account));

  auto claiming = claim_capture_slot(context.slots, context.captures);
  auto claimed = co_await std::move(claiming);
  CaptureSlot slot = KESTRO_CO_TRY(std::move(claimed));

  auto preparing = [host = context.host] { return prepare_windows(host); };
  auto prepared = co_await async::run_on_main(std::move(preparing));
  // On failure the slot goes with the frame.
  std::optional<HiddenWindows> hidden(KESTRO_CO_TRY(std::move(prepared)));
  if (hidden->empty()) {
    hidden.reset();
  } else {
    // The windows beneath draw again where ours were.
    co_await async::sleep(context.windows_settle);
  }

  const auto start = context.clock->monotonic();
  auto job = capture_job(context, mode, slot);
  Result<PendingCapture> captured = co_await async::run_blocking(std::move(job));

  if (hidden) {
    auto restoring = restore_job(std::move(*hidden));
    hidden.reset();
    Status shown = co_await async::run_on_main(std::move(restoring));
    if (!shown.ok()) captured = Err(std::move(shown).error());
  }
  slot.reset();
  PendingCapture capture = KESTRO_CO_TRY(std::move(captured));

  CapturedContent reply;
  reply.capture_id = capture.id;
  reply.capture_ms = whole_ms_since(start, context.clock->monotonic());
  for (std::size_t i = 0; i < capture.blocks.size(); ++i) {
    if (i > 0) reply.recognized_text += '\n';
    reply.recognized_text += capture.blocks[i].text;
  }
  reply.text_block_count = capture.blocks.size();
  reply.post_capture_ms = whole_ms_since(capture.captured_at, context.clock->monotonic());
  reply.ocr_ms = capture.recognition_ms;
  capture.capture_ms = reply.capture_ms;

  context.store->with_runtime([&capture](AutopilotRuntime& runtime) { runtime.pending_capture = std::move(capture); });
  auto expire = [store = context.store, id = reply.capture_id] { expire_pending_capture(*store, id); };
  // A closing scope (the app is exiting) runs no more analyses: the capture goes at once.
  if (!context.scope->post_after(kPendingCaptureLifetime, std::move(expire))) {
    expire_pending_capture(*context.store, reply.capture_id);
  }
  co_return reply;
}

}  // namespace kestro::capture_answers
