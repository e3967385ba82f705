/*
 * Opens a URL with the desktop's default handler through GIO and puts a policy between pages and
 * that ability. A page's call is decoded, its text is judged by the policy together with the
 * caller's scope, and the address that the policy returned goes to the Opener, whose Status
 * becomes the reply. The policy is applied in handle_command, not in the Opener that initialize
 * registers with the application.
 */
#include "framework/addons/opener.h"

#include <gio/gio.h>

#include "base/core/launch_environment.h"
#include "framework/addons/errors.h"
#include "framework/app.h"
#include "framework/ipc/arguments.h"

namespace kestro::framework::opener {
namespace {

class SystemOpener final : public Opener {
 public:
  Status open_url(std::string_view url) override {
    // GIO takes a NUL-terminated text, which a string_view does not promise.
    const std::string text(url);
    GError* error = nullptr;
    // The handler gets the environment this program was started with, not the variables it set
    // for its own processes.
    GAppLaunchContext* context = g_app_launch_context_new();
    // The context changes only what the launched handler inherits; this process keeps its
    // variables.
    for (const std::string& name : own_process_variables()) g_app_launch_context_unsetenv(context, name.c_str());
    const bool launched = g_app_info_launch_default_for_uri(text.c_str(), context, &error);
    g_object_unref(context);
    if (launched) return {};
    std::string message = std::string(addons::kCannotOpen) + text;
    if (error) {
      message += ": ";
      message += error->message;
      g_error_free(error);
    }
    return Err(message);
  }
};

}  // namespace

std::shared_ptr<Opener> make_system_opener() { return std::make_shared<SystemOpener>(); }

Plugin::Plugin(UrlPolicy policy, std::shared_ptr<Opener> opener)
    : policy_(std::move(policy)), opener_(opener ? std::move(opener) : make_system_opener()) {}

Status Plugin::initialize(App& app) {
  app.manage<Opener>(opener_);
  return {};
}

bool Plugin::handle_command(std::string_view command, Invocation& call) {
  // False leaves the command unclaimed; once the name matches, each path replies and returns true.
  if (command != "open_url") return false;
  auto args = decode_arguments(call, arg<std::string>("url").with<StringArgument>());
  if (!args.ok()) {
    call.reply().reject(std::move(args).error());
    return true;
  }
  const std::string& text = std::get<0>(*args);
  const std::optional<std::string> target = policy_ ? policy_(call.scope(), text) : std::nullopt;
  if (!target) {
    call.reply().reject(std::string(addons::kUrlNotAllowed) + text);
    return true;
  }
  // The checked form: a handler never sees text the allow-list did not.
  call.reply().from_result(opener_->open_url(*target));
  return true;
}

}  // namespace kestro::framework::opener
