/*
 * Takes envelopes and breadcrumbs from the front end and hands them to the reporting client. Each
 * command decodes its argument, rejects the call if that fails, passes the result on when the
 * client is active, and resolves with null. Both reply before handle_command returns.
 */
#include "src/shell/error_reporting_addon.h"

#include <utility>

#include "framework/ipc/arguments.h"

namespace kestro::telemetry::error_reporting {
namespace {

// The breadcrumb argument, read as breadcrumb_from_json reads it.
struct BreadcrumbArgument {
  static Result<Breadcrumb> read(const json::Value& value) { return breadcrumb_from_json(value); }
};

class ErrorReportingAddOn final : public framework::Plugin {
 public:
  explicit ErrorReportingAddOn(std::shared_ptr<ReportingClient> client) : client_(std::move(client)) {}

  std::string_view name() const override { return kPluginName; }

  bool handle_command(std::string_view command, framework::Invocation& call) override {
    if (command == kEnvelopeCommand) {
      envelope(call);
      return true;
    }
    if (command == kBreadcrumbCommand) {
      breadcrumb(call);
      return true;
    }
    // Untouched and without a reply: the call is not one of ours.
    return false;
  }

 private:
  // The client may be null, so it is tested first.
  bool active() const { return client_ && client_->is_active(); }

  void envelope(framework::Invocation& call) {
    auto args = framework::decode_arguments(call, framework::arg<std::string>(kEnvelopeCommand));
    if (!args.ok()) {
      call.reply().reject(std::move(args).error());
      return;
    }
    // The whole envelope is parsed before any event is captured; one that fails to parse sends
    // nothing.
    auto events = envelope_events(std::get<0>(*args));
    if (!events.ok()) {
      call.reply().reject(std::move(events).error());
      return;
    }
    if (active()) {
      for (Event& event : *events) client_->capture_event(std::move(event), EventScope{});
    }
    // Also reached without an active client: the front end sees success though nothing was
    // captured, while malformed input is rejected either way.
    call.reply().resolve(nullptr);
  }

  void breadcrumb(framework::Invocation& call) {
    auto args = framework::decode_arguments(
        call, framework::arg<Breadcrumb>(kBreadcrumbCommand).with<BreadcrumbArgument>());
    if (!args.ok()) {
      call.reply().reject(std::move(args).error());
      return;
    }
    // Decoding comes before this test, so a bad breadcrumb is rejected even when reporting is off.
    if (active()) client_->add_breadcrumb(std::move(std::get<0>(*args)));
    call.reply().resolve(nullptr);
  }

  std::shared_ptr<ReportingClient> client_;
};

}  // namespace

std::unique_ptr<framework::Plugin> plugin(std::shared_ptr<ReportingClient> client) {
  return std::make_unique<ErrorReportingAddOn>(std::move(client));
}

}  // namespace kestro::telemetry::error_reporting
