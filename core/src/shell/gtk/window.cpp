// The window "main": a client-side decorated GTK window without a title strip, filled by the
// web view, with the close, minimize and maximize buttons floating over the page's top-left
// corner. The page's drag region moves it; files dropped on it reach the page.
#include <cstdlib>

#include "platform/paths.hpp"
#include "shell/acl.hpp"
#include "shell/drop.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace quor_lib::shell::gtk {

namespace {

// The class names must match the ones window_buttons adds: the box's class and one role name for
// each button.
const char kCss[] = R"CSS(
.quor-window-buttons { margin: 14px 0 0 14px; }
.quor-window-buttons button {
  min-width: 12px; min-height: 12px; padding: 0; margin-right: 8px;
  border-radius: 50%; border: none; box-shadow: none; background-image: none;
}
.quor-window-buttons button.close { background-color: #ff5f57; }
.quor-window-buttons button.minimize { background-color: #febc2e; }
.quor-window-buttons button.maximize { background-color: #28c840; }
.quor-window-buttons button:hover { opacity: 0.8; }
)CSS";

// Reached from the window manager and from the overlay's close button alike. The window is hidden
// first so that it disappears at once, however long the exit hook takes; then the main loop is
// told to end.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    gtk_widget_hide(widget);
    if (shell->hooks->on_run_event) shell->hooks->on_run_event(AppHandle(shell->app), RunEvent::ExitRequested);
    gtk_main_quit();
    return TRUE;  // the window is destroyed after the exit sequence
}

// Mirrors the full new state, not just the changed bits, so the flags are right after every event.
// on_button relies on maximized to choose between maximizing and restoring.
gboolean on_state(GtkWidget*, GdkEventWindowState* ev, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    shell->iconified = (ev->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    shell->maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    shell->fullscreen = (ev->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

// Remembers where a possible window move starts, in root coordinates because the move request
// takes those. The extra double-click and triple-click events GTK sends are skipped; the plain
// press before them has already been recorded.
gboolean on_press(GtkWidget*, GdkEventButton* ev, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (ev->type == GDK_BUTTON_PRESS) {
        shell->last_press = PointerPress{true, ev->button, ev->x_root, ev->y_root};
    }
    return FALSE;  // the page still gets the press
}

gboolean on_release(GtkWidget*, GdkEventButton*, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    shell->last_press.valid = false;
    shell->drag_armed = false;
    return FALSE;
}

// Starts the window move that was armed earlier. Until it is armed, and while the pointer stays
// within the threshold, the motion goes on to the page.
gboolean on_motion(GtkWidget* widget, GdkEventMotion* ev, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    if (!shell->drag_armed) return FALSE;
    const PointerPress& p = shell->last_press;
    // Without a recorded press or a held button there is nothing left to drag. This also disarms a
    // drag whose release never reached the view.
    if (!p.valid || (ev->state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) == 0) {
        shell->drag_armed = false;
        return FALSE;
    }
    // The 8 stands only until the property read below replaces it with the desktop's setting. Each
    // axis is compared on its own: with a threshold of 8 and a press at (100, 200), moving to
    // (105, 206) does nothing, while (108, 206) starts the move.
    gint threshold = 8;
    g_object_get(gtk_widget_get_settings(widget), "gtk-dnd-drag-threshold", &threshold, nullptr);
    if (std::abs(ev->x_root - p.x_root) < threshold && std::abs(ev->y_root - p.y_root) < threshold) return FALSE;
    // Cleared before the hand-over, because the window manager takes the pointer and the release
    // may never arrive here. Later motion then cannot start a second move.
    shell->drag_armed = false;
    shell->last_press.valid = false;
    gtk_window_begin_move_drag(GTK_WINDOW(shell->window), static_cast<gint>(p.button), static_cast<gint>(ev->x_root),
                               static_cast<gint>(ev->y_root), ev->time);
    return TRUE;
}

// Only the embedded front end is ever loaded, in the page and in any frame; other addresses
// are neither followed nor opened.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // A response decision is not a navigation decision, so the cast below would be invalid for it.
    // FALSE leaves it to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const gchar* uri = webkit_uri_request_get_uri(request);
    // Only a plain navigation can pass the test below. A request for a new window has another
    // decision type and is ignored even when its address is local.
    std::string_view u = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_local_origin(u) || u == "about:blank" || u == "about:srcdoc")) {
        return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_drop_received(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
                      gpointer user) {
    auto* shell = static_cast<Shell*>(user);
    // Null when the dropped data holds no URI list. The loop tests for that, and g_strfreev
    // accepts null.
    gchar** uris = gtk_selection_data_get_uris(data);
    std::vector<std::string> list;
    for (gchar** u = uris; u != nullptr && *u != nullptr; ++u) list.emplace_back(*u);
    g_strfreev(uris);
    auto paths = file_uris_to_paths(list);
    // The source is told of success only if at least one path came out of the list. The FALSE
    // means it is not asked to delete its data, as this is a copy.
    gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
    if (paths.empty()) return;
    // A single dropped file gives a payload such as {"paths":["/tmp/a.txt"]}.
    json::Json payload = json::Json::object();
    payload["paths"] = paths;
    shell->app->emit("window://drop", payload);
}

// One handler serves all three buttons and tells them apart by the role stored on each. Close goes
// through gtk_window_close, so it raises delete-event and takes the same path as any other close.
// The last two branches make the third button a toggle.
void on_button(GtkButton* button, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    GtkWindow* w = GTK_WINDOW(shell->window);
    std::string_view role = static_cast<const char*>(g_object_get_data(G_OBJECT(button), "role"));
    if (role == "close")
        gtk_window_close(w);
    else if (role == "minimize")
        gtk_window_iconify(w);
    else if (shell->maximized)
        gtk_window_unmaximize(w);
    else
        gtk_window_maximize(w);
}

GtkWidget* window_buttons(Shell* shell) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(box), "quor-window-buttons");
    // Aligned to the start on both axes, the box takes only its natural size in the corner and
    // does not stretch over the page.
    gtk_widget_set_halign(box, GTK_ALIGN_START);
    gtk_widget_set_valign(box, GTK_ALIGN_START);
    const char* roles[] = {"close", "minimize", "maximize"};
    const char* tips[] = {"Close", "Minimize", "Zoom"};
    for (int i = 0; i < 3; ++i) {
        GtkWidget* b = gtk_button_new();
        // Keeps these buttons out of keyboard focus, so tabbing does not land on them.
        gtk_widget_set_can_focus(b, FALSE);
        gtk_widget_set_tooltip_text(b, tips[i]);
        gtk_style_context_add_class(gtk_widget_get_style_context(b), roles[i]);
        // Only the pointer is stored. That holds up after this function returns because it points
        // at a string literal, not into the local array.
        g_object_set_data(G_OBJECT(b), "role", const_cast<char*>(roles[i]));
        g_signal_connect(b, "clicked", G_CALLBACK(on_button), shell);
        gtk_box_pack_start(GTK_BOX(box), b, FALSE, FALSE, 0);
    }
    return box;
}

gboolean prefer_dark_theme(gpointer) {
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    return G_SOURCE_REMOVE;
}

// Returns null unless the buffer holds exactly four bytes per pixel, so the pixbuf never reads
// past its end: a 32 by 32 icon needs 4096 bytes, with rows of 128. The pixbuf does not copy its
// data, so it gets a private copy that its destroy function deletes.
GdkPixbuf* icon_pixbuf(const Icon& icon) {
    if (icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4 || icon.width == 0) return nullptr;
    auto* copy = new std::vector<std::uint8_t>(icon.rgba);
    return gdk_pixbuf_new_from_data(
        copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width), static_cast<int>(icon.height),
        static_cast<int>(icon.width) * 4,
        [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy);
}

// A handle whose methods only post work, so GTK is touched on the main thread alone. The returned
// bool says whether the window was still open at the time of the call, not whether the request had
// any effect.
class MainWindow : public Window {
public:
    explicit MainWindow(Shell* shell) : shell_(shell), open_(shell->open) {}

    // Asks for the keyboard focus; a window that is not shown is left as it is.
    bool set_focus() override {
        post_main([shell = shell_, open = open_] {
            if (!open->load() || !gtk_widget_get_visible(shell->window)) return;
            GdkWindow* w = gtk_widget_get_window(shell->window);
            // The request carries a current timestamp because window managers may turn down a
            // focus request that looks older than the user's last action.
            if (w != nullptr) gdk_window_focus(w, server_time(shell->window));
        });
        return open_->load();
    }

    bool unminimize() override {
        post_main([shell = shell_, open = open_] {
            if (open->load()) gtk_window_deiconify(GTK_WINDOW(shell->window));
        });
        return open_->load();
    }

private:
    Shell* shell_;
    std::shared_ptr<std::atomic<bool>> open_;
};

}  // namespace

// Construction order matters. The web context and content manager are fully set up, with scheme
// and IPC handler in place, before the view that uses them is created; settings and signal
// handlers follow, and the page is loaded only after all of that. The shell's window and view
// pointers are filled in along the way for the callbacks.
void create_main_window(Shell* shell) {
    const WindowSpec& spec = *shell->spec;

    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The screen keeps its own reference to the provider, so the styles stay in force.
    g_object_unref(css);

    // The page is dark: the lists that native controls open (a drop-down's menu) follow it.
    // Switching the theme reloads it (tens of milliseconds), so it happens once the loop is
    // idle, while the web process starts, rather than before the page is asked for.
    g_idle_add_full(G_PRIORITY_LOW, prefer_dark_theme, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    shell->window = window;
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    gtk_window_set_role(GTK_WINDOW(window), spec.label.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
    gtk_window_set_resizable(GTK_WINDOW(window), spec.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), spec.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(window), spec.always_on_top);
    if (spec.overlay_title_bar) {
        // A custom title bar that is never shown: the window keeps its client-side frame and
        // resize edges, and the page starts at the top edge.
        GtkWidget* none = gtk_event_box_new();
        // Exempts the placeholder from the gtk_widget_show_all call on the window at the end,
        // which would otherwise reveal it as a strip.
        gtk_widget_set_no_show_all(none, TRUE);
        gtk_window_set_titlebar(GTK_WINDOW(window), none);
    }
    if (GdkPixbuf* icon = icon_pixbuf(shell->context->default_icon)) {
        gtk_window_set_icon(GTK_WINDOW(window), icon);
        g_object_unref(icon);
    }

    // The web view's own storage stays with the application's files instead of under a
    // folder named after the executable.
    WebKitWebsiteDataManager* data = nullptr;
    {
        // With no data home the directory is passed as null, which leaves the choice to WebKit.
        // Otherwise it is the "webview" folder below the application's identifier.
        auto base = platform::data_home();
        std::string base_dir = base ? (*base / shell->context->config.identifier / "webview").string() : "";
        std::string cache_dir =
            (std::filesystem::path(g_get_user_cache_dir()) / shell->context->config.identifier).string();
        data = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                        base ? base_dir.c_str() : nullptr, "base-cache-directory",
                                                        cache_dir.c_str(), nullptr));
    }
    WebKitWebContext* web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    register_scheme(web_context, shell);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    connect_ipc(shell, manager);
    // The context and the content manager can only be set while the view is being constructed, so
    // both go in here. The view then holds its own references, and the local ones are dropped.
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", manager, nullptr));
    g_object_unref(manager);
    g_object_unref(web_context);
    // A borrowed pointer: the view is owned by the widget tree once it is added to the overlay
    // below. From here on evaluate can reach the page.
    shell->view = view;

    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, spec.devtools);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    // One local page of text and forms: no GPU compositing, and caches sized for a single
    // document, which keeps the web process small.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), shell);
    // These handlers run ahead of the view's own handling of the same events, so last_press is
    // already recorded when page script reacts to the press.
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), shell);
    g_signal_connect(view, "button-release-event", G_CALLBACK(on_release), shell);
    g_signal_connect(view, "motion-notify-event", G_CALLBACK(on_motion), shell);

    GtkWidget* overlay = gtk_overlay_new();
    gtk_widget_set_size_request(overlay, spec.min_width, spec.min_height);
    gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(view));
    if (spec.overlay_title_bar) gtk_overlay_add_overlay(GTK_OVERLAY(overlay), window_buttons(shell));
    gtk_container_add(GTK_CONTAINER(window), overlay);

    if (spec.drag_drop) {
        // Dropped files are taken by the window, which knows their paths; the page hears of
        // them as "window://drop".
        gtk_drag_dest_unset(GTK_WIDGET(view));
        static const GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
        gtk_drag_dest_set(overlay, GTK_DEST_DEFAULT_ALL, targets, 1, GDK_ACTION_COPY);
        g_signal_connect(overlay, "drag-data-received", G_CALLBACK(on_drop_received), shell);
    }

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), shell);
    g_signal_connect(window, "window-state-event", G_CALLBACK(on_state), shell);

    std::string url = "quor://localhost/" + spec.url;
    webkit_web_view_load_uri(view, url.c_str());
    // Requested before the window is shown, so that it can appear maximized from the start.
    if (spec.maximized) gtk_window_maximize(GTK_WINDOW(window));
    if (spec.visible) gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
}

std::shared_ptr<Window> make_window_handle(Shell* shell) { return std::make_shared<MainWindow>(shell); }

}  // namespace quor_lib::shell::gtk
