/*
 * Carries one action from its request to a snapshot or a start error. execute checks the request,
 * submits it through submit_with_admission and picks a path by the reply's media type: a JSON body
 * is parsed as the snapshot, while an event stream passes through PlatformEvents, ActionEvents and
 * DeltaPacer. A stream that does not complete ends in follow_up, which asks the platform for its
 * own view of the action. The coroutines hand each other pointers to values in their callers'
 * frames, so a caller must keep those values in place until the await is over.
 */
#include "src/cloud_actions/execution.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <variant>

#include <asio/this_coro.hpp>

#include "base/async/race.h"
#include "base/async/runtime.h"
#include "base/async/time.h"
#include "base/http/request.h"
#include "base/text/ascii.h"
#include "src/cloud_actions/delta_pacer.h"
#include "src/cloud_actions/errors.h"
#include "src/cloud_actions/event_grammar.h"
#include "src/cloud_actions/remote_actions.h"

namespace kestro::cloud_actions {
namespace {

constexpr std::string_view kSubmitPath = "ai/actions";

// A match here is what lets execute report `rejected`. A code belongs in the list only if it
// proves that the platform did not start the action; otherwise a running action would be reported
// as refused.
constexpr std::array<std::string_view, 13> kRejectedCodes = {
    "RATE_LIMITED",          "INVALID_BODY",           "INPUT_TOO_LARGE",       "ACTION_SLOT_BUSY",
    "ACTION_CANCELLED",      "CREDITS_EXHAUSTED",      "REGION_UNAVAILABLE",    "SERVICE_UNAVAILABLE",
    "TRANSCRIPT_REQUIRED",   "ROUTE_NOT_CONFIGURED",   "LISTEN_LEASE_REQUIRED", "QUESTION_NOT_AVAILABLE",
    "TRANSCRIPT_NOT_CONFIRMED"};

Err<ActionStartError> start_error(std::string_view code, bool rejected) {
  return Err(ActionStartError{std::string(code), rejected});
}

// A snapshot that settles an unclear outcome; its failure is not a refusal.
asio::awaitable<Result<ActionSnapshot, ActionStartError>> resolved(asio::awaitable<Result<ActionSnapshot>> asking) {
  auto asked = co_await std::move(asking);
  if (!asked.ok()) co_return start_error(asked.error(), false);
  co_return std::move(asked).value();
}

// The platform's answer once the outcome is unclear: its cancellation when one was asked for,
// otherwise its snapshot.
asio::awaitable<Result<ActionSnapshot, ActionStartError>> follow_up(platform::PlatformTransport transport,
                                                                    codec::Uuid id, bool cancelled) {
  // The remote cancellation also answers with a snapshot, so both branches settle the outcome in
  // the same form, and a failure of either leaves `rejected` false.
  if (cancelled) {
    auto cancelling = resolved(cancel_remote(std::move(transport), id));
    co_return co_await std::move(cancelling);
  }
  auto fetching = resolved(snapshot_within(std::move(transport), id, std::nullopt));
  co_return co_await std::move(fetching);
}

// The admission loop: the platform's response, or the code that ended it.
asio::awaitable<Result<http::Response>> submit_with_admission(platform::PlatformTransport* transport,
                                                              const ActionRequest* request,
                                                              async::WatchReceiver<bool> cancel,
                                                              ProgressSink progress) {
  async::Timers& timers = async::runtime_of(co_await asio::this_coro::executor).timers();
  const auto started = timers.now();
  const auto spent = [&timers, started] { return timers.now() - started >= kAdmissionBudget; };
  bool waiting = false;
  while (true) {
    if (*cancel.borrow()) co_return Err(std::string(kActionCancelled));
    if (waiting) {
      // Each further attempt first renews the token of the run's own transport. A failed renewal
      // ends the loop with its own code, which execute judges like a failed submission.
      auto renewing = platform::renew(transport);
      auto renewed = co_await std::move(renewing);
      KESTRO_CO_TRY(std::move(renewed));
    }
    // Built anew for each attempt because the send takes the body over; the request and its id
    // stay the same throughout.
    json::Value body = json::to_value(*request);
    auto sending = platform::send(*transport, "POST", std::string(kSubmitPath), std::move(body));
    auto sent = co_await std::move(sending);
    if (sent.ok()) {
      // Closes the notice sent at the first refusal. The result is ignored because the platform
      // has already answered, and its reply still has to be read.
      if (waiting) (void)progress(ProgressWaiting{request->id, false});
      co_return std::move(sent).value();
    }
    const std::string code = std::move(sent).error();
    // Only these two refusals are retried. Any other code, NETWORK_UNAVAILABLE included, goes
    // straight back to execute.
    if (code != kRateLimited && code != kActionSlotBusy) co_return Err(code);
    if (spent()) co_return Err(code);
    // The flag keeps the notice to one however many refusals follow. If it finds no receiver, the
    // action ends as cancelled, with each attempt so far refused.
    if (!waiting) {
      waiting = true;
      if (!progress(ProgressWaiting{request->id, true}).ok()) co_return Err(std::string(kActionCancelled));
    }
    const async::Duration retry = code == kRateLimited ? async::Duration(kRateLimitedRetry)
                                                       : async::Duration(kSlotBusyRetry);
    // The pause is cut at the budget. After a RATE_LIMITED refusal at 58 s the pause ends at 60 s,
    // not 63 s, and the check after the race then returns the code without another attempt.
    const auto due = std::min(timers.now() + retry, started + async::Duration(kAdmissionBudget));
    auto stop = cancel_requested(cancel);
    auto pause = async::sleep_until(timers, due);
    auto raced = async::race(std::move(stop), std::move(pause));
    auto winner = co_await std::move(raced);
    if (winner.index() == 0) co_return Err(std::string(kActionCancelled));
    if (spent()) co_return Err(code);
  }
}

// The events of the stream up to its end, deltas to `pacer`.
asio::awaitable<Result<StreamEnd>> read_events(PlatformEvents* events, codec::Uuid id,
                                               async::WatchReceiver<bool> cancel, DeltaPacer* pacer) {
  ActionEvents grammar(id);
  while (true) {
    // Looked at before each read, so a cancellation wins over events that are already queued.
    if (*cancel.borrow()) co_return StreamEnd{StreamEnd::Kind::kCancelled, nullptr};
    auto stop = cancel_requested(cancel);
    auto reading = events->next();
    auto raced = async::race(std::move(stop), std::move(reading));
    auto winner = co_await std::move(raced);
    if (winner.index() == 0) co_return StreamEnd{StreamEnd::Kind::kCancelled, nullptr};
    auto next = KESTRO_CO_TRY(std::move(std::get<1>(winner)));
    // A stream that stops without a final event is not an error at this level; execute treats it
    // as an unclear outcome and asks for the snapshot.
    if (!next) co_return StreamEnd{StreamEnd::Kind::kEnded, nullptr};
    StreamStep step = KESTRO_CO_TRY(grammar.read(*next));
    switch (step.kind) {
      case StreamStep::Kind::kAccepted:
        break;
      case StreamStep::Kind::kDelta:
        // The pacer's error means that the receiver is gone, so the end is reported as a
        // cancellation, which execute forwards to the platform.
        if (!pacer->add(std::move(*step.delta)).ok()) co_return StreamEnd{StreamEnd::Kind::kCancelled, nullptr};
        break;
      case StreamStep::Kind::kFailed:
        co_return StreamEnd{StreamEnd::Kind::kFailed, nullptr};
      case StreamStep::Kind::kCompleted:
        co_return StreamEnd{StreamEnd::Kind::kCompleted, std::move(step.data)};
    }
  }
}

asio::awaitable<Result<StreamEnd>> consume(http::Response response, codec::Uuid id,
                                           async::WatchReceiver<bool> cancel, ProgressSink progress) {
  // Lives in this frame because consume_events reads through a pointer to it until the await below
  // is over.
  PlatformEvents events(std::move(response));
  auto consuming = consume_events(&events, id, std::move(cancel), std::move(progress));
  co_return co_await std::move(consuming);
}

}  // namespace

asio::awaitable<void> cancel_requested(async::WatchReceiver<bool> cancel) {
  // A lost sender ends the wait with an error, which is dropped, so callers cannot tell it from a
  // real cancellation and treat both alike.
  auto waiting = cancel.wait_for([](bool cancelled) { return cancelled; });
  (void)co_await std::move(waiting);
}

std::string_view media_type(std::optional<std::string_view> header) {
  if (!header || !http::is_header_value(*header)) return {};
  // For "text/event-stream; charset=utf-8" this gives "text/event-stream"; without a ";" the whole
  // value is trimmed. The result is a view into the header's bytes and must not outlive them.
  return text::trim_spaces_and_tabs(header->substr(0, header->find(';')));
}

bool is_rejected_code(std::string_view code) {
  return std::find(kRejectedCodes.begin(), kRejectedCodes.end(), code) != kRejectedCodes.end();
}

PlatformEvents::PlatformEvents(http::Response response, std::size_t cap)
    : response_(std::move(response)), cap_(cap) {}

asio::awaitable<Result<std::optional<http::SseEvent>>> PlatformEvents::next() {
  while (true) {
    if (!ready_.empty()) {
      http::SseEvent event = std::move(ready_.front());
      ready_.pop_front();
      co_return std::optional<http::SseEvent>(std::move(event));
    }
    // Tested only once the queue is empty, so queued events still come out, and before ended_,
    // because a body whose end the parser rejects sets both flags. Neither flag is ever cleared,
    // so later calls give the same answer.
    if (failed_) co_return Err(std::string(kInvalidPlatformStream));
    if (ended_) co_return std::optional<http::SseEvent>();
    auto reading = response_.next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk.ok()) {
      failed_ = true;  // NETWORK_UNAVAILABLE, or the client's own limits
    } else if (!*chunk) {
      ended_ = true;
      failed_ = !parser_.finish().ok();
    } else if ((*chunk)->size() > cap_ - taken_) {
      failed_ = true;  // PLATFORM_RESPONSE_TOO_LARGE
    } else {
      // Only chunks that fit are counted, so taken_ never exceeds cap_ and the subtraction in the
      // size test cannot wrap. With a cap of 10 and 7 taken, a chunk of 3 fits and one of 4 fails.
      taken_ += (*chunk)->size();
      std::vector<http::SseEvent> completed;
      if (!parser_.feed(**chunk, completed).ok()) {
        failed_ = true;
      } else {
        for (auto& event : completed) ready_.push_back(std::move(event));
      }
    }
  }
}

