// The GTK event loop: creates the window "main", runs the setup hook, and at the end runs
// the exit sequence before the window goes away.
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/gtk/probe.hpp"

namespace quor_lib::shell::gtk {

namespace {

// Holds the script to run in the page; empty means there is none, or that it has already been
// started.
std::string& probe_body() {
    static std::string body;
    return body;
}

// GLib calls this from the main loop, not from the signal handler itself, so GTK calls are
// allowed. Continuing keeps the source alive for the explicit removal after the loop.
gboolean on_signal(gpointer) {
    gtk_main_quit();
    return G_SOURCE_CONTINUE;
}

void on_probe_done(GObject* source, GAsyncResult* result, gpointer) {
    GError* err = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
    std::string line;
    if (value == nullptr) {
        // A failed script is reported on the same kind of line as a result, as an object with the
        // key "probeError".
        json::Json j = {{"probeError", err ? err->message : "unknown"}};
        line = js_value(j);
        if (err) g_error_free(err);
    } else {
        // Values that JSON cannot express, such as undefined, arrive as a non-string and are
        // printed as "null".
        gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
        line = text ? text : "null";
        g_free(text);
        g_object_unref(value);
    }
    std::printf("PROBE-RESULT %s\n", line.c_str());
    std::fflush(stdout);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED || probe_body().empty()) return;
    // The result crosses as JSON text, so any value the page can serialise comes back.
    std::string body = "return JSON.stringify(await (async () => {\n" + probe_body() + "\n})());";
    // Cleared after the copy above, so a later page load does not run the script again.
    probe_body().clear();
    webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, on_probe_done, nullptr);
}

class GtkEventLoop : public EventLoop {
public:
    // The Shell lives on this stack frame and the window handle and event sink get its address, so
    // it has to outlast the last round of events.
    int run(const std::shared_ptr<App>& app, const AppContext& context, const Hooks& hooks) override {
        // Must be set before GTK starts; a value already in the environment is kept.
        g_setenv("NO_AT_BRIDGE", "1", FALSE);
        g_set_prgname("quor");
        g_set_application_name(context.config.product_name.c_str());
        if (!gtk_init_check(nullptr, nullptr)) {
            fatal("error while running the application: cannot open the display (is DISPLAY set?)");
        }
        Shell shell;
        shell.app = app;
        shell.context = &context;
        shell.hooks = &hooks;
        shell.spec = context.window("main");
        if (shell.spec == nullptr) fatal("Failed to setup app: no window \"main\" in the configuration");

        create_main_window(&shell);
        if (!probe_body().empty()) g_signal_connect(shell.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
        app->add_window(shell.spec->label, make_window_handle(&shell));
        app->set_event_sink(make_event_sink(&shell));

        const AppHandle handle(app);
        if (hooks.setup) {
            // Runs after the window and event sink are registered, so the hook can already use
            // them.
            auto st = hooks.setup(app);
            if (!st.ok()) fatal("Failed to setup app: " + st.error().to_string());
        }
        if (hooks.on_run_event) hooks.on_run_event(handle, RunEvent::Ready);

        // Turns these signals into a normal end of the loop, so the exit hook still runs.
        guint sources[] = {g_unix_signal_add(SIGINT, on_signal, nullptr),
                           g_unix_signal_add(SIGTERM, on_signal, nullptr),
                           g_unix_signal_add(SIGHUP, on_signal, nullptr)};
        gtk_main();
        for (guint s : sources) g_source_remove(s);

        // Hidden first, so the window is gone from the screen while the exit hook works.
        gtk_widget_hide(shell.window);
        if (hooks.on_run_event) hooks.on_run_event(handle, RunEvent::Exit);
        // Deliver what the exit sequence sent to the page, then close the window.
        for (int i = 0; i < 200 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
        // Cleared before the window is destroyed. The limit of 200 rounds, before and after, keeps
        // a constantly busy source from holding up the exit.
        shell.open->store(false);
        gtk_widget_destroy(shell.window);
        for (int i = 0; i < 200 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
        return 0;
    }
};

}  // namespace

// Call before the loop runs: the load handler is connected only if a script is set by then.
void set_page_probe(std::string function_body) { probe_body() = std::move(function_body); }

}  // namespace quor_lib::shell::gtk

namespace quor_lib::shell {

std::unique_ptr<EventLoop> make_event_loop() { return std::make_unique<gtk::GtkEventLoop>(); }

}  // namespace quor_lib::shell
