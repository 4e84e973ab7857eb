// What start-up hands the window shell: the application, its context and the hooks through
// which the shell calls the core. The window shell linked into the executable provides
// make_event_loop().
#pragma once

#include <functional>
#include <memory>

#include "error/error.hpp"
#include "shell/app.hpp"
#include "shell/config.hpp"
#include "shell/ipc.hpp"

namespace quor_lib::shell {

enum class RunEvent {
    Ready,          // the event loop started and the configured windows exist
    ExitRequested,  // the last window closed or an exit was asked for
    WindowEvent,
    Exit,  // the event loop ended
};

// The core's side of the shell. Each hook is called on the main thread.
struct Hooks {
    std::function<Status(const std::shared_ptr<App>&)> setup;
    // Takes a call of the application's own commands; false, without answering, for a name
    // it does not know (the shell then answers "Command {} not found").
    std::function<bool(const AppHandle&, CommandCall, Responder)> invoke;
    std::function<void(const AppHandle&, RunEvent)> on_run_event;
};

class EventLoop {
public:
    virtual ~EventLoop() = default;
    // Creates the windows of the context, runs the setup hook, and runs until the
    // application quits; returns the process's exit status.
    virtual int run(const std::shared_ptr<App>& app, const AppContext& context, const Hooks& hooks) = 0;
};

std::unique_ptr<EventLoop> make_event_loop();

}  // namespace quor_lib::shell
