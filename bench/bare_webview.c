/* The bare engine, as the start-up bench's yardstick: one GTK window with one WebKitGTK view on a
 * minimal page, nothing else (no framework, no automation, no IPC, no custom scheme). Started
 * directly, it prints one line to standard output once the page has loaded:
 *
 *   loaded <page load end> <page start to load end>
 *
 * in milliseconds: the page's load end as wall time since the epoch (performance.timeOrigin +
 * loadEventEnd, read in the page), and loadEventEnd itself. It then
 * stays open until it is ended (SIGTERM or the window closed).
 *
 * Given an address (`bare_webview <uri>`), it loads that page instead, and prints each title the
 * page sets as a line `title <title>`: the way a bench page run in the engine reports. */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>bare</title></head>"
    "<body><p>A minimal page.</p></body></html>";

/* The load event's end, polled until the page has set it (it is 0 during the load event). */
static const char kLoadEnd[] =
    "(() => { const entry = performance.getEntriesByType('navigation')[0];"
    " return entry && entry.loadEventEnd > 0"
    " ? `${(performance.timeOrigin + entry.loadEventEnd).toFixed(3)} ${entry.loadEventEnd.toFixed(3)}` : ''; })()";

static void ask_load_end(WebKitWebView* view);

static gboolean ask_again(gpointer view) {
  ask_load_end(WEBKIT_WEB_VIEW(view));
  return G_SOURCE_REMOVE;
}

static void on_load_end(GObject* source, GAsyncResult* result, gpointer unused) {
  (void)unused;
  WebKitWebView* view = WEBKIT_WEB_VIEW(source);
  GError* error = NULL;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(view, result, &error);
  if (!value) {
    fprintf(stderr, "bare_webview: %s\n", error ? error->message : "no answer");
    g_clear_error(&error);
    gtk_main_quit();
    return;
  }
  char* times = jsc_value_to_string(value);
  g_object_unref(value);
  if (!times || !*times) {
    g_free(times);
    g_timeout_add(5, ask_again, view);
    return;
  }
  printf("loaded %s\n", times);
  fflush(stdout);
  g_free(times);
}

static void ask_load_end(WebKitWebView* view) {
  webkit_web_view_evaluate_javascript(view, kLoadEnd, -1, NULL, NULL, NULL, on_load_end, NULL);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer unused) {
  (void)unused;
  if (event == WEBKIT_LOAD_FINISHED) ask_load_end(view);
}

static void on_title(WebKitWebView* view, GParamSpec* spec, gpointer unused) {
  (void)spec;
  (void)unused;
  const char* title = webkit_web_view_get_title(view);
  printf("title %s\n", title ? title : "");
  fflush(stdout);
}

static gboolean on_term(gpointer unused) {
  (void)unused;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_unix_signal_add(SIGTERM, on_term, NULL);
  if (argc > 1) {
    g_signal_connect(view, "notify::title", G_CALLBACK(on_title), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  } else {
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    /* A page of its own address, as the program's pages have: a page loaded from a string has no
     * navigation entry to read its load end from. */
    char* uri = g_strconcat("data:text/html;charset=utf-8,", kPage, NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    g_free(uri);
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
