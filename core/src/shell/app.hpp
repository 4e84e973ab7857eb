// The application object and its handle: shared states looked up by type, the event sink
// through which every emit goes, and the windows the shell created.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>

#include "common/json.hpp"

namespace quor_lib::shell {

// Writes the message to standard error and ends the process with status 101.
[[noreturn]] void fatal(const std::string& message);

// The full name of a type, "quor_lib::runtime::Llm".
std::string demangle(const char* mangled);
template <class T>
std::string type_name() {
    return demangle(typeid(T).name());
}

// Receives every event the core emits. Implemented by the window shell, the headless driver
// and the tests.
class EventSink {
public:
    virtual ~EventSink() = default;
    // False when the event could not be delivered; callers ignore it unless a Part says otherwise.
    virtual bool emit(const std::string& event, const json::Json& payload) = 0;
};

// What the core may ask of a window.
class Window {
public:
    virtual ~Window() = default;
    virtual bool set_focus() = 0;
    virtual bool unminimize() = 0;
};

// One object per type, registered before the application runs and never replaced.
class StateRegistry {
public:
    template <class T>
    void manage(std::unique_ptr<T> obj) {
        std::lock_guard<std::mutex> g(mu_);
        auto [it, inserted] = states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(obj)));
        if (!inserted) fatal("state for type '" + type_name<T>() + "' is already being managed");
    }

    template <class T>
    T& get() const {
        std::lock_guard<std::mutex> g(mu_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) {
            fatal("state not managed for type '" + type_name<T>() + "': it was looked up before it was registered");
        }
        return *static_cast<T*>(it->second.get());
    }

    template <class T>
    bool has() const {
        std::lock_guard<std::mutex> g(mu_);
        return states_.count(std::type_index(typeid(T))) != 0;
    }

private:
    mutable std::mutex mu_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

class App {
public:
    StateRegistry& states() { return states_; }

    void set_event_sink(std::shared_ptr<EventSink> sink);
    bool emit(const std::string& event, const json::Json& payload);

    void add_window(const std::string& label, std::shared_ptr<Window> window);
    std::shared_ptr<Window> window(const std::string& label);

private:
    StateRegistry states_;
    std::mutex mu_;
    std::shared_ptr<EventSink> sink_;
    std::unordered_map<std::string, std::shared_ptr<Window>> windows_;
};

// A cheap, copyable reference to the application; every thread holds its own copy.
class AppHandle {
public:
    explicit AppHandle(std::shared_ptr<App> app) : app_(std::move(app)) {}

    template <class T>
    T& state() const {
        return app_->states().get<T>();
    }
    bool emit(const std::string& event, const json::Json& payload) const { return app_->emit(event, payload); }
    App& app() const { return *app_; }

private:
    friend class WeakAppHandle;
    std::shared_ptr<App> app_;
};

// A reference to the application that does not keep it alive: for what the application's own
// states keep (a state that held an AppHandle would keep its owner alive).
class WeakAppHandle {
public:
    explicit WeakAppHandle(const AppHandle& app) : app_(app.app_) {}
    // The application, while something else keeps it alive.
    std::optional<AppHandle> lock() const {
        if (auto app = app_.lock()) return AppHandle(std::move(app));
        return std::nullopt;
    }

private:
    std::weak_ptr<App> app_;
};

}  // namespace quor_lib::shell

namespace quor_lib {
using shell::AppHandle;
using shell::WeakAppHandle;
}  // namespace quor_lib
