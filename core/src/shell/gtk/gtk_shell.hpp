// The window shell on GTK 3 and WebKitGTK: one window with the embedded page, the quor://
// scheme, the IPC channel, events to the page, the shell's own commands and its dialogs.
// Everything here runs on the main thread unless it says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "shell/app.hpp"
#include "shell/config.hpp"
#include "shell/ipc.hpp"
#include "shell/runtime.hpp"

namespace quor_lib::shell::gtk {

struct PointerPress {
    bool valid = false;
    guint button = 0;
    double x_root = 0, y_root = 0;
};

// The state of the one window. It lives on the stack of EventLoop::run for the whole loop, so
// it outlives the window and every main-thread callback that receives it. `context`, `hooks`
// and `spec` (an element of `context`) belong to the caller of EventLoop::run and outlive it.
// Other threads never touch it directly: responders and the event sink post to the main thread
// and check `open` there.
struct Shell {
    std::shared_ptr<App> app;
    const AppContext* context = nullptr;
    const Hooks* hooks = nullptr;
    const WindowSpec* spec = nullptr;

    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    bool iconified = false, maximized = false, fullscreen = false;
    PointerPress last_press;
    // Set by window:start_dragging while the button is still down: the move begins once the
    // pointer has travelled past the drag threshold, so a click (or the first click of a
    // double click) never hands the pointer to the window manager.
    bool drag_armed = false;
    int next_listener = 1;

    // Cleared on the main thread when the window goes away; answers and events that arrive
    // later are dropped.
    std::shared_ptr<std::atomic<bool>> open = std::make_shared<std::atomic<bool>>(true);
};

// Runs fn on the main thread, in order with other posted work.
void post_main(std::function<void()> fn);

// JSON as a JavaScript expression (ASCII only, invalid UTF-8 replaced).
std::string js_value(const json::Json& j);

// Registers the quor:// scheme on the context, with its security settings.
void register_scheme(WebKitWebContext* context, Shell* shell);

// Builds the window "main" with its web view, overlay window buttons and drop target.
void create_main_window(Shell* shell);

// Connects the "quor" script message handler of the view's content manager.
void connect_ipc(Shell* shell, WebKitUserContentManager* manager);

// Settles a page call (any thread).
Responder make_responder(Shell* shell, long long id);

// Runs one shell command ("window:minimize", ...) after the grant allowed it.
void run_shell_command(Shell* shell, const std::string& name, const json::Json& args, Responder respond);

// Open and save dialogs.
void open_dialog(Shell* shell, const json::Json& args, Responder respond);
void save_dialog(Shell* shell, const json::Json& args, Responder respond);

// The sink that delivers emitted events to the page.
std::shared_ptr<EventSink> make_event_sink(Shell* shell);
// The display server's current time, for focus requests that come from no input event.
guint32 server_time(GtkWidget* window);

// The handle the core gets for the window "main".
std::shared_ptr<Window> make_window_handle(Shell* shell);

}  // namespace quor_lib::shell::gtk