asio::awaitable<Result<StreamEnd>> consume_events(PlatformEvents* events, codec::Uuid id,
                                                  async::WatchReceiver<bool> cancel, ProgressSink progress) {
  async::Timers& timers = async::runtime_of(co_await asio::this_coro::executor).timers();
  // Shared by both branches of the race below; it points at this frame's `progress`, which
  // outlives it.
  DeltaPacer pacer(timers, &progress);
  auto reading = read_events(events, id, std::move(cancel), &pacer);
  auto pacing = pacer.run();
  auto raced = async::race(std::move(reading), std::move(pacing));
  auto winner = co_await std::move(raced);
  // The pacer's run() ends only when a message finds no receiver, so its win means that nobody
  // wants the action any more.
  if (winner.index() == 1) co_return StreamEnd{StreamEnd::Kind::kCancelled, nullptr};
  Result<StreamEnd> end = std::move(std::get<0>(winner));
  if (end.ok() && end->kind == StreamEnd::Kind::kCancelled) co_return end;
  // The text held back goes out before the outcome. A completed answer stays completed; any other
  // end whose last text finds no receiver is no longer wanted.
  const bool delivered = pacer.flush().ok();
  if (!delivered && !(end.ok() && end->kind == StreamEnd::Kind::kCompleted)) {
    co_return StreamEnd{StreamEnd::Kind::kCancelled, nullptr};
  }
  co_return end;
}

