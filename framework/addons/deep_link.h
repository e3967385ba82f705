// Deep links: URLs of the application's own schemes ("kestro://...").
//
// The desktop learns that the application handles a scheme from its installed .desktop file
// (MimeType=x-scheme-handler/<scheme>;), which the install step puts in place; the running
// application never registers itself. The desktop then starts the program with the URL as an
// argument. URLs given to the first process are its start URLs; URLs that a later launch hands
// over to the running instance (single-instance add-on) go to the listener that setup attaches.
//
//   auto& links = app.state<deep_link::DeepLinks>();
//   links.on_open_url([](std::vector<std::string> urls) { ... });   // any thread
//   auto start = links.get_current();
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "base/core/thread_mutex.h"
#include "framework/plugin.h"

namespace kestro::framework::deep_link {

// The arguments (argv[0] excluded) that are URLs of one of `schemes` (compared without regard to
// case), in order and unchanged.
std::vector<std::string> urls_in(const std::vector<std::string>& args,
                                 const std::vector<std::string>& schemes);

// The add-on's handle, registered as a state object. Thread-safe.
class DeepLinks {
 public:
  using Listener = std::function<void(std::vector<std::string> urls)>;

  DeepLinks(std::vector<std::string> schemes, Result<std::vector<std::string>> start_urls);

  const std::vector<std::string>& schemes() const { return schemes_; }
  // The URLs the application was started with; an error when the arguments could not be read.
  Result<std::vector<std::string>> get_current() const;

  // Sets the listener of URLs that arrive while the application runs. URLs that arrived before a
  // listener was set are handed to it now, on the calling thread.
  void on_open_url(Listener listener);
  // URLs arrived (a second launch): to the listener on the calling thread, or kept for it.
  void deliver(std::vector<std::string> urls);

 private:
  const std::vector<std::string> schemes_;
  const Result<std::vector<std::string>> start_urls_;
  ThreadMutex mu_;  // guards listener_ and pending_
  std::shared_ptr<Listener> listener_ KESTRO_GUARDED_BY(mu_);
  std::vector<std::string> pending_ KESTRO_GUARDED_BY(mu_);
};

class Plugin final : public framework::Plugin {
 public:
  // `args`: this process's arguments; default read from the system when initialised.
  explicit Plugin(std::vector<std::string> schemes,
                  std::optional<std::vector<std::string>> args = std::nullopt);

  std::string_view name() const override { return "deep-link"; }
  // Registers DeepLinks and follows second launches (the URLs among their arguments).
  Status initialize(App& app) override;

 private:
  std::vector<std::string> schemes_;
  std::optional<std::vector<std::string>> args_;
};

}  // namespace kestro::framework::deep_link
