/*
 * Picks URLs of the wanted schemes out of process arguments and passes them to a listener.
 * Plugin::initialize extracts those of the first process once and keeps them as the start URLs.
 * Those of a later launch go through deliver, which calls the listener or stores them until
 * on_open_url attaches one. One mutex guards listener and stored URLs, and it is released before
 * the listener runs.
 */
#include "framework/addons/deep_link.h"

#include "framework/addons/process.h"
#include "framework/addons/single_instance.h"
#include "framework/app.h"

namespace kestro::framework::deep_link {
namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The scheme of `text` when it starts like an absolute URL ("scheme:"), lower-cased.
std::optional<std::string> scheme_of(std::string_view text) {
  const auto colon = text.find(':');
  // "./a:b" stops here because it does not begin with a letter, and ":x" because its scheme would
  // be empty.
  if (colon == std::string_view::npos || colon == 0 || !ascii_alpha(text[0])) return std::nullopt;
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    const bool allowed = ascii_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!allowed) return std::nullopt;
    scheme += ascii_lower(c);
  }
  return scheme;
}

}  // namespace

std::vector<std::string> urls_in(const std::vector<std::string>& args,
                                 const std::vector<std::string>& schemes) {
  std::vector<std::string> urls;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto scheme = scheme_of(args[i]);
    if (!scheme) continue;
    for (const std::string& wanted : schemes) {
      std::string lower;
      for (char c : wanted) lower += ascii_lower(c);
      if (*scheme == lower) {
        urls.push_back(args[i]);
        break;
      }
    }
  }
  return urls;
}

DeepLinks::DeepLinks(std::vector<std::string> schemes, Result<std::vector<std::string>> start_urls)
    : schemes_(std::move(schemes)), start_urls_(std::move(start_urls)) {}

Result<std::vector<std::string>> DeepLinks::get_current() const { return start_urls_; }

void DeepLinks::on_open_url(Listener listener) {
  auto shared = std::make_shared<Listener>(std::move(listener));
  std::vector<std::string> pending;
  {
    ThreadLock lock(mu_);
    listener_ = shared;
    // Taken in the same locked step that sets the listener, so no URL is left behind or handed
    // over twice.
    pending.swap(pending_);
  }
  if (!pending.empty() && *shared) (*shared)(std::move(pending));
}

void DeepLinks::deliver(std::vector<std::string> urls) {
  if (urls.empty()) return;
  std::shared_ptr<Listener> listener;
  {
    ThreadLock lock(mu_);
    // An empty function counts as no listener, so after setting one later URLs wait again.
    if (!listener_ || !*listener_) {
      pending_.insert(pending_.end(), urls.begin(), urls.end());
      return;
    }
    // This reference keeps the function alive if another thread replaces the listener during the
    // call.
    listener = listener_;
  }
  (*listener)(std::move(urls));
}

Plugin::Plugin(std::vector<std::string> schemes, std::optional<std::vector<std::string>> args)
    : schemes_(std::move(schemes)), args_(std::move(args)) {}

Status Plugin::initialize(App& app) {
  Result<std::vector<std::string>> args =
      args_ ? Result<std::vector<std::string>>(*args_) : addons::own_arguments();
  // Unreadable arguments do not fail the start; the error is kept for get_current to return.
  Result<std::vector<std::string>> start =
      args.ok() ? Result<std::vector<std::string>>(urls_in(*args, schemes_)) : Err(args.error());
  auto links = std::make_shared<DeepLinks>(schemes_, std::move(start));
  app.manage(links);
  // Weak, so that the subscription does not prolong the life of the state object.
  std::weak_ptr<DeepLinks> weak = links;
  single_instance::second_launches(app).subscribe([weak](const single_instance::Launch& launch) {
    if (auto target = weak.lock()) target->deliver(urls_in(launch.args, target->schemes()));
  });
  return {};
}

}  // namespace kestro::framework::deep_link