asio::awaitable<Result<ActionSnapshot, ActionStartError>> execute(platform::PlatformTransport transport,
                                                                  ActionRequest request,
                                                                  async::WatchReceiver<bool> cancel,
                                                                  ProgressSink progress) {
  if (!validate(request).ok()) co_return start_error(kInvalidBody, true);
  if (*cancel.borrow()) co_return start_error(kActionCancelled, true);

  // The transport goes by pointer so that a token renewed while waiting also serves the follow-up.
  // The cancel receiver and the sink are copied because later steps use them again.
  auto submitting = submit_with_admission(&transport, &request, cancel, progress);
  auto submitted = co_await std::move(submitting);
  if (!submitted.ok()) {
    const std::string code = std::move(submitted).error();
    // Any code but NETWORK_UNAVAILABLE is taken as the final answer, and the list of rejected
    // codes decides what the caller may conclude from it.
    if (code != kNetworkUnavailable) co_return start_error(code, is_rejected_code(code));
    // The request may have reached the platform.
    auto following = follow_up(std::move(transport), request.id, *cancel.borrow());
    co_return co_await std::move(following);
  }

  std::optional<http::Response> response(std::move(submitted).value());
  // A cancellation that came while the request was on its way. The platform has already replied
  // and may be running the action, so the reply is dropped unread and the cancellation is
  // forwarded rather than just reported.
  if (*cancel.borrow()) {
    response.reset();
    auto cancelling = follow_up(std::move(transport), request.id, true);
    co_return co_await std::move(cancelling);
  }

  const std::string_view type = media_type(response->header("content-type"));
  if (type == kJsonType) {
    auto reading = platform::read_body(std::move(*response));
    auto body = co_await std::move(reading);
    if (!body.ok()) co_return start_error(body.error(), false);
    auto snapshot = json::from_text<ActionSnapshot>(*body);
    if (!snapshot.ok()) co_return start_error(kInvalidPlatformResponse, false);
    // The check against the request's id keeps a snapshot of another action from being returned as
    // this one's.
    auto checked = validate(std::move(snapshot).value(), request.id);
    if (!checked.ok()) co_return start_error(checked.error(), false);
    co_return std::move(checked).value();
  }
  // A missing or unreadable header gives an empty type and ends here too. `rejected` stays false
  // because a reply in an unknown form does not show that the action was not started.
  if (type != kEventStreamType) co_return start_error(kInvalidPlatformResponse, false);

  auto consuming = consume(std::move(*response), request.id, cancel, progress);
  auto consumed = co_await std::move(consuming);
  response.reset();
  if (consumed.ok() && consumed->kind == StreamEnd::Kind::kCompleted) {
    auto snapshot = json::from_value<ActionSnapshot>(consumed->data);
    if (!snapshot.ok()) co_return start_error(kInvalidPlatformStream, false);
    auto checked = validate(std::move(snapshot).value(), request.id);
    if (!checked.ok()) co_return start_error(checked.error(), false);
    co_return std::move(checked).value();
  }
  // Failed, ended early, broken or malformed (the reason is dropped): the platform's snapshot
  // tells; a cancellation is forwarded.
  const bool cancelled = consumed.ok() && consumed->kind == StreamEnd::Kind::kCancelled;
  // Only a cancelled end asks for a cancellation; an error from the stream counts as not cancelled
  // and leads to a plain snapshot.
  auto following = follow_up(std::move(transport), request.id, cancelled);
  co_return co_await std::move(following);
}

}  // namespace kestro::cloud_actions
