// The shell's own commands that the grant allows: window state and actions, application
// information, page events and the file dialogs.
#include <functional>
#include <map>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/ipc.hpp"

namespace quor_lib::shell::gtk {

namespace {

using Handler = std::function<void(Shell*, const json::Json& args, const Responder&)>;

json::Json size_json(int w, int h) { return json::Json{{"width", w}, {"height", h}}; }
json::Json pos_json(int x, int y) { return json::Json{{"x", x}, {"y", y}}; }

GtkWindow* win(Shell* s) { return GTK_WINDOW(s->window); }
// GTK 3 measures in logical pixels with a whole-number scale factor. The size and position queries
// multiply by it to answer in device pixels: a width of 800 at factor 2 is reported as 1600.
int scale(Shell* s) { return gtk_widget_get_scale_factor(s->window); }

// The success path of the handlers; failures call the responder directly with false and a message.
void answer(const Responder& r, json::Json v) { r(true, std::move(v)); }

// Serves both emit commands, so a target in the arguments is not looked at. The event name must be
// a string, and a missing payload is sent as null. The checks run left to right, so the key is
// read only once it is known to exist.
void emit_event(Shell* s, const json::Json& a, const Responder& r) {
    if (!a.is_object() || !a.contains("event") || !a["event"].is_string()) {
        r(false, json::Json("invalid args `event` for command `emit`: expected a string"));
        return;
    }
    s->app->emit(a["event"].get<std::string>(), a.contains("payload") ? a["payload"] : json::Json());
    answer(r, nullptr);
}

// Built once, on first use, and shared by later calls. The handlers capture nothing and get the
// shell passed in, so the table holds no window state. Keys have the form "group:command" and must
// match exactly.
const std::map<std::string, Handler>& handlers() {
    static const std::map<std::string, Handler> table = {
        // window actions
        {"window:start_dragging",
         [](Shell* s, const json::Json&, const Responder& r) {
             // A drag needs the recorded button press to start from; without one the page gets an
             // error and nothing is armed.
             if (!s->last_press.valid) {
                 r(false, json::Json("start dragging needs a pressed mouse button"));
                 return;
             }
             s->drag_armed = true;  // the move begins with the pointer's next travel
             answer(r, nullptr);
         }},
        {"window:internal_toggle_maximize",
         [](Shell* s, const json::Json&, const Responder& r) {
             // Unlike "window:toggle_maximize" below, this one respects the window's
             // specification. A window that may not be resized or maximized stays as it is, and
             // the page still gets a success answer.
             if (s->spec->resizable && s->spec->maximizable) {
                 // The direction comes from the state recorded in the shell. GTK only passes the
                 // request on to the window manager, so the answer can reach the page before the
                 // window has changed.
                 if (s->maximized)
                     gtk_window_unmaximize(win(s));
                 else
                     gtk_window_maximize(win(s));
             }
             answer(r, nullptr);
         }},
        {"window:toggle_maximize",
         [](Shell* s, const json::Json&, const Responder& r) {
             // Follows the recorded state alone, with no look at the specification's resizable or
             // maximizable flags.
             if (s->maximized)
                 gtk_window_unmaximize(win(s));
             else
                 gtk_window_maximize(win(s));
             answer(r, nullptr);
         }},
        {"window:minimize",
         [](Shell* s, const json::Json&, const Responder& r) {
             // Also a request to the window manager; success here means it was sent, not that the
             // window is already minimized.
             gtk_window_iconify(win(s));
             answer(r, nullptr);
         }},
        {"window:close",
         [](Shell* s, const json::Json&, const Responder& r) {
             // The answer goes out before the close is requested, while the page that waits for it
             // still exists.
             answer(r, nullptr);
             gtk_window_close(win(s));
         }},
        // window queries
        {"window:get_all_windows",
         [](Shell* s, const json::Json&, const Responder& r) { answer(r, json::Json::array({s->spec->label})); }},
        {"window:title",
         [](Shell* s, const json::Json&, const Responder& r) {
             // The string belongs to GTK and is not freed here; a window without a title gives
             // null, answered as "".
             const gchar* t = gtk_window_get_title(win(s));
             answer(r, t ? t : "");
         }},
        {"window:is_maximized", [](Shell* s, const json::Json&, const Responder& r) { answer(r, s->maximized); }},
        {"window:is_minimized", [](Shell* s, const json::Json&, const Responder& r) { answer(r, s->iconified); }},
        {"window:is_fullscreen", [](Shell* s, const json::Json&, const Responder& r) { answer(r, s->fullscreen); }},
        {"window:is_focused",
         [](Shell* s, const json::Json&, const Responder& r) { answer(r, gtk_window_is_active(win(s)) != FALSE); }},
        {"window:is_visible", [](Shell* s, const json::Json&,
                                 const Responder& r) { answer(r, gtk_widget_get_visible(s->window) != FALSE); }},
        {"window:is_decorated",
         [](Shell* s, const json::Json&, const Responder& r) { answer(r, s->spec->decorations); }},
        {"window:is_resizable", [](Shell* s, const json::Json&, const Responder& r) { answer(r, s->spec->resizable); }},
        {"window:is_maximizable",
         [](Shell* s, const json::Json&, const Responder& r) { answer(r, s->spec->maximizable); }},
        {"window:is_minimizable",
         [](Shell* s, const json::Json&, const Responder& r) { answer(r, s->spec->minimizable); }},
        {"window:is_closable", [](Shell* s, const json::Json&, const Responder& r) { answer(r, s->spec->closable); }},
        {"window:is_enabled", [](Shell*, const json::Json&, const Responder& r) { answer(r, true); }},
        {"window:scale_factor", [](Shell* s, const json::Json&, const Responder& r) { answer(r, scale(s)); }},
        {"window:inner_size",
         [](Shell* s, const json::Json&, const Responder& r) {
             // Measures the window's child rather than the window, so that a frame or title bar
             // drawn by GTK is left out of the inner size.
             GtkWidget* child = gtk_bin_get_child(GTK_BIN(s->window));
             int k = scale(s);
             answer(r,
                    size_json(gtk_widget_get_allocated_width(child) * k, gtk_widget_get_allocated_height(child) * k));
         }},
        {"window:outer_size",
         [](Shell* s, const json::Json&, const Responder& r) {
             // Stays zero while the widget has no GDK window, which is the case until it is
             // realized, so the answer is then 0 by 0. Otherwise the extents include the window
             // manager's frame.
             GdkRectangle rect{};
             if (GdkWindow* w = gtk_widget_get_window(s->window)) gdk_window_get_frame_extents(w, &rect);
             int k = scale(s);
             answer(r, size_json(rect.width * k, rect.height * k));
         }},
        {"window:inner_position",
         [](Shell* s, const json::Json&, const Responder& r) {
             // The origin is that of the GDK window itself in root coordinates, without the window
             // manager's frame; "window:outer_position" starts from the frame instead. Before the
             // window is realized both answer 0, 0.
             int x = 0, y = 0;
             if (GdkWindow* w = gtk_widget_get_window(s->window)) gdk_window_get_origin(w, &x, &y);
             int k = scale(s);
             answer(r, pos_json(x * k, y * k));
         }},
        {"window:outer_position",
         [](Shell* s, const json::Json&, const Responder& r) {
             // The same frame rectangle as for the outer size, here used for its corner. With the
             // corner at 100, 50 and factor 2 the page is told 200, 100.
             GdkRectangle rect{};
             if (GdkWindow* w = gtk_widget_get_window(s->window)) gdk_window_get_frame_extents(w, &rect);
             int k = scale(s);
             answer(r, pos_json(rect.x * k, rect.y * k));
         }},
        {"window:theme",
         [](Shell*, const json::Json&, const Responder& r) {
             // Reads GTK's dark preference flag, not the theme's name, so a theme that is dark by
             // itself is still reported as "light" while the flag is off.
             gboolean dark = FALSE;
             g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
             answer(r, dark ? "dark" : "light");
         }},
        // application information
        {"app:version",
         [](Shell* s, const json::Json&, const Responder& r) { answer(r, s->context->package.version.to_string()); }},
        {"app:name", [](Shell* s, const json::Json&, const Responder& r) { answer(r, s->context->package.name); }},
        {"app:identifier",
         [](Shell* s, const json::Json&, const Responder& r) { answer(r, s->context->config.identifier); }},
        // events: every event reaches the page; listening only hands out an id
        {"event:listen", [](Shell* s, const json::Json&, const Responder& r) { answer(r, s->next_listener++); }},
        {"event:unlisten", [](Shell*, const json::Json&, const Responder& r) { answer(r, nullptr); }},
        // one window: emitting to a target is emitting
        {"event:emit", emit_event},
        {"event:emit_to", emit_event},
        // dialogs
        {"dialog:open", [](Shell* s, const json::Json& a, const Responder& r) { open_dialog(s, a, r); }},
        {"dialog:save", [](Shell* s, const json::Json& a, const Responder& r) { save_dialog(s, a, r); }},
    };
    return table;
}

}  // namespace

// The handlers call GTK directly, so this must run on the thread that runs the GTK loop. An
// unknown name is answered too, so the page is not left waiting.
void run_shell_command(Shell* shell, const std::string& name, const json::Json& args, Responder respond) {
    const auto& table = handlers();
    auto it = table.find(name);
    if (it == table.end()) {
        answer_not_found(respond, name);
        return;
    }
    // Most handlers have answered when this returns. The dialog commands copy the responder and
    // answer later, once the user has chosen.
    it->second(shell, args, respond);
}

}  // namespace quor_lib::shell::gtk
