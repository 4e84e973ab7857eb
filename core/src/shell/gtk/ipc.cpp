// The IPC channel: page calls arrive as script messages on the handler "quor", are checked
// (origin, grant) and routed to the shell's commands or the dispatcher; answers and events go
// back by evaluating small calls of window.__QUOR_IPC__ in the page.
#include <glib-unix.h>

#include "shell/acl.hpp"
#include "shell/gtk/gtk_shell.hpp"

namespace quor_lib::shell::gtk {

namespace {

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// Main thread only, since it touches the view. Both guards are needed: the flag covers a window
// that has gone away, the null check a view that has not been created yet. The length is passed
// explicitly, and with no callback the script's result and any exception it throws go unreported.
void evaluate(Shell* shell, const std::string& script) {
    if (!shell->open->load() || shell->view == nullptr) return;
    webkit_web_view_evaluate_javascript(shell->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

// The page half of the channel. Each invoke takes the next id and parks its promise in pending
// until resolve is called with that id: the first invoke("x") posts {id: 1, cmd: "x", args: {}},
// and resolve(1, true, v) fulfils it with v. An id that is not pending is ignored, so a second
// answer has no effect. Binary arguments are announced by raw: true alone; the bytes are not in
// the message. If posting throws, the entry is removed and the promise rejected at once.
const char kScript[] = R"JS((function () {
  "use strict";
  if (window.__QUOR_IPC__) return;
  var pending = new Map();
  var nextId = 1;
  function post(message) { window.webkit.messageHandlers.quor.postMessage(message); }
  var ipc = {
    invoke: function (cmd, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        var message;
        if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
          message = { id: id, cmd: String(cmd), raw: true };
        } else {
          message = { id: id, cmd: String(cmd), args: args === undefined ? {} : args };
        }
        try { post(message); } catch (e) { pending.delete(id); reject(String(e)); }
      });
    },
    resolve: function (id, ok, value) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(value); else p.reject(value);
    },
    // Until the page's client puts its own dispatcher here, events go out as DOM events.
    event: function (name, payload) {
      window.dispatchEvent(new CustomEvent("quor:event", { detail: { event: name, payload: payload } }));
    }
  };
  window.__QUOR_IPC__ = ipc;
})();
)JS";

void answer_refusal(const Responder& respond, std::string text) { respond(false, json::Json(std::move(text))); }

// The order of the steps matters: the id is read first so that every later refusal can settle the
// page's promise, then the origin is checked, then the decoding result, and only then is the call
// routed by its name.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* shell = static_cast<Shell*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The JSON text is allocated for the caller. The request keeps its own copies of what it
    // needs, so the text can be freed right after decoding.
    gchar* text = jsc_value_to_json(value, 0);
    if (text == nullptr) return;
    Request request = decode_request(text);
    g_free(text);
    // The page's client numbers its calls; without a number there is no call to settle.
    if (!request.id.is_number_integer()) return;
    Responder respond = make_responder(shell, request.id.get<long long>());

    // Only the embedded page may call in: a view that shows anything else is refused.
    const gchar* uri = webkit_web_view_get_uri(shell->view);
    if (uri == nullptr || !is_local_origin(uri)) {
        answer_refusal(respond,
                       std::string("IPC call refused: origin ") + (uri ? uri : "(none)") + " is not the embedded page");
        return;
    }
    if (!request.call) {
        answer_refusal(respond, request.refusal);
        return;
    }
    CommandCall& call = *request.call;
    // Copied because call is moved into the hook below, while the name is still needed if the hook
    // does not take it.
    const std::string name = call.name;
    if (is_shell_command(name)) {
        if (auto refusal = check_command(shell->context->grant, name, shell->spec->label, true)) {
            answer_refusal(respond, *refusal);
            return;
        }
        run_shell_command(shell, name, call.args, respond);
        return;
    }
    // A false return means that nobody took the command, so the promise has to be settled here or
    // it would stay pending.
    if (!shell->hooks->invoke(AppHandle(shell->app), std::move(call), respond)) answer_not_found(respond, name);
}

// Keeps its own share of the open flag, so the flag can still be read after the Shell is gone; the
// shell pointer is followed only once the flag has been seen set on the main thread. The flag is
// tested twice because the window may close between emit and the posted work.
class PageSink : public EventSink {
public:
    explicit PageSink(Shell* shell) : shell_(shell), open_(shell->open) {}
    bool emit(const std::string& event, const json::Json& payload) override {
        if (!open_->load()) return false;
        // Serialised on the caller's thread, so the payload need not outlive emit. Event "tick"
        // with {"n":1} ends in .event("tick",{"n":1}); the leading && makes it a no-op in a page
        // without the bridge.
        std::string script = "window.__QUOR_IPC__&&window.__QUOR_IPC__.event(" + js_value(json::Json(event)) + "," +
                             js_value(payload) + ")";
        post_main([shell = shell_, open = open_, script = std::move(script)] {
            if (open->load()) evaluate(shell, script);
        });
        // True means the event was queued, not that the page received it.
        return true;
    }

private:
    Shell* shell_;
    std::shared_ptr<std::atomic<bool>> open_;
};

}  // namespace

// Always queues, even when called on the main thread, so fn never runs inside the caller. The
// default priority puts it ahead of GTK's redraws, and free_posted deletes the function once its
// source is removed.
void post_main(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), free_posted);
}

std::string js_value(const json::Json& j) { return json::dump_compact_ascii(j); }

// The answer is turned into script text on the calling thread and only evaluated on the main one.
// Id 7 failing with "no" becomes resolve(7,false,"no").
Responder make_responder(Shell* shell, long long id) {
    auto open = shell->open;
    return [shell, open, id](bool ok, json::Json value) {
        std::string script = "window.__QUOR_IPC__&&window.__QUOR_IPC__.resolve(" + std::to_string(id) + "," +
                             (ok ? "true" : "false") + "," + js_value(value) + ")";
        post_main([shell, open, script = std::move(script)] {
            if (open->load()) evaluate(shell, script);
        });
    };
}

void connect_ipc(Shell* shell, WebKitUserContentManager* manager) {
    // Connected before the handler is registered, so no message can arrive without a listener.
    g_signal_connect(manager, "script-message-received::quor", G_CALLBACK(on_script_message), shell);
    webkit_user_content_manager_register_script_message_handler(manager, "quor");
    const gchar* allow[] = {"quor://localhost/*", nullptr};
    // Injected at document start, so the bridge exists before the page's own scripts run, and only
    // into the top frame of pages matching the allow list.
    WebKitUserScript* script = webkit_user_script_new(kScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

std::shared_ptr<EventSink> make_event_sink(Shell* shell) { return std::make_shared<PageSink>(shell); }

}  // namespace quor_lib::shell::gtk
