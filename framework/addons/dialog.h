// Native dialogs: a message box that nobody waits for, and the open panel for choosing several
// files. Both may be asked for from any thread; the dialogs themselves open on the main thread,
// through the application's main queue (on a later turn of the loop, also when asked from the main
// thread), and never block it. Answers come through a callback on the main thread: a caller on the
// runtime hops back to its own executor from there (for example by completing a one-shot channel).
// Asked for after the main loop has ended, the panel answers kEventLoopClosed at once; a callback
// that the dialog drops unanswered (the main loop ended first) is destroyed without being called.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/core/result.h"
#include "framework/plugin.h"

namespace kestro::framework::dialog {

enum class MessageKind { kInfo, kWarning, kError };

struct MessageDialog {
  std::string title;
  std::string text;
  MessageKind kind = MessageKind::kInfo;
  // The window the dialog belongs to (its label), when it should stay above it.
  std::optional<std::string> parent;
};

struct FileFilter {
  std::string name;
  // Without dots: {"pdf", "docx"}.
  std::vector<std::string> extensions;
};

struct OpenFilesDialog {
  std::vector<FileFilter> filters;
  std::optional<std::string> parent;
};

// The chosen files, in the order the panel gives them; none when the user cancelled.
using PickedPaths = Result<std::vector<std::filesystem::path>>;
using PickCallback = std::function<void(PickedPaths)>;

// The add-on's handle, registered as a state object.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Shows the message; `on_closed` (optional) runs when the user dismissed it.
  virtual void show_message(MessageDialog dialog, std::function<void()> on_closed = {}) = 0;
  // Opens the panel for choosing one or more files (no folders).
  virtual void pick_files(OpenFilesDialog dialog, PickCallback on_done) = 0;
};

// Dialogs through GTK.
std::shared_ptr<Dialogs> make_gtk_dialogs(App& app);

class Plugin final : public framework::Plugin {
 public:
  // `dialogs`: default the GTK dialogs.
  explicit Plugin(std::shared_ptr<Dialogs> dialogs = nullptr) : dialogs_(std::move(dialogs)) {}
  std::string_view name() const override { return "dialog"; }
  // Registers the Dialogs state object.
  Status initialize(App& app) override;

 private:
  std::shared_ptr<Dialogs> dialogs_;
};

}  // namespace kestro::framework::dialog
