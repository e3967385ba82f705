// Opening URLs with the desktop's default handler (the browser, the mail program), through GIO's
// default-handler lookup. No shell is ever involved: the URL is one argument of the handler.
//
// Pages reach it with "plugin:opener|open_url" {url, with}. Which URLs a page may open is decided
// by the caller's policy (the built-in configuration's allow-list, given the command's scope); the
// add-on refuses every page call when it has no policy. What it opens is the address the policy
// returns, the form that was checked, never the page's own text. The `with` argument (a program to
// open the URL with) is never honoured. An address longer than kMaxUrlBytes is refused before the
// policy sees it, and no refusal repeats the page's text.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/core/result.h"
#include "framework/ipc/grants.h"
#include "framework/plugin.h"

namespace kestro::framework::opener {

// The longest address a page may ask to open, in bytes: far beyond any link a person follows, and
// what a desktop handler takes as one argument.
inline constexpr std::size_t kMaxUrlBytes = 8 * 1024;

// The add-on's handle, registered as a state object. Any thread.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status open_url(std::string_view url) = 0;
};

// g_app_info_launch_default_for_uri.
std::shared_ptr<Opener> make_system_opener();

// What a page asking for `url` under the scope of its grant (nullptr: the grant has none) may open:
// the address exactly as the policy checked it (its normalised form), or nothing when refused.
using UrlPolicy = std::function<std::optional<std::string>(const CommandScope* scope, std::string_view url)>;

class Plugin final : public framework::Plugin {
 public:
  explicit Plugin(UrlPolicy policy, std::shared_ptr<Opener> opener = nullptr);
  std::string_view name() const override { return "opener"; }
  Status initialize(App& app) override;
  bool handle_command(std::string_view command, Invocation& call) override;

 private:
  UrlPolicy policy_;
  std::shared_ptr<Opener> opener_;
};

}  // namespace kestro::framework::opener
