/*
 * Shows GTK message boxes and file choosers without blocking the caller. Each request is packed
 * into a closure and posted to the main queue, where the widget is built, connected and shown. The
 * answer arrives later in the "response" handler, which destroys the widget and then runs the
 * caller's callback. The callback lives on the heap and belongs to the signal connection, so it is
 * freed together with the connection whether or not an answer came.
 */
#include "framework/addons/dialog.h"

#include <gtk/gtk.h>

#include "framework/addons/errors.h"
#include "framework/app.h"

namespace kestro::framework::dialog {
namespace {

GtkWindow* parent_window(App& app, const std::optional<std::string>& label) {
  if (!label) return nullptr;
  auto window = app.get_window(*label);
  // An unknown label or a window already destroyed gives a dialog without a parent rather than an
  // error.
  if (!window || window->destroyed()) return nullptr;
  void* native = window->native_window();
  return native ? GTK_WINDOW(native) : nullptr;
}

GtkMessageType message_type(MessageKind kind) {
  switch (kind) {
    case MessageKind::kWarning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::kError:
      return GTK_MESSAGE_ERROR;
    case MessageKind::kInfo:
      break;
  }
  return GTK_MESSAGE_INFO;
}

// Both extension cases: "*.[pP][dD][fF]", so that REPORT.PDF shows among the documents.
std::string case_insensitive_pattern(const std::string& extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const char lower = static_cast<char>(g_ascii_tolower(c));
    const char upper = static_cast<char>(g_ascii_toupper(c));
    // Characters without two ASCII cases stay as they are: "mp3" becomes "*.[mM][pP]3".
    if (lower == upper) {
      pattern += c;
    } else {
      pattern += '[';
      pattern += lower;
      pattern += upper;
      pattern += ']';
    }
  }
  return pattern;
}

class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(App& app) : app_(app) {}

  void show_message(MessageDialog dialog, std::function<void()> on_closed) override {
    // The closure captures the App pointer instead of this, so it does not depend on the Dialogs
    // object still existing when it runs.
    App* app = &app_;
    // Once the loop has ended there is nobody to show it to.
    (void)app_.post_to_main([app, dialog = std::move(dialog), on_closed = std::move(on_closed)]() mutable {
      // The text goes through "%s" because the function takes a printf format; a percent sign in
      // the message would otherwise be read as a conversion.
      GtkWidget* widget =
          gtk_message_dialog_new(parent_window(*app, dialog.parent), GTK_DIALOG_DESTROY_WITH_PARENT,
                                 message_type(dialog.kind), GTK_BUTTONS_OK, "%s", dialog.text.c_str());
      gtk_window_set_title(GTK_WINDOW(widget), dialog.title.c_str());
      auto* closed = new std::function<void()>(std::move(on_closed));
      g_signal_connect_data(
          widget, "response", G_CALLBACK(+[](GtkDialog* self, gint, gpointer data) {
            auto* callback = static_cast<std::function<void()>*>(data);
            // Destroying the widget drops the connection, but the closure being invoked keeps its
            // data until the handler returns, so callback can still be used below.
            gtk_widget_destroy(GTK_WIDGET(self));
            if (*callback) {
              // Moved out and cleared before the call, so the function runs at most once.
              auto run = std::move(*callback);
              *callback = nullptr;
              run();
            }
          }),
          closed, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
          GConnectFlags(0));
      gtk_widget_show(widget);
    });
  }

  void pick_files(OpenFilesDialog dialog, PickCallback on_done) override {
    App* app = &app_;
    // Shared between the posted closure and this method, which still needs it to report a failed
    // post.
    auto callback = std::make_shared<PickCallback>(std::move(on_done));
    Status posted = app_.post_to_main([app, dialog = std::move(dialog), callback] {
      GtkWidget* widget = gtk_file_chooser_dialog_new(
          nullptr, parent_window(*app, dialog.parent), GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
          GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(widget);
      gtk_file_chooser_set_select_multiple(chooser, TRUE);
      gtk_file_chooser_set_local_only(chooser, TRUE);
      for (const FileFilter& filter : dialog.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const std::string& extension : filter.extensions) {
          gtk_file_filter_add_pattern(gtk_filter, case_insensitive_pattern(extension).c_str());
        }
        // The chooser takes over the new filter's floating reference, so nothing is freed here.
        gtk_file_chooser_add_filter(chooser, gtk_filter);
      }
      auto* holder = new std::shared_ptr<PickCallback>(callback);
      g_signal_connect_data(
          widget, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            auto& done = **static_cast<std::shared_ptr<PickCallback>*>(data);
            // Any response but accept, including closing the window, leaves this empty list as a
            // successful result.
            PickedPaths result = std::vector<std::filesystem::path>();
            // The choice must be read before the next line destroys the chooser.
            if (response == GTK_RESPONSE_ACCEPT) result = chosen(GTK_FILE_CHOOSER(self));
            gtk_widget_destroy(GTK_WIDGET(self));
            if (done) {
              auto run = std::move(done);
              done = nullptr;
              run(std::move(result));
            }
          }),
          holder, [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<PickCallback>*>(data); },
          GConnectFlags(0));
      gtk_widget_show(widget);
    });
    // The queue refused the closure, so no dialog will answer; the error is delivered here, on the
    // calling thread.
    if (!posted.ok() && *callback) (*callback)(Err(posted.error()));
  }

 private:
  static PickedPaths chosen(GtkFileChooser* chooser) {
    std::vector<std::filesystem::path> paths;
    GSList* files = gtk_file_chooser_get_files(chooser);
    std::string error;
    for (GSList* node = files; node; node = node->next) {
      GFile* file = G_FILE(node->data);
      gchar* path = g_file_get_path(file);
      if (path) {
        // A file without a local path makes the whole choice fail, even if others were fine; the
        // error names the first such file.
        paths.emplace_back(path);
      } else if (error.empty()) {
        gchar* uri = g_file_get_uri(file);
        error = std::string(uri ? uri : "?") + std::string(addons::kNotALocalFile);
        g_free(uri);
      }
      g_free(path);
    }
    // The caller owns both the list and its file objects, so both are released before either
    // return.
    g_slist_free_full(files, g_object_unref);
    if (!error.empty()) return Err(error);
    return paths;
  }

  App& app_;
};

}  // namespace

std::shared_ptr<Dialogs> make_gtk_dialogs(App& app) { return std::make_shared<GtkDialogs>(app); }

Status Plugin::initialize(App& app) {
  // Registered under the interface type, so users look up Dialogs whichever implementation was
  // given.
  app.manage<Dialogs>(dialogs_ ? dialogs_ : make_gtk_dialogs(app));
  return {};
}

}  // namespace kestro::framework::dialog
