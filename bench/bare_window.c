/* A bare GTK + WebKitGTK window, the yardstick of bench/shell_startup.sh: the same window size,
 * minimum size and web view settings as the application, showing a trivial page served from
 * a custom scheme. `bare_window [script-file]`: once the page has loaded, runs the script's
 * body as an async function in it and prints "PROBE-RESULT <json>"; without a script it just
 * stays open (for the memory figure). */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

/* Static storage matters here: on_scheme hands these bytes to a stream that does not copy them. */
static const char kPage[] =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"UTF-8\"><title>bare</title>"
    "<style>html,body{margin:0;height:100%;background:#101216;color:#e8e6e3;font:14px/1.45 system-ui,sans-serif}"
    "nav{width:190px;height:100%;background:#171a20}</style></head>"
    "<body><nav><p>bare window</p></nav></body></html>";

/* Filled by g_file_get_contents in main and owned here until on_load_changed frees it. NULL means
   there is nothing to run, either because no script was given or because it has already been
   started. */
static char* probe_body = NULL;

static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    GInputStream* in = g_memory_input_stream_new_from_data(kPage, (gssize)strlen(kPage), NULL);
    webkit_uri_scheme_request_finish(request, in, (gint64)strlen(kPage), "text/html");
    g_object_unref(in);
}

static void on_probe_done(GObject* source, GAsyncResult* result, gpointer data) {
    (void)data;
    GError* err = NULL;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &err);
    if (value == NULL) {
        printf("PROBE-RESULT {\"probeError\":\"%s\"}\n", err ? err->message : "unknown");
        if (err) g_error_free(err);
    } else {
        /* JSON.stringify yields undefined when the script returns nothing, so a value that is not
           a string prints as null. A script of "return 2;" prints PROBE-RESULT 2. */
        gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : NULL;
        printf("PROBE-RESULT %s\n", text ? text : "null");
        g_free(text);
        g_object_unref(value);
    }
    /* On a pipe stdout is block buffered and the window stays open after the probe, so without the
       flush the reader would wait for the line. */
    fflush(stdout);
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)data;
    if (event != WEBKIT_LOAD_FINISHED || probe_body == NULL) return;
    /* The line breaks around the script keep a trailing // comment in it from swallowing the
       closing braces. The await sits inside JSON.stringify so that the settled value is serialised
       and not a promise. */
    gchar* body = g_strdup_printf("return JSON.stringify(await (async () => {\n%s\n})());", probe_body);
    /* Cleared as the script is started, so a later finished load does not run it a second time. */
    g_free(probe_body);
    probe_body = NULL;
    webkit_web_view_call_async_javascript_function(view, body, -1, NULL, NULL, NULL, NULL, on_probe_done, NULL);
    g_free(body);
}

int main(int argc, char** argv) {
    /* Read before gtk_init, which may remove options from argv. An unreadable script ends the
       program before a window appears. */
    if (argc > 1 && !g_file_get_contents(argv[1], &probe_body, NULL, NULL)) {
        fprintf(stderr, "bare_window: cannot read %s\n", argv[1]);
        return 2;
    }
    /* FALSE leaves a value already set in the environment as it is; it has to be in place before
       gtk_init. */
    g_setenv("NO_AT_BRIDGE", "1", FALSE);
    gtk_init(&argc, &argv);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);

    WebKitWebContext* context = webkit_web_context_new();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, "bare", on_scheme, NULL, NULL);
    WebKitWebView* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
    /* The view holds its own reference to the context. */
    g_object_unref(context);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);

    GtkWidget* overlay = gtk_overlay_new();
    gtk_widget_set_size_request(overlay, 900, 600);
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    gtk_container_add(GTK_CONTAINER(window), overlay);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

    webkit_web_view_load_uri(view, "bare://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    gtk_main();
    return 0;
}
