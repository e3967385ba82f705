// One area of the running application as the shell sees it: a name, a start, a stop and the
// commands it exports. The shell builds one component per area, starts them in dependency order
// during setup and stops them at exit (in the reverse order, apart from the few the exit stops
// first), each within its own exit bound:
//
//   class SettingsComponent final : public app::Component {
//    public:
//     std::string_view name() const override { return "settings"; }
//     std::vector<app::Command> commands() override { return settings::commands(context()); }
//     ...
//   };
//
// A component owns what its area works with (its stores and state objects) and the work it starts:
// tasks in its own async::TaskScope, serial jobs in its own async::Sequence. Stopping it closes
// both, so nothing of the area runs once its stop returned (or its bound ran out, which the stop
// reports in the log).
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "src/commands/command.h"

namespace kestro::app {

class Component {
 public:
  virtual ~Component() = default;

  // A short, stable name ("settings", "platform").
  virtual std::string_view name() const = 0;

  // Read once by the shell before anything starts. A task command may still be running when the
  // component stops (the router's scope closes after the components, see Shell::stop), so the
  // commands hold what they use (shared_ptrs), never the component itself.
  virtual std::vector<Command> commands() { return {}; }

  // Main thread, once, during setup, after every component this one depends on started. A
  // failure ends start-up.
  virtual Status start() { return {}; }

  // Main thread, once, at exit (also for a component whose start never ran): no new work is
  // taken, running work is cancelled and waited for at most `limit`.
  virtual void stop(std::chrono::milliseconds limit) = 0;

  // The `limit` the shell gives stop at exit.
  virtual std::chrono::milliseconds exit_bound() const = 0;
};

}  // namespace kestro::app
